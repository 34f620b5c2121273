// The doctor's probe of one service: its clients (paced, unpaced, without
// a key and with a wrong one), every exchange within a bound on requests
// with the service's 429s waited out, the run's pins as it knows them, and
// the checks, each written as it ends (doctor_report.cpp). The checks live
// by group in doctor_*.cpp; Run (doctor.cpp) runs them in order. Internal
// to the doctor command.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/doctor_state.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/trace.hpp"

namespace varnolt::cli::doctor_detail {

using Clock = std::chrono::steady_clock;
using openapi::PinStatus;
using std::chrono::milliseconds;

// Every exchange of a run, the rate probe's and the removals' included.
inline constexpr int kMaxRequests = 200;
// The rate probe's own bound in time.
inline constexpr auto kProbeTime = std::chrono::seconds(10);
// The longest wait for the pins to end pinned.
inline constexpr auto kPinWait = std::chrono::seconds(60);
// What the removal of the pins gets once the probe is over, whatever
// ended it.
inline constexpr auto kCleanupTime = std::chrono::seconds(60);
// The longest Retry-After waited out; a longer one ends the request.
inline constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

const std::vector<std::string>& allStatuses();

double secondsOf(Clock::duration d);
// "1.25 s", "84 ms".
std::string took(Clock::duration d);
// "1 pin", "3 pins".
std::string plural(std::size_t n, std::string_view one, std::string_view many);

enum class verdict { pass, warn, fail };

std::string_view verdictText(verdict v);

struct check {
  std::string name;
  verdict result = verdict::pass;
  std::string seen;
  std::string does;  // what varnolt does about it; empty for a pass
};

// One of the run's pins, as the run knows it.
struct ourPin {
  int index = 0;  // of its CID
  cid::Cid cid;
  std::string cid_text;
  std::string name;
  std::string requestid;
  std::string status;  // the last one seen
  Time created;        // as the listing gave it, else the add's answer
  bool gone = false;   // removed (or never made)
};

// What a listing request should return.
struct query {
  std::vector<std::string> cids;
  std::optional<std::string> name;
  std::optional<std::string> match;
  // Absent: not sent (the service's default).
  std::optional<std::vector<std::string>> status = allStatuses();
  std::optional<Time> before;
  std::optional<Time> after;
  std::optional<openapi::StringMap> meta;
  std::int32_t limit = 1000;
};

struct page {
  int code = 0;  // 0: no answer
  std::optional<Error> err;
  std::int32_t count = 0;
  std::vector<PinStatus> results;
};

// What one answer said: "202", "404 NOT_FOUND", "no answer: ...".
template <class R>
std::string outcome(const R& r) {
  if (!r.response) return "no answer: " + (r.error ? r.error->Text() : std::string("?"));
  std::string text = std::to_string(r.response->StatusCode);
  if (r.error) {
    if (auto f = FailureOf(*r.error); f && !f->Reason.empty()) text += " " + f->Reason;
  }
  return text;
}

std::string pageOutcome(const page& p);

class doctor {
 public:
  doctor(const Global& g, const ServiceChoice& service, const Context& ctx);

  int Run(Interrupt& interrupt);

 private:
  std::shared_ptr<openapi::APIClient> apiWith(const std::optional<std::string>& key,
                                              std::shared_ptr<openapi::HttpClient> http) const;

  // --- exchanges (doctor_probe.cpp) ---

  // What each exchange shows of the connection (doctor_connection.cpp).
  void record(const HttpTrace& t);

  enum class kind {
    once,        // an add or a replace: never sent twice, but after a 429
    idempotent,  // a listing, a status, a delete: again after no answer or a 5xx
    probe,       // the rate probe: ends at the first 429
  };

  // The requests that must stay possible: removing every live pin.
  int reserve() const {
    if (cleaning_) return 0;
    return 2 + static_cast<int>(std::count_if(pins_.begin(), pins_.end(),
                                              [](const ourPin& p) { return !p.gone; }));
  }

  // Sends through `exec` (which makes one exchange) within the bound on
  // requests, waiting out the service's 429s as it asks.
  template <class F>
  auto send(kind k, F&& exec) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    for (int attempt = 0;; ++attempt) {
      if (sent_ >= kMaxRequests - reserve()) {
        R r{};
        r.error = Errorf("the doctor's bound of %d requests is reached", kMaxRequests);
        return r;
      }
      if (sent_ == 0) first_sent_ = Clock::now();
      ++sent_;
      R r = exec();
      const int code = r.response ? r.response->StatusCode : 0;
      if (first_refusal_ && code != 0 && code != 429) {
        ++first_refusal_->taken_after;
        first_refusal_->last_taken = Clock::now();
      }
      if (code == 429) {
        noteRefusal(*r.response);
        if (k == kind::probe || attempt >= 5 || !waitOut(*r.response, attempt)) return r;
        continue;
      }
      const bool transient = (code == 0 && !ctx_.IsDone()) || (code >= 500 && code <= 599);
      if (k == kind::idempotent && transient && attempt < 2) {
        ++retried_;
        if (!SleepFor(ctx_, milliseconds(300 << attempt))) return r;
        continue;
      }
      return r;
    }
  }

