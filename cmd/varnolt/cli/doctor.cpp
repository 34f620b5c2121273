#include "cmd/varnolt/cli/doctor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "cmd/varnolt/cli/debug.hpp"
#include "cmd/varnolt/cli/interrupt.hpp"
#include "cmd/varnolt/cli/usage.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/base/json_reader.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/base/url.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/multiformats/multihash.hpp"
#include "varnolt/multiformats/varint.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/pace.hpp"
#include "varnolt/openapi/retry.hpp"
#include "varnolt/openapi/trace.hpp"

namespace varnolt::cli {

namespace {

using Clock = std::chrono::steady_clock;
using openapi::PinStatus;
using std::chrono::milliseconds;

// Pins a run adds; one more CID stands ready for the replace. Enough for a
// cid filter of ten and one past it, a name that is part of four others,
// and a page cap below ten to show; few enough for any quota.
constexpr int kPins = 12;
constexpr int kCids = kPins + 1;
// Every exchange of a run, the rate probe's and the removals' included.
constexpr int kMaxRequests = 200;
// The rate probe's own bound in time.
constexpr auto kProbeTime = std::chrono::seconds(10);
// The longest wait for the pins to end pinned.
constexpr auto kPinWait = std::chrono::seconds(60);
// What the removal of the pins gets once the probe is over, whatever
// ended it.
constexpr auto kCleanupTime = std::chrono::seconds(60);
// The longest Retry-After waited out; a longer one ends the request.
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

constexpr std::string_view kNamePrefix = "varnolt-doctor-";
constexpr std::string_view kMetaRun = "varnolt-doctor";
constexpr std::string_view kMetaHalf = "varnolt-doctor-half";

const std::vector<std::string>& allStatuses() {
  static const std::vector<std::string> all = {"queued", "pinning", "pinned", "failed"};
  return all;
}

std::chrono::milliseconds millis(double seconds) {
  if (seconds <= 0) return milliseconds(0);
  return milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "1.25 s", "84 ms".
std::string took(Clock::duration d) {
  const double s = secondsOf(d);
  if (s < 1) return Sprintf("%.0f ms", s * 1000);
  return Sprintf("%.2f s", s);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

// A random run id: twelve lower-case hexadecimal digits, so that runs on
// one account never meet.
std::string newRunId() {
  std::uint8_t bytes[6] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return ascii::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool isRunId(std::string_view text) {
  return text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) {
           return ascii::IsDigit(c) || (c >= 'a' && c <= 'f');
         });
}

// The content of a run's CID `index`: the run id makes it the run's own.
std::string cidContent(std::string_view run, int index) {
  return Sprintf("varnolt-doctor %s %d", run, index);
}

// A CIDv1 of raw bytes whose multihash is the identity: the content is in
// the CID, so the service has nothing to fetch.
cid::Cid doctorCid(std::string_view run, int index) {
  const std::string content = cidContent(run, index);
  std::string bytes;
  multiformats::AppendUvarint(bytes, 1);
  multiformats::AppendUvarint(bytes, cid::Raw);
  multiformats::AppendUvarint(bytes, multiformats::multihash::kIdentity);
  multiformats::AppendUvarint(bytes, content.size());
  bytes += content;
  auto c = cid::Cast(bytes);
  return c ? *c : cid::Undef;
}

std::string cidText(const cid::Cid& c) {
  static const multiformats::multibase::Encoder base32 = *multiformats::multibase::NewEncoder('b');
  return c.Encode(base32);
}

// The index of the run's CID that `text` names (in any base or version),
// or absent when it names none of them.
std::optional<int> doctorIndex(std::string_view run, std::string_view text, int cids) {
  auto c = cid::Parse(text);
  if (!c || c->Type() != cid::Raw) return std::nullopt;
  const std::string hash = c->Hash();
  auto mh = multiformats::multihash::Decode(hash);
  if (!mh || mh->code != multiformats::multihash::kIdentity) return std::nullopt;
  for (int i = 1; i <= cids; ++i) {
    if (mh->digest == cidContent(run, i)) return i;
  }
  return std::nullopt;
}

std::string pinName(std::string_view run, int index) {
  return Sprintf("%s%s-%d", kNamePrefix, run, index);
}

openapi::StringMap pinMeta(std::string_view run, int index) {
  return {{std::string(kMetaRun), std::string(run)},
          {std::string(kMetaHalf), index % 2 == 0 ? "even" : "odd"}};
}

// --- the state file -------------------------------------------------------------

// ${XDG_STATE_HOME:-$HOME/.local/state}/varnolt, made private to the user
// where it is missing. It lists the pins a run made, so that a run killed
// before it could remove them has them removed by the next.
Result<std::filesystem::path> stateDir() {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME counts as unset, as the convention says.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return Fail("no place for the doctor's state file: set HOME or XDG_STATE_HOME");
  }
  const std::filesystem::path dir = base / "varnolt";
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("cannot make the directory %q: %s", it->string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(Errorf("cannot use the directory %q: %s", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(
        Errorf("cannot use %q for the doctor's state: not a directory of yours", dir.string()));
  }
  // The file names the pins of the user's account: others have no business
  // reading it, or putting files there for the next run to act on.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Errorf("cannot make %q private: %s", dir.string(), std::strerror(errno)));
  }
  return dir;
}

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What a state file holds: the run, the service (its URL's password
// masked; the key is never written), how many CIDs the run may have used,
// and the request ids it was given.
struct runRecord {
  std::string run;
  std::string url;
  std::string started;
  int cids = 0;
  std::vector<std::string> ids;

  std::string JSON() const {
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key("run").String(run).Key("url").String(url).Key("started").String(started);
    w.Key("cids").Int(cids).Key("requestids").BeginArray();
    for (const auto& id : ids) w.String(id);
    w.EndArray().EndObject();
    out.push_back('\n');
    return out;
  }
};

std::optional<runRecord> parseRecord(std::string_view text) {
  json::Document doc;
  auto v = doc.Parse(text);
  if (!v || v->type() != json::Type::kObject) return std::nullopt;
  runRecord r;
  for (const auto& [key, value] : v->AsObject()) {
    if (key == "run" && value.type() == json::Type::kString) {
      r.run = value.String();
    } else if (key == "url" && value.type() == json::Type::kString) {
      r.url = value.String();
    } else if (key == "started" && value.type() == json::Type::kString) {
      r.started = value.String();
    } else if (key == "cids" && value.type() == json::Type::kInt64) {
      r.cids = static_cast<int>(std::clamp<std::int64_t>(value.Int64(), 0, 64));
    } else if (key == "requestids" && value.type() == json::Type::kArray) {
      for (const auto& id : value.AsArray()) {
        if (id.type() == json::Type::kString && !id.String().empty() && r.ids.size() < 64) {
          r.ids.emplace_back(id.String());
        }
      }
    }
  }
  if (!isRunId(r.run)) return std::nullopt;
  return r;
}

Result<void> writeWhole(int fd, std::string_view text) {
  // The record only grows, so a write cut short by a kill leaves the whole
  // of the one before it in place.
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(std::strerror(errno)));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return Fail(std::string(std::strerror(errno)));
  }
  return {};
}

// The state file of this run: made when the run starts, locked while it
// runs (so that a run beside it leaves it alone), written anew with every
// request id, removed once its pins are.
class stateFile {
 public:
  ~stateFile() { Close(); }

