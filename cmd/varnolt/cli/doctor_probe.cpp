/*
 * Gives the probe its four API clients, its requests and its view of the run's own pins. The
 * clients share one traced HTTP client, so record sees the exchanges of them all, and differ only
 * in key and pacing. Listings and removals go through send, which counts each attempt against the
 * run's bound and calls noteRefusal and waitOut on a 429. A listing's answer becomes a page, which
 * listOurs matches to the live pins and judge compares with what a filter should return.
 */
#include "cmd/varnolt/cli/doctor_probe.hpp"

#include <cmath>

#include "cmd/varnolt/cli/debug.hpp"
#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/usage.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/pace.hpp"
#include "varnolt/openapi/retry.hpp"

namespace varnolt::cli::doctor_detail {

namespace {

// Zero and negative seconds give 0, while a positive value gives at least 1 ms, so a tiny setting
// can't turn into the 0 case: 0.0004 s rounds to 0 and is raised to 1.
std::chrono::milliseconds millis(double seconds) {
  if (seconds <= 0) return milliseconds(0);
  return milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

}  // namespace

const std::vector<std::string>& allStatuses() {
  static const std::vector<std::string> all = {"queued", "pinning", "pinned", "failed"};
  return all;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "1.25 s", "84 ms".
std::string took(Clock::duration d) {
  const double s = secondsOf(d);
  if (s < 1) return Sprintf("%.0f ms", s * 1000);
  return Sprintf("%.2f s", s);
}

// Zero takes the plural form: "0 pins".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

// The counterpart of outcome for a page, whose status code and error pageOf has already taken out
// of the response.
std::string pageOutcome(const page& p) {
  if (p.code == 0) return "no answer: " + (p.err ? p.err->Text() : std::string("?"));
  std::string text = std::to_string(p.code);
  if (p.err) {
    if (auto f = FailureOf(*p.err); f && !f->Reason.empty()) text += " " + f->Reason;
  }
  return text;
}

// The tracing callback captures this, so the clients must not outlive the doctor. The mutex member
// keeps the object from being copied or moved away from under that pointer.
doctor::doctor(const Global& g, const ServiceChoice& service, const Context& ctx)
    : g_(g), url_(service.url), run_(newRunId()), ctx_(ctx), debug_(DebugTrace(g)) {
  openapi::HttpClientOptions options;
  options.CAFile = g.ca_file;
  options.MaxBodySize = static_cast<std::size_t>(g.max_body_size);
  options.StallTimeout = millis(g.stall_timeout);
  options.ConnectTimeout = millis(g.connect_timeout);
  // For the connection check: what each new connection negotiated.
  options.TLSVersion = true;
  // Each attempt traced, under the request layer, as for every command.
  const std::shared_ptr<openapi::HttpClient> traced = openapi::NewTracingHttpClient(
      openapi::NewHttpClient(std::move(options)), [this](const HttpTrace& t) { record(t); });
  // No retries in the layer: the doctor sees every answer, a 429
  // included, and decides itself what to try again.
  auto layer = [&](std::shared_ptr<openapi::Pacer> pacer) {
    return openapi::NewRetryingHttpClient(
        traced, openapi::RetryOptions{.RequestTimeout = millis(g.request_timeout), .Retries = 0},
        std::move(pacer));
  };
  // The checks keep to the pace the service shows, as every command
  // does; the rate probe and the key's refusals go unpaced, to meet the
  // service's own limit.
  const auto paced = layer(std::make_shared<openapi::Pacer>());
  const auto unpaced = layer(nullptr);
  api_ = apiWith(service.key, paced);
  probe_ = apiWith(service.key, unpaced);
  no_key_ = apiWith(std::nullopt, unpaced);
  wrong_key_ = apiWith("varnolt-doctor-wrong-key-" + newRunId() + newRunId(), unpaced);
}

std::shared_ptr<openapi::APIClient> doctor::apiWith(
    const std::optional<std::string>& key, std::shared_ptr<openapi::HttpClient> http) const {
  auto config = openapi::NewConfiguration();
  config->UserAgent = std::string(UserAgent) + " cli";
  // Without a key the header is left out altogether, not sent empty, so no_key_ makes requests
  // that carry no Authorization at all.
  if (key) config->AddDefaultHeader("Authorization", Sprintf("Bearer %s", *key));
  config->Servers = openapi::ServerConfigurations{
      openapi::ServerConfiguration{.URL = url_, .Description = "", .Variables = {}}};
  config->HTTPClient = std::move(http);
  return openapi::NewAPIClient(std::move(config));
}

void doctor::noteRefusal(const openapi::HttpResponse& resp) {
  if (first_refusal_) return;
  refusal r;
  // send has already counted the refused request, hence the minus one: if the 31st request is the
  // first refused, before is 30.
  r.before = sent_ - 1;
  r.at = Clock::now();
  r.after = r.at - first_sent_;
  r.retry_after = resp.Header.Get("Retry-After");
  // A body that doesn't parse as a failure leaves the reason empty; the refusal is still recorded.
  if (openapi::Failure f; f.UnmarshalJSON(resp.Body)) r.reason = f.GetError().GetReason();
  first_refusal_ = std::move(r);
}

bool doctor::waitOut(const openapi::HttpResponse& resp, int attempt) {
  // With no usable Retry-After the waits are 1, 2, 4, 8 and 16 s for attempts 0 to 4; send gives
  // up at attempt 5 without calling this.
  Clock::duration wait = openapi::RetryAfter(resp).value_or(std::chrono::seconds(1 << attempt));
  // A Retry-After of zero still waits 100 ms, so the attempts are not spent in a burst.
  wait = std::max<Clock::duration>(wait, milliseconds(100));
  if (wait > kMaxRetryAfter) return false;
  // Checked before sleeping: a wait that would pass the deadline is refused at once, and the time
  // left stays usable.
  if (auto deadline = ctx_.Deadline(); deadline && Clock::now() + wait > *deadline) return false;
  waited_ += wait;
  return SleepFor(ctx_, wait).has_value();
}

page doctor::list(const query& q, const openapi::APIClient& api) {
  // The request is built inside the lambda, so a repeated attempt starts from a fresh one.
  auto res = send(kind::idempotent, [&] { return listRequest(q, api).Execute(); });
  return pageOf(std::move(res));
}

openapi::apiPinsGetRequest doctor::listRequest(const query& q,
                                               const openapi::APIClient& api) const {
  auto r = api.PinsApi->PinsGet(ctx_);
  if (!q.cids.empty()) r = std::move(r).Cid(q.cids);
  if (q.name) r = std::move(r).Name(*q.name);
  if (q.match) r = std::move(r).Match(*q.match);
  // A default query carries all four statuses; to leave the parameter out, a caller has to reset
  // the optional.
  if (q.status) {
    std::vector<openapi::Status> statuses;
    for (const auto& s : *q.status) statuses.emplace_back(s);
    r = std::move(r).Status(std::move(statuses));
  }
  if (q.before) r = std::move(r).Before(*q.before);
  if (q.after) r = std::move(r).After(*q.after);
  if (q.meta) r = std::move(r).Meta(*q.meta);
  return std::move(r).Limit(q.limit);
}

page doctor::pageOf(openapi::ExecuteResult<openapi::PinResults>&& res) {
  page p;
  p.code = res.response ? res.response->StatusCode : 0;
  p.err = std::move(res.error);
  // On an error count stays 0 and results stay empty, which looks like an empty listing, so
  // callers test err first.
  if (!p.err) {
    p.count = res.value.GetCount();
    if (res.value.GetResults()) p.results = *res.value.GetResults();
  }
  return p;
}

// The pointers lead into pins_ and dangle once that vector reallocates, so they must not be kept
// across an addition.
std::vector<ourPin*> doctor::live() {
  std::vector<ourPin*> out;
  for (auto& p : pins_) {
    if (!p.gone) out.push_back(&p);
  }
  return out;
}

ourPin* doctor::byIndex(int index) {
  for (auto& p : pins_) {
    if (p.index == index && !p.gone) return &p;
  }
  return nullptr;
}

std::optional<int> doctor::indexOf(const PinStatus& ps) const {
  return doctorIndex(run_, ps.GetPin().GetCid(), kCids);
}

std::vector<std::string> doctor::cidsOf(const std::vector<ourPin*>& pins) const {
  std::vector<std::string> out;
  for (const auto* p : pins) out.push_back(p->cid_text);
  return out;
}

// Batches go by position among the live pins, not by index: once one of the first ten is gone, the
// eleventh moves into this batch.
std::vector<ourPin*> doctor::batchA() {
  auto l = live();
  if (l.size() > 10) l.resize(10);
  return l;
}

std::vector<ourPin*> doctor::batchB() {
  auto l = live();
  if (l.size() <= 10) return {};
  return {l.begin() + 10, l.end()};
}

std::map<int, PinStatus> doctor::listOurs(std::vector<page>* pages, std::string* refused) {
  std::map<int, PinStatus> seen;
  auto l = live();
  // With 23 live pins the batches hold 10, 10 and 3. If the service caps pages at 4, a batch of 10
  // shrinks to 6, then 2, then 0, in three requests.
  for (std::size_t at = 0; at < l.size(); at += 10) {
    std::vector<ourPin*> left(l.begin() + static_cast<std::ptrdiff_t>(at),
                              l.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10, l.size())));
    bool first = true;
    while (!left.empty()) {
      query q;
      q.cids = cidsOf(left);
      page p = list(q);
      if (pages != nullptr && first) pages->push_back(p);
      first = false;
      if (p.err) {
        // The first refusal is the one kept. The break leaves this batch only; the next one is
        // still asked for.
        if (refused != nullptr && refused->empty()) *refused = pageOutcome(p);
        break;
      }
      std::size_t found = 0;
      for (const auto& ps : p.results) {
        auto index = indexOf(ps);
        if (!index) continue;
        auto it = std::find_if(left.begin(), left.end(),
                               [&](const ourPin* o) { return o->index == *index; });
        // Skips a pin not asked for in this batch, and a second record for a CID already struck
        // off, so the first record stands.
        if (it == left.end()) continue;
        seen.insert_or_assign(*index, ps);
        left.erase(it);
        ++found;
      }
      // Each further round must strike off at least one pin, which is what makes the loop end when
      // the service keeps leaving some out.
      if (found == 0) break;
    }
  }
  return seen;
}

void doctor::noteKept(const PinStatus& ps, const ourPin& p, std::string_view where) {
  const openapi::Pin& pin = ps.GetPin();
  if (pin.GetName() != p.name && names_kept_) {
    names_kept_ = false;
    name_lost_ = pin.HasName()
                     ? Sprintf("%s showed %s as %s", where, Quote(p.name), Quote(pin.GetName()))
                     : Sprintf("%s showed %s without its name", where, Quote(p.name));
  }
  const openapi::StringMap want = pinMeta(run_, p.index == kCids ? 1 : p.index);
  // An absent meta is an empty optional and never equals the wanted map. The flag drops at the
  // first mismatch, so later ones don't overwrite the text.
  if (pin.GetMeta() != std::optional<openapi::StringMap>(want) && meta_kept_) {
    meta_kept_ = false;
    meta_lost_ = Sprintf("%s showed %s %s", where, Quote(p.name),
                         pin.GetMeta() ? Sprintf("with the meta %v", *pin.GetMeta())
                                       : std::string("without its meta"));
  }
}

bool doctor::removeRequest(const std::string& id, std::string* why) {
  auto r = send(kind::idempotent,
                [&] { return api_->PinsApi->PinsRequestidDelete(ctx_, id).Execute(); });
  if (!r.error) return true;
  // A delete may take effect though its answer is lost; the repeat send makes then gets a 404,
  // which has to count as removed.
  if (r.response && r.response->StatusCode == 404) return true;
  if (why != nullptr) *why = outcome(r);
  return false;
}

// Does nothing unless the state file is open. A failed write is remembered, the first one only,
// and doesn't stop the run.
void doctor::updateState(const std::string& id) {
  if (!state_.Open()) return;
  if (auto ok = state_.Add(id); !ok && state_error_.empty()) state_error_ = ok.error().Text();
}

// Only ever sets bad to true, so one flag can gather the result of several pages; the caller
// initialises it. Pins outside the filter are reported ahead of missing ones.
std::string doctor::judge(const page& p, const std::set<int>& expected,
                          const std::function<bool(const PinStatus&)>& inside, std::int32_t limit,
                          bool& bad) {
  if (p.err) {
    bad = true;
    return "refused: " + pageOutcome(p);
  }
  std::size_t outside = 0;
  std::string example;
  std::set<int> listed;
  for (const auto& ps : p.results) {
    if (auto index = indexOf(ps)) listed.insert(*index);
    if (!inside(ps)) {
      if (outside++ == 0) {
        example = ps.GetPin().GetName().empty() ? "request " + ps.GetRequestid()
                                                : Quote(ps.GetPin().GetName());
      }
    }
  }
  std::size_t missing = 0;
  for (int i : expected) missing += listed.contains(i) ? 0 : 1;
  // With limit 1000 and cap_ at 50, a page of 50 counts as full, and pins absent from it are not
  // held against the service.
  const bool full = p.results.size() >= static_cast<std::size_t>(std::min(limit, cap_));
  if (full) missing = 0;
  if (outside > 0) {
    bad = true;
    return Sprintf("listed %s outside it (such as %s)", plural(outside, "pin", "pins"), example);
  }
  if (missing > 0) {
    bad = true;
    return Sprintf("left out %d of %s it should list", missing,
                   plural(expected.size(), "pin", "pins"));
  }
  if (expected.empty()) return "none, as asked";
  // The smaller number is shown since a full page may hold fewer than expected: 12 expected on a
  // page of 10 reads "10 pins, as asked".
  return Sprintf("%s, as asked",
                 plural(std::min(expected.size(), p.results.size()), "pin", "pins"));
}

}  // namespace varnolt::cli::doctor_detail
