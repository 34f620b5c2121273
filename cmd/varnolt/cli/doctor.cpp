// varnolt doctor: the command, and the run's steps in their order. The
// probe and its checks are in doctor_probe.hpp and the doctor_*.cpp files
// beside this one.
#include "cmd/varnolt/cli/doctor.hpp"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/debug.hpp"
#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/doctor_probe.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "cmd/varnolt/cli/usage.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::cli {

namespace doctor_detail {

int doctor::Run(Interrupt& interrupt) {
  interrupt_ = &interrupt;
  auto dir = stateDir();
  if (!dir) {
    Err("doctor: " + dir.error().Text());
    return kExitUsage;
  }
  const auto begin = Clock::now();
  if (!checkKey()) {
    if (interrupted()) return kExitInterrupted;
    return key_refused_ ? kExitKeyRefused : kExitFailed;
  }
  cleanEarlierRuns(*dir);
  runRecord record{.run = run_,
                   .url = RedactURL(url_),
                   .started = Time::Now().UTC().FormatRFC3339(),
                   .cids = kCids,
                   .ids = {}};
  if (auto ok = state_.Create(*dir, std::move(record)); !ok) {
    Err("doctor: " + ok.error().Text());
    return kExitFailed;
  }
  const std::vector<void (doctor::*)()> steps = {
      &doctor::addPins,           &doctor::checkStatus,      &doctor::checkKept,
      &doctor::checkLimit,        &doctor::checkCidFilter,   &doctor::checkCount,
      &doctor::checkOrderAndTies, &doctor::checkPrecision,   &doctor::checkNameFilters,
      &doctor::checkStatusFilter, &doctor::checkTimeFilters, &doctor::checkMetaFilter,
      &doctor::checkReplace,      &doctor::checkDelete,      &doctor::checkErrors};
  for (auto step : steps) {
    if (stopped()) break;
    (this->*step)();
  }
  const bool out_of_time = ctx_.IsDone() && !interrupted();
  // The removals get a time of their own: the probe's may be over, or
  // Ctrl-C may have ended it.
  auto [cleanup_ctx, cancel] = WithTimeout(Background(), kCleanupTime);
  ctx_ = cleanup_ctx;
  cleanUp();
  if (!interrupted()) {
    if (!out_of_time) checkRateLimit();
    checkConnection();
  }
  cancel();
  if (!state_error_.empty()) Err("doctor: " + state_error_);
  writeSummary(Clock::now() - begin, out_of_time);
  if (interrupted()) return kExitInterrupted;
  const bool failed = std::any_of(checks_.begin(), checks_.end(),
                                  [](const check& c) { return c.result == verdict::fail; });
  int status = failed ? kExitFailed : kExitOK;
  if (out_of_time) status = Combine(status, kExitTimeout);
  return status;
}

}  // namespace doctor_detail

void AddDoctorCommand(Commands& r) {
  r.Add<DoctorFlags>(
      CommandHelp("doctor",
                  "Probe the service with pins of its own: what it keeps to, what it bends")
          .Examples(R"(Examples:
  varnolt doctor
  varnolt doctor --service prod --json | jq -r 'select(.result != "pass") | .name')")
          .More(R"(
It adds 12 pins of its own (CIDs that hold their content, so the service
fetches nothing; names varnolt-doctor-RUN-N), checks the key, add, status,
replace and delete, the listing filters, limit, order, ties, created
precision and count, error bodies, the rate limit, the connection, and
removes every pin it made before it ends, after Ctrl-C too. Its state
file, ${XDG_STATE_HOME:-$HOME/.local/state}/varnolt/doctor-RUN.json, lists
them, so that the next run removes what a killed run left. At most 200
requests in all; the rate probe stops at the first 429.

Each check is pass, warn or fail, with what was seen and, where it is not
pass, what varnolt does about it; --json writes one object a check
("name", "result", "seen", "varnolt_does"). Exit status 0 when nothing
failed, 1 when a check failed, 3 when --timeout ran out first, 4 when the
service refused the key, 130 after Ctrl-C.)"),
      [](CLI::App& cmd, DoctorFlags& f) {
        Shown(cmd.add_option("--timeout", f.timeout,
                             "Seconds the probe may take, rate limits waited out included; "
                             "removing its pins gets up to 60 s more (default 300)")
                  ->check(Number(false, 0, true, kMaxSeconds)),
              "SECONDS");
      },
      [](const Global& g, DoctorFlags& f) { return RunDoctor(g, f); });
}

int RunDoctor(const Global& g, const DoctorFlags& f) {
  auto service = ChooseService(g);
  if (!service) {
    Err(service.error().Text());
    return kExitUsage;
  }
  DebugNote(g, Sprintf("service %s", DescribeChoice(*service)));
  // The key is masked in every message from here on, as for every command.
  if (auto c = ConnectWith(g, service->url, service->key); !c) {
    Err(c.error().Text());
    return kExitUsage;
  }
  // A reader that goes away ends the probe, not the removal of its pins:
  // a write that fails stops the checks, and the pins still go.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &before);
  int status = kExitFailed;
  {
    Deadline deadline(f.timeout);
    Interrupt interrupt(deadline.ctx);
    doctor_detail::doctor d(g, *service, interrupt.ctx());
    status = d.Run(interrupt);
  }
  sigaction(SIGPIPE, &before, nullptr);
  return status;
}

}  // namespace varnolt::cli