  Result<void> Create(const std::filesystem::path& dir, runRecord record) {
    path_ = dir / ("doctor-" + record.run + ".json");
    record_ = std::move(record);
    fd_ =
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0) return fail(std::strerror(errno));
    if (::flock(fd_, LOCK_EX) != 0) return fail(std::strerror(errno));
    return save();
  }
  Result<void> Add(std::string id) {
    record_.ids.push_back(std::move(id));
    return save();
  }
  // Once every pin it lists is gone.
  void Remove() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::filesystem::path& Path() const { return path_; }
  bool Open() const { return fd_ >= 0; }

 private:
  Result<void> save() {
    if (auto ok = writeWhole(fd_, record_.JSON()); !ok) return fail(ok.error().Text());
    return {};
  }
  Result<void> fail(std::string_view why) const {
    return Fail(Errorf("cannot write the state file %q: %s", path_.string(), why));
  }

  std::filesystem::path path_;
  runRecord record_;
  int fd_ = -1;
};

// A state file an earlier run left, held locked while its pins go.
struct earlierRun {
  std::filesystem::path path;
  std::shared_ptr<fdCloser> fd;
  runRecord record;
};

// The state files of earlier runs that ended before removing their pins:
// regular files of the user's that no running doctor holds.
std::vector<earlierRun> earlierRuns(const std::filesystem::path& dir) {
  std::vector<earlierRun> runs;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return runs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("doctor-") || !name.ends_with(".json")) continue;
    const std::filesystem::path path = dir / std::string(name);
    auto fd = std::make_shared<fdCloser>();
    fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd->fd < 0) continue;
    struct stat st {};
    if (::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > (64 << 10)) {
      continue;
    }
    // Held: its run is still going.
    if (::flock(fd->fd, LOCK_EX | LOCK_NB) != 0) continue;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      continue;
    }
    auto record = parseRecord(text);
    if (!record) continue;
    runs.push_back(earlierRun{path, std::move(fd), std::move(*record)});
  }
  ::closedir(d);
  return runs;
}

// --- checks ---------------------------------------------------------------------

enum class verdict { pass, warn, fail };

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

std::string pageOutcome(const page& p) {
  if (p.code == 0) return "no answer: " + (p.err ? p.err->Text() : std::string("?"));
  std::string text = std::to_string(p.code);
  if (p.err) {
    if (auto f = FailureOf(*p.err); f && !f->Reason.empty()) text += " " + f->Reason;
  }
  return text;
}