  void noteRefusal(const openapi::HttpResponse& resp);
  // Waits what a 429 asks (a second when it does not say, doubling), or
  // false when that is more than the time left or than the doctor waits.
  bool waitOut(const openapi::HttpResponse& resp, int attempt);

  page list(const query& q) { return list(q, *api_); }
  page list(const query& q, const openapi::APIClient& api);
  openapi::apiPinsGetRequest listRequest(const query& q, const openapi::APIClient& api) const;
  static page pageOf(openapi::ExecuteResult<openapi::PinResults>&& res);

  // --- the run's pins (doctor_probe.cpp) ---

  std::vector<ourPin*> live();
  ourPin* byIndex(int index);
  std::optional<int> indexOf(const PinStatus& ps) const;
  std::vector<std::string> cidsOf(const std::vector<ourPin*>& pins) const;
  // The first ten live pins (one cid filter's worth), and the rest.
  std::vector<ourPin*> batchA();
  std::vector<ourPin*> batchB();

  // Every live pin's record as listings show it, by the cid filter: a batch
  // is asked again for the CIDs its page left out, as long as a page brings
  // some, so that a capped page costs a request and no pin. `pages` gets
  // the first page of each batch.
  std::map<int, PinStatus> listOurs(std::vector<page>* pages = nullptr,
                                    std::string* refused = nullptr);

  // Whether the answer shows the pin's name and meta as they were sent.
  void noteKept(const PinStatus& ps, const ourPin& p, std::string_view where);

  // Removes a request; true when it is gone (removed, or not found).
  bool removeRequest(const std::string& id, std::string* why = nullptr);
  void updateState(const std::string& id);

  // What a filter's page shows: the pins outside the filter it listed, and
  // those of ours it should have listed and left out, unless the page was
  // full (the rest may be on the next). `bad` is set for either.
  std::string judge(const page& p, const std::set<int>& expected,
                    const std::function<bool(const PinStatus&)>& inside, std::int32_t limit,
                    bool& bad);

  // --- reporting (doctor_report.cpp) ---

  void emit(std::string name, verdict result, std::string seen, std::string does = {});
  void write(const check& c);
  // The last line: the counts of each result, the requests and the time.
  void writeSummary(Clock::duration took, bool out_of_time) const;

  bool interrupted() const { return interrupt_ != nullptr && interrupt_->Interrupted(); }
  bool stopped() const { return ctx_.IsDone() || key_refused_ || OutputFailed(); }

  // --- the steps ---

  // doctor_requests.cpp: the key and each kind of request on one pin.
  bool checkKey();
  void addPins();
  void checkStatus();
  void checkKept();
  void checkReplace();
  void checkDelete();
  void checkErrors();
  // doctor_listing.cpp: what a listing's pages hold.
  void checkLimit();
  void checkCidFilter();
  void checkCount();
  void checkOrderAndTies();
  void checkPrecision();
  // doctor_filters.cpp: the filters other than the cid filter.
  void checkNameFilters();
  void checkStatusFilter();
  void checkTimeFilters();
  void checkMetaFilter();
  // doctor_cleanup.cpp: removing the pins of earlier runs and this one.
  void cleanEarlierRuns(const std::filesystem::path& dir);
  void cleanUp();
  // doctor_connection.cpp: what the exchanges showed.
  void checkRateLimit();
  void checkConnection();

  const Global& g_;
  std::string url_;
  std::string run_;
  Context ctx_;
  HttpTraceFunc debug_;
  Interrupt* interrupt_ = nullptr;
  std::shared_ptr<openapi::APIClient> api_;
  std::shared_ptr<openapi::APIClient> probe_;
  std::shared_ptr<openapi::APIClient> no_key_;
  std::shared_ptr<openapi::APIClient> wrong_key_;

  std::mutex mu_;
  std::vector<std::chrono::microseconds> took_;
  std::set<std::string> protos_;
  std::set<std::string> tls_versions_;         // "TLS 1.3", of each connection made
  std::map<std::string, std::string> fields_;  // lower-case name: "Name: value"

  struct refusal {
    int before = 0;  // requests the service took first
    Clock::duration after{};
    Clock::time_point at;
    // What the service took after it, at the pace the doctor kept then.
    int taken_after = 0;
    Clock::time_point last_taken;
    std::string retry_after;
    std::string reason;
  };
  int sent_ = 0;
  int retried_ = 0;
  Clock::time_point first_sent_;
  Clock::duration waited_{};
  std::optional<refusal> first_refusal_;

  std::vector<ourPin> pins_;
  stateFile state_;
  std::string state_error_;
  bool cleaning_ = false;
  bool key_refused_ = false;
  bool names_kept_ = true;
  bool meta_kept_ = true;
  std::string name_lost_;  // the first answer that lost a name, or its meta
  std::string meta_lost_;
  bool cid_filter_works_ = true;
  std::int32_t cap_ = 1000;        // the most pins a page held when more were asked
  std::vector<page> batch_pages_;  // the first page of each batch, all pinned
  // Page length and count of each page of the limit check.
  std::vector<std::pair<std::int32_t, std::int32_t>> counts_;
  std::vector<check> checks_;
  bool header_done_ = false;
};

}  // namespace varnolt::cli::doctor_detail
