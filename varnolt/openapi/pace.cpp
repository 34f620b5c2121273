#include "varnolt/openapi/pace.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <string>
#include <string_view>

#include "varnolt/base/ascii.hpp"

namespace varnolt::openapi {

namespace {

using Clock = Pacer::Clock;
using std::chrono::milliseconds;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<double> number(std::string_view s) {
  s = trimmed(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !(v >= 0) || v > 1e15) return std::nullopt;
  return v;
}

// The parts of a field value as both drafts write them: a bare number
// leading the first member ("10;w=1"), and every key=value parameter
// ("limit=10, remaining=4" or "\"default\";q=10;w=1"), the first of each key.
struct Parts {
  std::optional<double> bare;
  std::vector<std::pair<std::string, double>> params;
  std::optional<double> Get(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

Parts parts(std::string_view value) {
  Parts p;
  bool first = true;
  while (!value.empty()) {
    const std::size_t end = value.find_first_of(",;");
    const std::string_view item = trimmed(value.substr(0, end));
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      std::string key = ascii::ToLower(trimmed(item.substr(0, eq)));
      if (auto v = number(item.substr(eq + 1)); v && !p.Get(key)) p.params.emplace_back(key, *v);
    } else if (first) {
      p.bare = number(item);
    }
    first = false;
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return p;
}

// A reset given as a moment (seconds since 1970, as some services send it)
// rather than as seconds to wait.
std::optional<double> secondsUntil(std::optional<double> reset) {
  if (!reset || *reset < 1e9) return reset;
  const double now = static_cast<double>(std::time(nullptr));
  return std::max(0.0, *reset - now);
}

milliseconds toMillis(double seconds) {
  return milliseconds(static_cast<long long>(std::min(seconds, 1e9) * 1000));
}

}  // namespace

std::optional<milliseconds> RetryAfter(const HttpResponse& resp) {
  const std::string& v = resp.Header.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec == std::errc() && end == v.data() + v.size() && seconds >= 0) {
    return milliseconds(std::min<long long>(seconds, 1LL << 30) * 1000);
  }
  std::tm tm{};
  const char* rest = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  // In seconds: a far date would overflow a clock of nanoseconds.
  const long long when = timegm(&tm);
  const long long now = std::time(nullptr);
  if (when <= now) return milliseconds(0);
  return milliseconds(std::min<long long>(when - now, 1LL << 30) * 1000);
}

bool RefusedByLimit(const HttpResponse& resp) {
  return resp.StatusCode == 429 || (resp.StatusCode == 503 && RetryAfter(resp).has_value());
}

RateLimitFields RateLimitOf(const HttpHeader& header) {
  RateLimitFields f;
  auto fill = [](std::optional<double>& slot, std::optional<double> v) {
    if (!slot) slot = v;
  };
  for (const auto& [name, value] : header) {
    // Names are canonical ("Ratelimit-Policy", "X-Ratelimit-Limit").
    std::string_view n = name;
    if (n.starts_with("X-")) n.remove_prefix(2);
    if (!n.starts_with("Ratelimit")) continue;
    n.remove_prefix(9);
    const Parts p = parts(value);
    if (n == "-Policy") {
      fill(f.Limit, p.bare ? p.bare : p.Get("q"));
      fill(f.Window, p.Get("w"));
    } else if (n.empty()) {
      fill(f.Limit, p.Get("limit"));
      fill(f.Remaining, p.Get("remaining") ? p.Get("remaining") : p.Get("r"));
      fill(f.Reset, secondsUntil(p.Get("reset") ? p.Get("reset") : p.Get("t")));
    } else if (n == "-Limit") {
      fill(f.Limit, p.bare);
      fill(f.Window, p.Get("w"));
    } else if (n == "-Remaining") {
      fill(f.Remaining, p.bare);
    } else if (n == "-Reset") {
      fill(f.Reset, secondsUntil(p.bare));
    }
  }
  return f;
}

// --- the pacer -----------------------------------------------------------------

namespace {

// The slowest pace: one request a minute.
constexpr double kMinRate = 1.0 / 60;
constexpr double kCut = 0.9;
// Each answer taken while a rate holds raises it by this share: some 20% a
// second at 50 a second, and as little at one a minute as the service
// takes requests.
constexpr double kRaisePerAnswer = 0.004;
// Until the second cut, the first having only told what the service took
// at once: the rate doubles in some 14 answers, so that a service whose
// burst is small beside its rate is found out soon.
constexpr double kProbePerAnswer = 0.05;
// The most requests a learned burst lets go at once.
constexpr double kMaxBurst = 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Clock::duration span(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

struct Pacer::State {
  std::mutex mu;
  double rate = 0;          // requests a second; 0 while unlimited
  double burst = 1;         // requests that may go at once
  double ceiling = 0;       // the rate the service's fields allow at most; 0: none said
  bool burst_said = false;  // the burst is the limit the service's fields gave
  // The schedule (the generic cell rate algorithm): the time the bucket
  // would be full again, each request sent taking one interval.
  Clock::time_point tat{};
  Clock::time_point hold{};
  // Bumped by every hold and cut; read without the lock.
  std::atomic<std::uint64_t> epoch{0};
  // No limit known and none held: a request goes at once, and the lock is
  // not taken for it.
  std::atomic<bool> open{true};
  // When the rate was last cut, and whether it was cut only once.
  std::optional<Clock::time_point> cut_at;
  bool probing = false;
  double probed_from = 0;
  // The rate the schedule last started again at.
  double scheduled_at = 0;
  // Answers that were not refusals, counted by the second (the two last
  // seconds, each under its number), without the lock.
  std::atomic<std::int64_t> second[2] = {-1, -1};
  std::atomic<std::uint64_t> answers[2] = {0, 0};
  std::uint64_t refusals = 0;

  double Interval() const { return 1.0 / rate; }

  static std::int64_t SecondOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Two threads that turn a second over at once may lose a count or two:
  // the counts make an estimate.
  void Count(Clock::time_point now) {
    const std::int64_t sec = SecondOf(now);
    const std::size_t at = static_cast<std::size_t>(sec & 1);
    if (second[at].load(std::memory_order_relaxed) != sec) {
      answers[at].store(0, std::memory_order_relaxed);
      second[at].store(sec, std::memory_order_relaxed);
    }
    answers[at].fetch_add(1, std::memory_order_relaxed);
  }
  // What the service took in about the last second.
  double Taken(Clock::time_point now) const {
    const std::int64_t sec = SecondOf(now);
    auto of = [&](std::int64_t s) -> double {
      const std::size_t at = static_cast<std::size_t>(s & 1);
      return second[at].load(std::memory_order_relaxed) == s
                 ? static_cast<double>(answers[at].load(std::memory_order_relaxed))
                 : 0;
    };
    const double into = seconds(now.time_since_epoch() - std::chrono::seconds(sec));
    return of(sec) + of(sec - 1) * (1 - std::min(1.0, into));
  }
  // Whether nothing limits the requests: no rate, no hold to come.
  void Reopen(Clock::time_point now) { open.store(rate <= 0 && hold <= now); }

  // The rate climbs back with every answer taken, up to what the fields
  // allow.
  void Raise(Clock::time_point now) {
    if (rate <= 0) return;
    rate *= 1 + (probing ? kProbePerAnswer : kRaisePerAnswer);
    if (ceiling > 0) rate = std::min(rate, ceiling);
    // The places given at the old pace would hold the requests to it: a
    // quarter faster, they are given again.
    if (scheduled_at > 0 && rate >= 1.25 * scheduled_at) Restart(now, 0);
  }

  // Every place given so far is void; the schedule starts again at the end
  // of the hold with `credit` requests that may go at once.
  void Restart(Clock::time_point now, double credit) {
    epoch.fetch_add(1);
    Reopen(now);
    scheduled_at = rate;
    if (rate <= 0) return;
    const double t = Interval();
    credit = std::clamp(credit, 0.0, burst);
    tat = std::max(now, hold) + span((burst - credit) * t);
  }

  // The pace was too fast: 0.9 of the lower of the pace and what the
  // service took in the second before. Nothing taken tells no rate; the
  // hold alone then waits for the service.
  void Cut(Clock::time_point now) {
    const double taken = Taken(now);
    const double before = rate;
    if (taken >= 1) {
      if (rate <= 0 && !burst_said) burst = std::clamp(taken, 1.0, kMaxBurst);
      rate = std::max(kMinRate, kCut * (rate > 0 ? std::min(rate, taken) : taken));
    } else if (rate > 0) {
      rate = std::max(kMinRate, rate / 2);
    }
    if (ceiling > 0 && rate > ceiling) rate = ceiling;
    // The probe ends once it went past what the first cut left: a refusal
    // below that tells of the bucket the first burst emptied.
    probing = !cut_at || (probing && before <= probed_from);
    if (!cut_at) probed_from = rate;
    cut_at = now;
  }
};

Pacer::Pacer() : s_(std::make_unique<State>()) {}
Pacer::~Pacer() = default;

Pacer::Slot Pacer::Reserve() {
  State& s = *s_;
  if (s.open.load(std::memory_order_acquire)) return Slot{Clock::time_point::min(), s.epoch.load()};
  std::lock_guard guard(s.mu);
  const auto now = Clock::now();
  Clock::time_point at = std::max(now, s.hold);
  if (s.rate > 0) {
    const double t = s.Interval();
    // A request conforms once the schedule is within a burst of it.
    at = std::max(at, s.tat - span((s.burst - 1) * t));
    s.tat = std::max(s.tat, at) + span(t);
  } else {
    s.Reopen(now);
  }
  return Slot{at, s.epoch.load()};
}

bool Pacer::Keeps(const Slot& slot) const { return slot.Epoch == s_->epoch.load(); }

void Pacer::Learn(const HttpResult& r, Clock::time_point sent) {
  if (!r.response) return;  // no answer says nothing of a limit
  const HttpResponse& resp = *r.response;
  const RateLimitFields fields = RateLimitOf(resp.Header);
  const bool refused = RefusedByLimit(resp);
  State& s = *s_;
  // Answers are counted by the second they went out in: close enough, and
  // no clock is read for them.
  if (!refused) s.Count(sent);
  if (!refused && !fields.Any() && s.open.load(std::memory_order_acquire)) return;
  const auto now = Clock::now();
  std::optional<milliseconds> wait;
  if (refused) wait = RetryAfter(resp);
  std::lock_guard guard(s.mu);
  if (fields.Limit && fields.Window && *fields.Window > 0 && *fields.Limit > 0) {
    // What the service says it allows is the most the pace takes.
    const double said = *fields.Limit / *fields.Window;
    const bool first = s.ceiling <= 0;
    s.ceiling = said;
    s.burst = std::clamp(*fields.Limit, 1.0, kMaxBurst);
    s.burst_said = true;
    if (s.rate <= 0 || s.rate > said) {
      s.rate = said;
      s.scheduled_at = said;
      if (first) s.tat = now;
      s.Reopen(now);
    }
  }
  if (!refused) {
    s.Raise(now);
    // None remain until the reset: hold, where no rate spreads the rest.
    if (fields.Remaining && *fields.Remaining < 1 && fields.Reset && s.rate <= 0) {
      const auto until = now + toMillis(*fields.Reset);
      if (until > s.hold) {
        s.hold = until;
        s.Restart(now, s.burst);
      }
    }
    return;
  }
  ++s.refusals;
  // Once per round: the refusals of requests sent before the last cut
  // tell of the pace that was cut already.
  if (s.cut_at && sent < *s.cut_at) return;
  const bool took = s.Taken(now) >= 1;
  s.Cut(now);
  if (took) {
    // The service takes requests, only fewer: the new pace is enough,
    // from one interval on, and each refused request waits what the
    // service asked.
    s.Restart(now, 0);
    return;
  }
  // It takes none at all: every request waits what it asked.
  if (!wait && fields.Reset) wait = toMillis(*fields.Reset);
  const auto until = now + wait.value_or(milliseconds(0));
  if (until > s.hold) s.hold = until;
  // The service's bucket fills again while the requests are held.
  s.Restart(now, s.rate * seconds(s.hold - now));
}

double Pacer::Rate() const {
  std::lock_guard guard(s_->mu);
  return s_->rate;
}

std::uint64_t Pacer::Refusals() const {
  std::lock_guard guard(s_->mu);
  return s_->refusals;
}

}  // namespace varnolt::openapi