bool isLoopback(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  const std::string host = ascii::ToLower(u->Hostname());
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The fields of a reply that say something of a rate limit.
bool rateField(std::string_view name) {
  const std::string n = ascii::ToLower(name);
  return n == "retry-after" || n.starts_with("ratelimit") || n.starts_with("x-ratelimit");
}

class doctor {
 public:
  doctor(const Global& g, const ServiceChoice& service, const Context& ctx)
      : g_(g), url_(service.url), run_(newRunId()), ctx_(ctx), debug_(DebugTrace(g)) {
    openapi::HttpClientOptions options;
    options.CAFile = g.ca_file;
    options.MaxBodySize = static_cast<std::size_t>(g.max_body_size);
    options.StallTimeout = millis(g.stall_timeout);
    options.ConnectTimeout = millis(g.connect_timeout);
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

  int Run(Interrupt& interrupt);

 private:
  std::shared_ptr<openapi::APIClient> apiWith(const std::optional<std::string>& key,
                                              std::shared_ptr<openapi::HttpClient> http) const {
    auto config = openapi::NewConfiguration();
    config->UserAgent = std::string(UserAgent) + " cli";
    if (key) config->AddDefaultHeader("Authorization", Sprintf("Bearer %s", *key));
    config->Servers = openapi::ServerConfigurations{
        openapi::ServerConfiguration{.URL = url_, .Description = "", .Variables = {}}};
    config->HTTPClient = std::move(http);
    return openapi::NewAPIClient(std::move(config));
  }

  // --- exchanges ---

  void record(const HttpTrace& t) {
    {
      std::lock_guard lock(mu_);
      took_.push_back(t.Took);
      if (!t.Proto.empty()) protos_.insert(t.Proto);
      for (const auto& [name, value] : t.ResponseHeader) {
        if (rateField(name)) fields_.try_emplace(ascii::ToLower(name), name + ": " + value);
      }
    }
    if (debug_) debug_(t);
  }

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

  void noteRefusal(const openapi::HttpResponse& resp) {
    if (first_refusal_) return;
    refusal r;
    r.before = sent_ - 1;
    r.at = Clock::now();
    r.after = r.at - first_sent_;
    r.retry_after = resp.Header.Get("Retry-After");
    if (openapi::Failure f; f.UnmarshalJSON(resp.Body)) r.reason = f.GetError().GetReason();
    first_refusal_ = std::move(r);
  }

  // Waits what a 429 asks (a second when it does not say, doubling), or
  // false when that is more than the time left or than the doctor waits.
  bool waitOut(const openapi::HttpResponse& resp, int attempt) {
    Clock::duration wait = openapi::RetryAfter(resp).value_or(std::chrono::seconds(1 << attempt));
    wait = std::max<Clock::duration>(wait, milliseconds(100));
    if (wait > kMaxRetryAfter) return false;
    if (auto deadline = ctx_.Deadline(); deadline && Clock::now() + wait > *deadline) return false;
    waited_ += wait;
    return SleepFor(ctx_, wait).has_value();
  }

  page list(const query& q) { return list(q, *api_); }
  page list(const query& q, const openapi::APIClient& api) {
    auto res = send(kind::idempotent, [&] { return listRequest(q, api).Execute(); });
    return pageOf(std::move(res));
  }
  openapi::apiPinsGetRequest listRequest(const query& q, const openapi::APIClient& api) const {
    auto r = api.PinsApi->PinsGet(ctx_);
    if (!q.cids.empty()) r = std::move(r).Cid(q.cids);
    if (q.name) r = std::move(r).Name(*q.name);
    if (q.match) r = std::move(r).Match(*q.match);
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
  static page pageOf(openapi::ExecuteResult<openapi::PinResults>&& res) {
    page p;
    p.code = res.response ? res.response->StatusCode : 0;
    p.err = std::move(res.error);
    if (!p.err) {
      p.count = res.value.GetCount();
      if (res.value.GetResults()) p.results = *res.value.GetResults();
    }
    return p;
  }

  // --- the run's pins ---

  std::vector<ourPin*> live() {
    std::vector<ourPin*> out;
    for (auto& p : pins_) {
      if (!p.gone) out.push_back(&p);
    }
    return out;
  }
  ourPin* byIndex(int index) {
    for (auto& p : pins_) {
      if (p.index == index && !p.gone) return &p;
    }
    return nullptr;
  }
  std::optional<int> indexOf(const PinStatus& ps) const {
    return doctorIndex(run_, ps.GetPin().GetCid(), kCids);
  }
  std::vector<std::string> cidsOf(const std::vector<ourPin*>& pins) const {
    std::vector<std::string> out;
    for (const auto* p : pins) out.push_back(p->cid_text);
    return out;
  }
  // The first ten live pins (one cid filter's worth), and the rest.
  std::vector<ourPin*> batchA() {
    auto l = live();
    if (l.size() > 10) l.resize(10);
    return l;
  }
  std::vector<ourPin*> batchB() {
    auto l = live();
    if (l.size() <= 10) return {};
    return {l.begin() + 10, l.end()};
  }

  // Every live pin's record as listings show it, by the cid filter: a batch
  // is asked again for the CIDs its page left out, as long as a page brings
  // some, so that a capped page costs a request and no pin. `pages` gets
  // the first page of each batch.
  std::map<int, PinStatus> listOurs(std::vector<page>* pages = nullptr,
                                    std::string* refused = nullptr) {
    std::map<int, PinStatus> seen;
    auto l = live();
    for (std::size_t at = 0; at < l.size(); at += 10) {
      std::vector<ourPin*> left(
          l.begin() + static_cast<std::ptrdiff_t>(at),
          l.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10, l.size())));
      bool first = true;
      while (!left.empty()) {
        query q;
        q.cids = cidsOf(left);
        page p = list(q);
        if (pages != nullptr && first) pages->push_back(p);
        first = false;
        if (p.err) {
          if (refused != nullptr && refused->empty()) *refused = pageOutcome(p);
          break;
        }
        std::size_t found = 0;
        for (const auto& ps : p.results) {
          auto index = indexOf(ps);
          if (!index) continue;
          auto it = std::find_if(left.begin(), left.end(),
                                 [&](const ourPin* o) { return o->index == *index; });
          if (it == left.end()) continue;
          seen.insert_or_assign(*index, ps);
          left.erase(it);
          ++found;
        }
        if (found == 0) break;
      }
    }
    return seen;
  }

  // Whether the answer shows the pin's name and meta as they were sent.
  void noteKept(const PinStatus& ps, const ourPin& p, std::string_view where) {
    const openapi::Pin& pin = ps.GetPin();
    if (pin.GetName() != p.name && names_kept_) {
      names_kept_ = false;
      name_lost_ = pin.HasName()
                       ? Sprintf("%s showed %s as %s", where, Quote(p.name), Quote(pin.GetName()))
                       : Sprintf("%s showed %s without its name", where, Quote(p.name));
    }
    const openapi::StringMap want = pinMeta(run_, p.index == kCids ? 1 : p.index);
    if (pin.GetMeta() != std::optional<openapi::StringMap>(want) && meta_kept_) {
      meta_kept_ = false;
      meta_lost_ = Sprintf("%s showed %s %s", where, Quote(p.name),
                           pin.GetMeta() ? Sprintf("with the meta %v", *pin.GetMeta())
                                         : std::string("without its meta"));
    }
  }

  // --- reporting ---

  void emit(std::string name, verdict result, std::string seen, std::string does = {}) {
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

  void write(const check& c) {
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

  bool interrupted() const { return interrupt_ != nullptr && interrupt_->Interrupted(); }
  bool stopped() const { return ctx_.IsDone() || key_refused_ || OutputFailed(); }

  // --- the steps ---

  bool checkKey();
  void cleanEarlierRuns(const std::filesystem::path& dir);
  void addPins();
  void checkStatus();
  void checkKept();
  void checkLimit();
  void checkCidFilter();
  void checkCount();
  void checkNameFilters();
  void checkStatusFilter();
  void checkTimeFilters();
  void checkMetaFilter();
  void checkOrderAndTies();
  void checkPrecision();
  void checkReplace();
  void checkDelete();
  void checkErrors();
  void cleanUp();
  void checkRateLimit();
  void checkConnection();

  // Removes a request; true when it is gone (removed, or not found).
  bool removeRequest(const std::string& id, std::string* why = nullptr) {
    auto r = send(kind::idempotent,
                  [&] { return api_->PinsApi->PinsRequestidDelete(ctx_, id).Execute(); });
    if (!r.error) return true;
    if (r.response && r.response->StatusCode == 404) return true;
    if (why != nullptr) *why = outcome(r);
    return false;
  }

  void updateState(const std::string& id) {
    if (!state_.Open()) return;
    if (auto ok = state_.Add(id); !ok && state_error_.empty()) state_error_ = ok.error().Text();
  }

  // What a filter's page shows: the pins outside the filter it listed, and
  // those of ours it should have listed and left out, unless the page was
  // full (the rest may be on the next). `bad` is set for either.
  std::string judge(const page& p, const std::set<int>& expected,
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
    return Sprintf("%s, as asked",
                   plural(std::min(expected.size(), p.results.size()), "pin", "pins"));
  }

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

// --- the key ---

bool doctor::checkKey() {
  query q;
  q.limit = 1;
  q.status.reset();
  const page right = list(q);
  if (right.code == 401 || right.code == 403) {
    key_refused_ = true;
    emit("key", verdict::fail, Sprintf("the key was refused: %s", pageOutcome(right)),
         "exits with status 4 from every command until the key is right");
    return false;
  }
  if (right.code == 0) {
    emit("connection", verdict::fail, pageOutcome(right),
         "fails every command; --debug shows each exchange");
    return false;
  }
  const page none = list(q, *no_key_);
  const page wrong = list(q, *wrong_key_);
  auto refused = [](const page& p) { return p.code == 401 || p.code == 403; };
  const std::string seen =
      Sprintf("without a key: %s; with a wrong one: %s; with the right one: %s", pageOutcome(none),
              pageOutcome(wrong), pageOutcome(right));
  if (right.err) {
    emit("key", verdict::fail, seen, "fails every listing");
  } else if (none.code >= 200 && none.code < 300) {
    emit("key", verdict::fail, "took a request without a key: " + seen,
         "sends the key all the same: whoever reaches the service can use it without one");
  } else if (wrong.code >= 200 && wrong.code < 300) {
    emit("key", verdict::fail, "took a wrong key: " + seen,
         "sends the key all the same: the service does not check it");
  } else if (!refused(none) || !refused(wrong)) {
    emit("key", verdict::warn, "refused a missing or wrong key without 401 or 403: " + seen,
         "exits with status 4 for a refused key only on 401 or 403; otherwise with 1");
  } else {
    emit("key", verdict::pass,
         Sprintf("refused without a key (%s) and with a wrong one (%s), taken with the right one",
                 pageOutcome(none), pageOutcome(wrong)));
  }
  return true;
}

// --- earlier runs ---

void doctor::cleanEarlierRuns(const std::filesystem::path& dir) {
  auto runs = earlierRuns(dir);
  if (runs.empty()) return;
  const std::string here = RedactURL(url_);
  std::vector<std::string> done, elsewhere, failed;
  for (auto& r : runs) {
    if (r.record.url != here) {
      elsewhere.push_back(Sprintf("run %s at %s (%s)", r.record.run, r.record.url,
                                  plural(r.record.ids.size(), "pin", "pins")));
      continue;
    }
    std::size_t removed = 0;
    std::string why;
    bool all = true;
    std::set<std::string> tried;
    for (const auto& id : r.record.ids) {
      tried.insert(id);
      if (removeRequest(id, &why)) {
        ++removed;
      } else {
        all = false;
      }
    }
    // An add whose answer the kill cut off left a pin no file names: the
    // run's CIDs find it.
    const int cids = std::clamp(r.record.cids, 0, kCids);
    for (int at = 1; at <= cids && all; at += 10) {
      query q;
      for (int i = at; i < at + 10 && i <= cids; ++i)
        q.cids.push_back(cidText(doctorCid(r.record.run, i)));
      const page p = list(q);
      if (p.err) {
        all = false;
        why = pageOutcome(p);
        break;
      }
      for (const auto& ps : p.results) {
        if (!doctorIndex(r.record.run, ps.GetPin().GetCid(), cids)) continue;
        if (!tried.insert(ps.GetRequestid()).second) continue;
        if (removeRequest(ps.GetRequestid(), &why)) {
          ++removed;
        } else {
          all = false;
        }
      }
    }
    if (all) {
      ::unlink(r.path.c_str());
      done.push_back(Sprintf("run %s of %s: %s", r.record.run, r.record.started,
                             plural(removed, "request removed", "requests removed")));
    } else {
      failed.push_back(Sprintf("run %s: %s (its state file %s stays for the next run)",
                               r.record.run, why, r.path.string()));
    }
  }
  std::string seen;
  auto add = [&](std::string_view head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    if (!seen.empty()) seen += "; ";
    seen.append(head);
    for (std::size_t i = 0; i < items.size(); ++i) seen.append(i == 0 ? "" : ", ").append(items[i]);
  };
  add("cleaned up after earlier runs that ended before removing their pins: ", done);
  add("could not clean up: ", failed);
  add("left for a run against their service: ", elsewhere);
  emit("earlier-runs", failed.empty() ? verdict::pass : verdict::warn, seen,
       "keeps their state files, and the next varnolt doctor tries again");
}

// --- add ---

void doctor::addPins() {
  std::vector<std::string> problems;
  std::set<std::string> answers;
  std::size_t added = 0;
  for (int i = 1; i <= kPins && !stopped(); ++i) {
    ourPin p;
    p.index = i;
    p.cid = doctorCid(run_, i);
    p.cid_text = cidText(p.cid);
    p.name = pinName(run_, i);
    openapi::Pin pin(p.cid_text);
    pin.SetName(p.name);
    pin.SetMeta(pinMeta(run_, i));
    auto r = send(kind::once, [&] { return api_->PinsApi->PinsPost(ctx_).Pin(pin).Execute(); });
    if (r.error) {
      // The pin may stand all the same: the state file's CIDs find it.
      problems.push_back(Sprintf("pin %d: %s", i, outcome(r)));
      break;
    }
    answers.insert(std::to_string(r.response->StatusCode));
    const PinStatus& ps = r.value;
    if (ps.GetRequestid().empty()) {
      problems.push_back(Sprintf("pin %d: the answer has no request id", i));
      break;
    }
    p.requestid = ps.GetRequestid();
    updateState(p.requestid);
    p.status = ps.GetStatus().Text();
    p.created = ps.GetCreated();
    if (!indexOf(ps) || *indexOf(ps) != i) {
      problems.push_back(
          Sprintf("pin %d: answered for another CID, %s", i, Quote(ps.GetPin().GetCid())));
    }
    if (ps.GetCreated().IsZero()) problems.push_back(Sprintf("pin %d: no created time", i));
    noteKept(ps, p, "the add's answer");
    pins_.push_back(std::move(p));
    ++added;
  }
  std::string codes;
  for (const auto& c : answers) codes.append(codes.empty() ? "" : ", ").append(c);
  std::string statuses;
  std::set<std::string> first;
  for (const auto& p : pins_) first.insert(p.status);
  for (const auto& s : first) statuses.append(statuses.empty() ? "" : ", ").append(s);
  if (!problems.empty()) {
    std::string text = Sprintf("%d of %d added; ", added, kPins);
    for (std::size_t i = 0; i < problems.size(); ++i)
      text.append(i == 0 ? "" : "; ").append(problems[i]);
    emit("add", verdict::fail, text, "fails add, saying what the service answered");
    return;
  }
  if (added < kPins) return;  // stopped
  const bool accepted = answers.size() == 1 && *answers.begin() == "202";
  emit("add", accepted ? verdict::pass : verdict::warn,
       Sprintf("%d pins added, answered %s, status %s", added, codes, statuses),
       "takes any 2xx answer that holds the pin's status");
}

// --- status ---

void doctor::checkStatus() {
  if (pins_.empty()) return;
  ourPin& last = pins_.back();
  const auto start = Clock::now();
  const auto until = start + kPinWait;
  std::vector<std::string> steps = {last.status + " (add)"};
  std::string problem;
  int polls = 0;
  Clock::duration pause = milliseconds(50);
  while (!stopped() && last.status != "pinned" && last.status != "failed") {
    if (Clock::now() >= until) break;
    if (!SleepFor(ctx_, pause)) break;
    pause = std::min<Clock::duration>(pause * 3 / 2, std::chrono::seconds(1));
    auto r = send(kind::idempotent,
                  [&] { return api_->PinsApi->PinsRequestidGet(ctx_, last.requestid).Execute(); });
    ++polls;
    if (r.error) {
      problem = "status of a request the add gave: " + outcome(r);
      break;
    }
    if (r.value.GetRequestid() != last.requestid) {
      problem = "answered for another request: " + Quote(r.value.GetRequestid());
      break;
    }
    noteKept(r.value, last, "a status answer");
    const std::string s = r.value.GetStatus().Text();
    if (s != last.status) steps.push_back(Sprintf("%s at %s", s, took(Clock::now() - start)));
    last.status = s;
  }
  const Clock::duration last_took = Clock::now() - start;
  // The others by listing, until they have all ended as well.
  std::size_t pending = 0;
  while (problem.empty() && !stopped()) {
    std::string refused;
    auto seen = listOurs(&batch_pages_, &refused);
    // The listing checks say what it answered.
    if (!refused.empty()) break;
    pending = 0;
    for (auto* p : live()) {
      auto it = seen.find(p->index);
      if (it == seen.end()) {
        ++pending;
        continue;
      }
      p->status = it->second.GetStatus().Text();
      p->created = it->second.GetCreated();
      noteKept(it->second, *p, "a listing");
      if (p->status != "pinned" && p->status != "failed") ++pending;
    }
    if (pending == 0 || Clock::now() >= until) break;
    batch_pages_.clear();
    if (!SleepFor(ctx_, milliseconds(500))) break;
  }
  if (stopped() && problem.empty()) return;
  std::string chain;
  for (std::size_t i = 0; i < steps.size(); ++i)
    chain.append(i == 0 ? "" : " -> ").append(steps[i]);
  const std::size_t failed = std::count_if(pins_.begin(), pins_.end(),
                                           [](const ourPin& p) { return p.status == "failed"; });
  if (!problem.empty()) {
    emit("status", verdict::fail, problem,
         "fails status and wait, saying what the service answered");
  } else if (last.status != "pinned" && last.status != "failed") {
    emit("status", verdict::warn, Sprintf("%s; still not pinned after %s", chain, took(last_took)),
         "polls in wait and add --wait until pinned or failed, for --timeout (default 300 s)");
  } else if (failed > 0) {
    emit("status", verdict::warn,
         Sprintf("%s; %d of %d ended failed, though the content is in the CID", chain, failed,
                 pins_.size()),
         "exits with status 1 from wait and add --wait for a pin that ends failed");
  } else if (pending > 0) {
    emit("status", verdict::warn,
         Sprintf("%s; %s not pinned after %s", chain, plural(pending, "pin", "pins"),
                 took(kPinWait)),
         "polls in wait and add --wait until pinned or failed, for --timeout (default 300 s)");
  } else {
    emit("status", verdict::pass,
         Sprintf("%s (%s); all %d pinned", chain, plural(polls, "poll", "polls"), pins_.size()));
  }
}

void doctor::checkKept() {
  if (pins_.empty()) return;
  if (names_kept_) {
    emit("names", verdict::pass, "every answer showed the pin's name as sent");
  } else {
    emit("names", verdict::fail, name_lost_,
         "shows no name in ls; import and copy find the pins by CID and report \"there, but "
         "the service keeps no name\" (--add-differing adds them again)");
  }
  if (meta_kept_) {
    emit("meta", verdict::pass, "every answer showed the pin's meta as sent");
  } else {
    emit("meta", verdict::fail, meta_lost_,
         "finds the pins by CID in import and copy and reports them as differing "
         "(--add-differing adds them again)");
  }
}

// --- listings ---

void doctor::checkLimit() {
  auto a = batchA();
  if (a.size() < 2) return;
  const auto n = static_cast<std::int32_t>(a.size());
  std::vector<std::pair<std::int32_t, page>> pages;
  for (std::int32_t limit : {1, 3, n}) {
    query q;
    q.cids = cidsOf(a);
    q.limit = limit;
    pages.emplace_back(limit, list(q));
    if (stopped()) return;
  }
  {
    // The page of a thousand is the batch's first page.
    page p;
    if (!batch_pages_.empty()) {
      p = batch_pages_.front();
    } else {
      query q;
      q.cids = cidsOf(a);
      p = list(q);
    }
    pages.emplace_back(1000, std::move(p));
  }
  std::string asked, got;
  bool refused = false, over = false, capped = false;
  std::int32_t most = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> counts;  // page length, count
  for (const auto& [limit, p] : pages) {
    asked.append(asked.empty() ? "" : ", ").append(std::to_string(limit));
    if (p.err) {
      refused = true;
      got.append(got.empty() ? "" : ", ").append(pageOutcome(p));
      continue;
    }
    const auto len = static_cast<std::int32_t>(p.results.size());
    got.append(got.empty() ? "" : ", ").append(std::to_string(len));
    most = std::max(most, len);
    if (len > limit) over = true;
    if (len < std::min(limit, n)) capped = true;
    counts.emplace_back(len, p.count);
  }
  if (capped && !over && most > 0) cap_ = most;
  const std::string seen = Sprintf("limit %s gave %s of %d matching pins", asked, got, n);
  if (refused) {
    emit("limit", verdict::fail, seen, "fails the listing, saying what the service answered");
  } else if (over) {
    emit("limit", verdict::fail, seen + ": more than asked",
         "takes what comes, and hands on each pin once");
  } else if (capped) {
    emit("limit", verdict::warn, Sprintf("%s: pages capped at %d", seen, cap_),
         "pages on until a page brings nothing new, so that no pin is left out");
  } else {
    emit("limit", verdict::pass, seen + ", min(limit, matches) each");
  }

  counts_ = std::move(counts);
}

// Whether count is the total: each page of the limit check should count the
// whole batch, whatever its own length.
void doctor::checkCount() {
  if (counts_.empty()) return;
  const auto n = static_cast<std::int32_t>(batchA().size());
  if (!cid_filter_works_) {
    emit("count", verdict::warn, "not checked: the cid filter does not work",
         "goes by the pages, not the count");
    return;
  }
  bool page_length = false, wrong = false;
  std::string shown;
  for (const auto& [len, count] : counts_) {
    shown.append(shown.empty() ? "" : ", ").append(Sprintf("%d for a page of %d", count, len));
    if (count == n) continue;
    if (count == len) {
      page_length = true;
    } else {
      wrong = true;
    }
  }
  if (page_length && !wrong) {
    emit("count", verdict::fail, Sprintf("count %s of %d matches: the page's length", shown, n),
         "pages until an empty page (count is the page length), so that no pin is left "
         "out; stat shows what the service counts");
  } else if (page_length || wrong) {
    emit("count", verdict::fail, Sprintf("count %s of %d matches", shown, n),
         "goes by the pages, not the count: a count too high ends in a warning once every "
         "pin came; stat shows what the service counts");
  } else {
    emit("count", verdict::pass, Sprintf("count %d, the number of matches, on every page", n));
  }
}

void doctor::checkCidFilter() {
  auto a = batchA();
  auto b = batchB();
  if (a.empty()) return;
  bool bad = false;
  std::string seen;
  auto one = [&](const std::vector<ourPin*>& batch, const page* have) {
    query q;
    q.cids = cidsOf(batch);
    const page p = have != nullptr ? *have : list(q);
    std::set<int> expected;
    for (auto* o : batch) expected.insert(o->index);
    std::set<int> asked = expected;
    const std::string text = judge(
        p, expected,
        [&](const PinStatus& ps) {
          auto index = indexOf(ps);
          return index && asked.contains(*index);
        },
        q.limit, bad);
    seen.append(seen.empty() ? "" : "; ")
        .append(Sprintf("%s: %s", plural(batch.size(), "CID", "CIDs"), text));
  };
  one(a, batch_pages_.empty() ? nullptr : &batch_pages_[0]);
  if (!b.empty()) one(b, batch_pages_.size() > 1 ? &batch_pages_[1] : nullptr);
  one({a.front()}, nullptr);
  if (stopped()) return;
  cid_filter_works_ = !bad;
  if (bad) {
    emit("filter-cid", verdict::fail, seen,
         "fails a listing loudly on a pin outside the cid filter (\"ignores the cid filter\")");
  } else {
    emit("filter-cid", verdict::pass, seen);
  }
}

void doctor::checkNameFilters() {
  if (live().size() < 2) return;
  struct mode {
    std::string_view match;
    bool fold;     // either letter case
    bool partial;  // the name holds it
  };
  static constexpr mode kModes[] = {{"exact", false, false},
                                    {"iexact", true, false},
                                    {"partial", false, true},
                                    {"ipartial", true, true}};
  // Pin 1's name is part of the names of 10, 11 and 12: exact finds one,
  // partial four.
  const std::string target = pinName(run_, 1);
  const std::string part = target.substr(std::string_view("varnolt-").size());  // "doctor-RUN-1"
  for (const mode& m : kModes) {
    const std::string name = "filter-name-" + std::string(m.match);
    if (!names_kept_) {
      emit(name, verdict::warn, "not checked: the service does not keep names as given",
           "finds nothing with a name filter at such a service");
      continue;
    }
    const std::string text = m.partial ? part : target;
    const std::string other = ascii::ToUpper(text);
    auto matches = [&](std::string_view have, std::string_view want) {
      std::string h(have), w(want);
      if (m.fold) {
        h = ascii::ToLower(h);
        w = ascii::ToLower(w);
      }
      return m.partial ? h.find(w) != std::string::npos : h == w;
    };
    auto expect = [&](std::string_view want) {
      std::set<int> out;
      for (auto* p : live()) {
        if (matches(p->name, want)) out.insert(p->index);
      }
      return out;
    };
    bool bad = false;
    std::string seen;
    // The name as given, and in capitals: only the i modes find it so.
    for (const std::string& want : {text, other}) {
      query q;
      q.name = want;
      q.match = std::string(m.match);
      const page p = list(q);
      if (stopped()) return;
      const std::string said = judge(
          p, expect(want),
          [&](const PinStatus& ps) {
            const std::string& n = ps.GetPin().GetName();
            // A name beyond ASCII is not judged: its letter case is the
            // service's to fold.
            if (m.fold && std::any_of(n.begin(), n.end(), [](char c) {
                  return static_cast<unsigned char>(c) >= 0x80;
                })) {
              return true;
            }
            return matches(n, want);
          },
          q.limit, bad);
      seen.append(seen.empty() ? "" : "; ").append(Sprintf("%s: %s", Quote(want), said));
    }
    if (bad) {
      emit(name, verdict::fail, seen,
           Sprintf("listings fail loudly on a pin outside the name filter; ls --match %s "
                   "lists what the service sends",
                   m.match));
    } else {
      emit(name, verdict::pass, seen);
    }
  }
}

void doctor::checkStatusFilter() {
  auto l = live();
  if (l.empty()) return;
  const bool settled = std::all_of(l.begin(), l.end(), [](const ourPin* p) {
    return p->status == "pinned" || p->status == "failed";
  });
  if (!settled) {
    emit("filter-status", verdict::warn, "not checked: the pins did not all end pinned",
         "fails a listing loudly on a pin outside the status filter");
    return;
  }
  bool bad = false;
  // Statuses none of the pins has, or only the failed ones.
  query q;
  q.status = std::vector<std::string>{"queued", "pinning", "failed"};
  std::set<int> failed;
  for (auto* p : l) {
    if (p->status == "failed") failed.insert(p->index);
  }
  const page p = list(q);
  const std::string said = judge(
      p, failed, [](const PinStatus& ps) { return ps.GetStatus().Text() != "pinned"; }, q.limit,
      bad);
  // No status asked: the API's default is pinned.
  query d;
  d.cids = cidsOf(batchA());
  d.status.reset();
  std::set<int> pinned;
  for (auto* o : batchA()) {
    if (o->status == "pinned") pinned.insert(o->index);
  }
  const page dp = list(d);
  if (stopped()) return;
  const std::string said_default = judge(
      dp, pinned, [](const PinStatus& ps) { return ps.GetStatus().Text() == "pinned"; }, d.limit,
      bad);
  const std::string seen =
      Sprintf("status queued,pinning,failed: %s; no status (pinned): %s", said, said_default);
  if (bad) {
    emit("filter-status", verdict::fail, seen,
         "fails a listing loudly on a pin outside the status filter (\"ignores the status "
         "filter: it listed a pinned pin when queued was asked\")");
  } else {
    emit("filter-status", verdict::pass, seen);
  }
}

void doctor::checkTimeFilters() {
  auto a = batchA();
  if (a.size() < 3) return;
  std::vector<Time> times;
  for (auto* p : a) times.push_back(p->created);
  std::sort(times.begin(), times.end());
  const Time pivot = times[times.size() / 2];
  bool bad = false;
  std::string seen;
  for (bool after : {true, false}) {
    query q;
    q.cids = cidsOf(a);
    (after ? q.after : q.before) = pivot;
    std::set<int> expected;
    for (auto* p : a) {
      if (after ? p->created > pivot : p->created < pivot) expected.insert(p->index);
    }
    const page p = list(q);
    if (stopped()) return;
    const std::string said = judge(
        p, expected,
        [&](const PinStatus& ps) {
          return after ? ps.GetCreated() > pivot : ps.GetCreated() < pivot;
        },
        q.limit, bad);
    seen.append(seen.empty() ? "" : "; ")
        .append(Sprintf("%s %s: %s", after ? "after" : "before", pivot.FormatRFC3339Nano(), said));
  }
  if (bad) {
    emit("filter-time", verdict::fail, seen,
         "asks for one page of 1000 and filters it itself where it notices an ignored time "
         "filter; fails the listing loudly otherwise");
  } else {
    emit("filter-time", verdict::pass, seen);
  }
}

void doctor::checkMetaFilter() {
  auto l = live();
  if (l.size() < 2) return;
  if (!meta_kept_) {
    emit("filter-meta", verdict::warn, "not checked: the service does not keep meta as given",
         "finds nothing with a meta filter at such a service");
    return;
  }
  query q;
  q.meta = openapi::StringMap{{std::string(kMetaRun), run_}, {std::string(kMetaHalf), "even"}};
  std::set<int> expected;
  for (auto* p : l) {
    if (p->index % 2 == 0) expected.insert(p->index);
  }
  const page p = list(q);
  if (stopped()) return;
  bool bad = false;
  const std::string said = judge(
      p, expected,
      [&](const PinStatus& ps) {
        const auto& meta = ps.GetPin().GetMeta();
        if (!meta) return false;
        for (const auto& [k, v] : *q.meta) {
          auto it = meta->find(k);
          if (it == meta->end() || it->second != v) return false;
        }
        return true;
      },
      q.limit, bad);
  const std::string seen = Sprintf("meta %s=%s, %s=even: %s", kMetaRun, run_, kMetaHalf, said);
  if (bad) {
    emit("filter-meta", verdict::fail, seen,
         "fails a listing loudly on a pin outside the meta filter");
  } else {
    emit("filter-meta", verdict::pass, seen);
  }
}

void doctor::checkOrderAndTies() {
  auto a = batchA();
  if (a.size() < 2 || batch_pages_.empty() || batch_pages_[0].err) return;
  const page& whole = batch_pages_[0];
  std::vector<std::pair<Time, int>> listed;  // created, index
  for (const auto& ps : whole.results) {
    if (auto index = indexOf(ps)) listed.emplace_back(ps.GetCreated(), *index);
  }
  if (listed.size() < 2) return;
  bool down = true, up = true, distinct = false;
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].first > listed[i - 1].first) down = false;
    if (listed[i].first < listed[i - 1].first) up = false;
    if (listed[i].first != listed[i - 1].first) distinct = true;
  }
  // Where every time is the same, the order of adding is all there is.
  bool added_down = true, added_up = true;
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].second > listed[i - 1].second) added_down = false;
    if (listed[i].second < listed[i - 1].second) added_up = false;
  }
  const std::string n = plural(listed.size(), "pin", "pins");
  if (distinct && down) {
    emit("order", verdict::pass, Sprintf("%s newest first", n));
  } else if (distinct && up) {
    emit("order", verdict::fail, Sprintf("%s oldest first", n),
         "pages the other way (with after) once a listing notices");
  } else if (distinct) {
    emit("order", verdict::fail, Sprintf("%s in no order of their created times", n),
         "walks the time by windows once a listing notices");
  } else if (added_down) {
    emit("order", verdict::pass, Sprintf("%s sharing one created time, the last added first", n));
  } else {
    emit("order", verdict::warn,
         Sprintf("%s sharing one created time, %s", n,
                 added_up ? "the first added first" : "in no order of adding"),
         "gets past pins that share a time with a larger page");
  }

  // Ties across a page boundary: a page that ends inside a run of pins
  // sharing one created time leaves the rest of the run to a next page that
  // "before" that time cannot reach.
  std::size_t tie = listed.size();
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
    if (listed[i].first == listed[i + 1].first) {
      tie = i;
      break;
    }
  }
  if (tie == listed.size()) {
    emit("ties", verdict::pass,
         Sprintf("no two of %s share a created time: no page boundary can fall in a tie", n));
    return;
  }
  const Time t = listed[tie].first;
  const auto sharing = static_cast<std::size_t>(
      std::count_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == t; }));
  query q;
  q.cids = cidsOf(a);
  q.limit = static_cast<std::int32_t>(tie + 1);
  const page first = list(q);
  query next;
  next.cids = cidsOf(a);
  next.before = t;
  const page rest = list(next);
  if (stopped()) return;
  if (first.err || rest.err) {
    emit("ties", verdict::warn,
         Sprintf("%d pins share %s; the pages across it: %s, %s", sharing, t.FormatRFC3339Nano(),
                 pageOutcome(first), pageOutcome(rest)),
         "gets past pins that share a time with a larger page");
    return;
  }
  const auto reached = static_cast<std::size_t>(
      std::count_if(rest.results.begin(), rest.results.end(),
                    [&](const PinStatus& ps) { return ps.GetCreated() == t; }));
  bool same_start = first.results.size() == tie + 1;
  for (std::size_t i = 0; same_start && i <= tie; ++i) {
    same_start = indexOf(first.results[i]) == listed[i].second;
  }
  emit("ties", verdict::warn,
       Sprintf("%d pins share the created time %s; a page of %d ended inside them, and the "
               "next page (before that time) reached %d of the %d others%s",
               sharing, t.FormatRFC3339Nano(), tie + 1, reached, sharing - 1,
               same_start ? "" : "; pins sharing a time came in another order the second time"),
       "gets past a tie with a larger page, so that no pin is skipped");
}

