// The doctor's report: each check as a line of the table (CHECK, RESULT,
// SEEN, and what varnolt does about it beneath) or, with --json, as one
// object a line, written as the check ends; and the closing summary.
#include "cmd/varnolt/cli/doctor_probe.hpp"
#include "varnolt/base/internal/json.hpp"

namespace varnolt::cli::doctor_detail {

std::string_view verdictText(verdict v) {
  switch (v) {
    case verdict::pass:
      return "pass";
    case verdict::warn:
      return "warn";
    case verdict::fail:
      return "fail";
  }
  return "";
}

void doctor::emit(std::string name, verdict result, std::string seen, std::string does) {
  // A check that the end of the probe's time cut short did not fail.
  if (result == verdict::fail && !cleaning_ && ctx_.IsDone() && !interrupted()) {
    result = verdict::warn;
    seen = "not finished, the time ran out: " + seen;
    does.clear();
  }
  if (result == verdict::pass) does.clear();
  check c{std::move(name), result, Masked(std::move(seen)), Masked(std::move(does))};
  write(c);
  checks_.push_back(std::move(c));
}

void doctor::write(const check& c) {
  if (g_.json) {
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("name").String(c.name).Key("result").String(verdictText(c.result));
    w.Key("seen").String(c.seen).Key("varnolt_does");
    if (c.does.empty()) {
      w.Null();
    } else {
      w.String(c.does);
    }
    w.EndObject();
    Out(line);
    FlushOut();
    return;
  }
  if (!header_done_) {
    header_done_ = true;
    if (WantsHeader(g_)) Out(Sprintf("%-21s %-6s %s", "CHECK", "RESULT", "SEEN"));
  }
  Out(Sprintf("%-21s %-6s %s", c.name, verdictText(c.result), Printable(c.seen)));
  if (!c.does.empty()) Out(Sprintf("%-28s varnolt: %s", "", Printable(c.does)));
  FlushOut();
}

void doctor::writeSummary(Clock::duration spent, bool out_of_time) const {
  if (g_.json) return;
  std::size_t pass = 0, warn = 0, fail = 0;
  for (const auto& c : checks_) {
    (c.result == verdict::pass ? pass : c.result == verdict::warn ? warn : fail) += 1;
  }
  Out(Sprintf("%s: %d pass, %d warn, %d fail; %d requests in %s%s", RedactURL(url_), pass, warn,
              fail, sent_, took(spent),
              interrupted() ? " (stopped by Ctrl-C)"
              : out_of_time ? " (the time ran out)"
                            : ""));
}

}  // namespace varnolt::cli::doctor_detail