void doctor::checkPrecision() {
  std::vector<std::int32_t> fractions;
  for (const auto& p : pins_) {
    if (!p.created.IsZero()) fractions.push_back(p.created.Nanosecond());
  }
  if (fractions.size() < 3) return;
  auto all = [&](std::int32_t unit) {
    return std::all_of(fractions.begin(), fractions.end(),
                       [unit](std::int32_t f) { return f % unit == 0; });
  };
  const std::string n = plural(fractions.size(), "created time", "created times");
  if (all(1'000'000'000)) {
    emit("precision", verdict::warn, n + " in whole seconds",
         "handles ties across pages (created in whole seconds): a page that ends in a tie "
         "is followed by a larger one");
  } else if (all(1'000'000)) {
    emit("precision", verdict::pass, n + " in milliseconds");
  } else if (all(1'000)) {
    emit("precision", verdict::pass, n + " in microseconds");
  } else {
    emit("precision", verdict::pass, n + " in nanoseconds");
  }
}

// --- replace, delete ---

void doctor::checkReplace() {
  ourPin* p = byIndex(1);
  if (p == nullptr) return;
  const int index = kCids;  // the CID kept for it
  const cid::Cid c = doctorCid(run_, index);
  openapi::Pin pin(cidText(c));
  pin.SetName(p->name);
  pin.SetMeta(pinMeta(run_, 1));
  const std::string old = p->requestid;
  auto r = send(kind::once,
                [&] { return api_->PinsApi->PinsRequestidPost(ctx_, old).Pin(pin).Execute(); });
  if (r.error) {
    emit("replace", verdict::fail, "refused: " + outcome(r),
         "fails replace, saying what the service answered");
    return;
  }
  const std::string fresh = r.value.GetRequestid();
  if (!fresh.empty() && fresh != old) updateState(fresh);
  auto was =
      send(kind::idempotent, [&] { return api_->PinsApi->PinsRequestidGet(ctx_, old).Execute(); });
  if (stopped()) return;
  const bool old_gone = was.response && was.response->StatusCode == 404;
  if (fresh.empty()) {
    emit("replace", verdict::fail, "the answer has no request id", "fails replace");
  } else if (fresh == old) {
    emit("replace", verdict::fail, "the new request kept the old request id",
         "prints the request id the service gave");
  } else if (!old_gone) {
    emit("replace", verdict::fail,
         Sprintf("a new request id, but the old one is still there: %s", outcome(was)),
         "leaves the old request to the service (varnolt rm removes it)");
  } else if (doctorIndex(run_, r.value.GetPin().GetCid(), kCids) != index) {
    emit("replace", verdict::fail, "the answer is for another CID",
         "fails replace (\"the service answered for another CID\")");
  } else {
    emit("replace", verdict::pass,
         Sprintf("answered %s with a new request id; the old one gone (%s)",
                 std::to_string(r.response->StatusCode), outcome(was)));
  }
  if (fresh.empty() || fresh == old) return;
  if (old_gone) {
    p->requestid = fresh;
    p->index = index;
    p->cid = c;
    p->cid_text = cidText(c);
  } else {
    // Both stand: each is removed at the end.
    ourPin extra = *p;
    extra.requestid = fresh;
    extra.index = index;
    extra.cid = c;
    extra.cid_text = cidText(c);
    pins_.push_back(std::move(extra));
  }
}

void doctor::checkDelete() {
  auto l = live();
  if (l.empty()) return;
  ourPin* p = l.back();
  auto r = send(kind::idempotent,
                [&] { return api_->PinsApi->PinsRequestidDelete(ctx_, p->requestid).Execute(); });
  if (r.error) {
    emit("delete", verdict::fail, "refused: " + outcome(r),
         "fails rm, saying what the service answered");
    return;
  }
  auto after = send(kind::idempotent,
                    [&] { return api_->PinsApi->PinsRequestidGet(ctx_, p->requestid).Execute(); });
  if (stopped()) return;
  if (after.response && after.response->StatusCode == 404) {
    p->gone = true;
    emit("delete", verdict::pass,
         Sprintf("answered %d; the request gone after (%s)", r.response->StatusCode,
                 outcome(after)));
  } else {
    emit("delete", verdict::fail,
         Sprintf("answered %d, but the request is still there: %s", r.response->StatusCode,
                 outcome(after)),
         "says removed on the service's word");
  }
}

// --- errors ---

void doctor::checkErrors() {
  std::vector<std::string> seen;
  bool bad = false, unseen = false;
  auto judgeError = [&](std::string_view what, int want, const auto& r) {
    const int code = r.response ? r.response->StatusCode : 0;
    if (code != want) {
      unseen = true;
      seen.push_back(Sprintf("%s: %s, not %d", what, outcome(r), want));
      return;
    }
    const auto f = r.error ? FailureOf(*r.error) : std::nullopt;
    if (!f || f->Reason.empty()) {
      bad = true;
      std::string body = r.response->Body.substr(0, 60);
      seen.push_back(
          Sprintf("%s: %d with a body not of the API's shape: %s", what, code, Quote(body)));
      return;
    }
    seen.push_back(Sprintf("%s: %d, reason %s%s", what, code, Quote(f->Reason),
                           f->HasDetails ? ", details " + Quote(f->Details.substr(0, 60))
                                         : std::string(", no details")));
  };
  query q;
  q.limit = 0;
  q.status.reset();
  auto bad_request = send(kind::idempotent, [&] { return listRequest(q, *api_).Execute(); });
  judgeError("limit=0", 400, bad_request);
  const std::string nowhere = "varnolt-doctor-" + run_ + "-no-such-request";
  auto not_found = send(kind::idempotent,
                        [&] { return api_->PinsApi->PinsRequestidGet(ctx_, nowhere).Execute(); });
  if (stopped()) return;
  judgeError("an unknown request id", 404, not_found);
  std::string text;
  for (std::size_t i = 0; i < seen.size(); ++i) text.append(i == 0 ? "" : "; ").append(seen[i]);
  if (bad) {
    emit("errors", verdict::fail, text,
         "says only the HTTP status (\"remote pinning service returned http error 400\")");
  } else if (unseen) {
    emit("errors", verdict::warn, text, "says what the service answered");
  } else {
    emit("errors", verdict::pass, text);
  }
}

// --- cleaning up ---

void doctor::cleanUp() {
  cleaning_ = true;
  std::size_t removed = 0;
  std::vector<std::string> left;
  std::set<std::string> done;
  for (const auto& p : pins_) {
    if (p.gone) done.insert(p.requestid);
  }
  for (auto* p : live()) {
    std::string why;
    if (removeRequest(p->requestid, &why)) {
      p->gone = true;
      done.insert(p->requestid);
      ++removed;
    } else {
      left.push_back(Sprintf("%s (%s)", p->requestid, why));
    }
  }
  // Whatever else holds one of the run's CIDs: a request an answer never
  // named (an add whose answer was lost), a replace that kept the old one.
  std::vector<std::string> remaining;
  for (int at = 1; at <= kCids && left.empty(); at += 10) {
    query q;
    for (int i = at; i < at + 10 && i <= kCids; ++i) q.cids.push_back(cidText(doctorCid(run_, i)));
    const page p = list(q);
    if (p.err) {
      left.push_back("the listing to check: " + pageOutcome(p));
      break;
    }
    for (const auto& ps : p.results) {
      if (!indexOf(ps) || !done.insert(ps.GetRequestid()).second) continue;
      std::string why;
      if (removeRequest(ps.GetRequestid(), &why)) {
        ++removed;
      } else {
        remaining.push_back(Sprintf("%s (%s)", ps.GetRequestid(), why));
      }
    }
  }
  left.insert(left.end(), remaining.begin(), remaining.end());
  if (left.empty()) {
    state_.Remove();
    emit("cleanup", verdict::pass,
         Sprintf("removed its %s; none of its CIDs is pinned any more",
                 plural(removed, "pin request", "pin requests")));
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < left.size(); ++i) text.append(i == 0 ? "" : ", ").append(left[i]);
  emit("cleanup", verdict::fail,
       Sprintf("could not remove %s: %s; the state file %s keeps them for the next run",
               plural(left.size(), "pin request", "pin requests"), text, state_.Path().string()),
       "removes them in the next varnolt doctor, from its state file");
  state_.Close();
}

// --- rate limits and the connection ---

void doctor::checkRateLimit() {
  if (!first_refusal_ && !stopped()) {
    // As fast as it takes them, one after the other, until the first 429
    // or the bound on requests or time.
    const auto until = Clock::now() + kProbeTime;
    query q;
    q.limit = 1;
    q.status.reset();
    while (!first_refusal_ && Clock::now() < until && !stopped() && sent_ < kMaxRequests) {
      auto r = send(kind::probe, [&] { return listRequest(q, *probe_).Execute(); });
      if (!r.response) break;
    }
  }
  std::string fields;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, text] : fields_) fields.append(fields.empty() ? "" : ", ").append(text);
  }
  const std::string with_fields =
      fields.empty() ? "; no rate-limit fields" : "; fields seen: " + fields;
  if (!first_refusal_) {
    const double secs = secondsOf(Clock::now() - first_sent_);
    emit("rate-limit", verdict::pass,
         Sprintf("no 429 in %d requests over %.1f s (%.0f a second)%s", sent_, secs,
                 secs > 0 ? sent_ / secs : 0.0, with_fields));
    return;
  }
  const refusal& r = *first_refusal_;
  const double secs = secondsOf(r.after);
  std::string seen = Sprintf("the first 429 after %d requests in %.2f s (%.0f a second)", r.before,
                             secs, secs > 0 ? r.before / secs : 0.0);
  if (!r.reason.empty()) seen += ", reason " + Quote(r.reason);
  seen += r.retry_after.empty() ? ", no Retry-After" : ", Retry-After: " + r.retry_after;
  if (r.taken_after >= 2 && r.last_taken > r.at) {
    const double span = secondsOf(r.last_taken - r.at);
    seen += Sprintf("; then %d taken in %.1f s (%.1f a second)", r.taken_after, span,
                    r.taken_after / span);
  }
  if (waited_ > Clock::duration::zero()) seen += Sprintf("; waited %s in all", took(waited_));
  emit("rate-limit", verdict::warn, seen + with_fields,
       r.retry_after.empty()
           ? "backs off from 200 ms, doubling, before it tries a request refused with 429 "
             "again (--retries)"
           : "waits what Retry-After asks before it tries a request refused with 429 again "
             "(--retries)");
}

void doctor::checkConnection() {
  std::vector<std::chrono::microseconds> took_copy;
  std::string protos;
  {
    std::lock_guard lock(mu_);
    took_copy = took_;
    for (const auto& p : protos_) protos.append(protos.empty() ? "" : ", ").append(p);
  }
  auto u = ParseURL(url_);
  const bool tls = u && u->Scheme == "https";
  std::string seen = protos.empty() ? "no answer" : protos;
  seen += tls ? " over TLS (its version is not shown by the transport)" : " over plain http";
  if (retried_ > 0)
    seen += Sprintf("; %s again after no answer or a 5xx",
                    plural(retried_, "request sent", "requests sent"));
  if (!tls && !isLoopback(url_)) {
    emit("connection", verdict::warn, seen + ": the key goes in the clear",
         "sends the key as told: give the service's https URL");
  } else {
    emit("connection", verdict::pass, seen);
  }
  if (took_copy.empty()) return;
  std::sort(took_copy.begin(), took_copy.end());
  auto at = [&](double q) {
    const auto i =
        static_cast<std::size_t>(std::ceil(q * static_cast<double>(took_copy.size())) - 1);
    return took_copy[std::min(i, took_copy.size() - 1)];
  };
  auto ms = [](std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; };
  emit("latency", verdict::pass,
       Sprintf("p50 %.1f ms, p90 %.1f ms, max %.1f ms over %d exchanges", ms(at(0.5)), ms(at(0.9)),
               ms(took_copy.back()), took_copy.size()));
}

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

  std::size_t pass = 0, warn = 0, fail = 0;
  for (const auto& c : checks_) {
    (c.result == verdict::pass ? pass : c.result == verdict::warn ? warn : fail) += 1;
  }
  if (!g_.json) {
    Out(Sprintf("%s: %d pass, %d warn, %d fail; %d requests in %s%s", RedactURL(url_), pass, warn,
                fail, sent_, took(Clock::now() - begin),
                interrupted() ? " (stopped by Ctrl-C)"
                : out_of_time ? " (the time ran out)"
                              : ""));
  }
  if (interrupted()) return kExitInterrupted;
  int status = fail > 0 ? kExitFailed : kExitOK;
  if (out_of_time) status = Combine(status, kExitTimeout);
  return status;
}

}  // namespace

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
    doctor d(g, *service, interrupt.ctx());
    status = d.Run(interrupt);
  }
  sigaction(SIGPIPE, &before, nullptr);
  return status;
}

}  // namespace varnolt::cli
