// varnolt-sim: a local, in-memory pinning service for development, tests,
// benchmarks and the demonstration.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "sim/server.hpp"
#include "sim/service.hpp"
#include "varnolt/base/format.hpp"

namespace {

using varnolt::Sprintf;
using varnolt::sim::Server;
using varnolt::sim::ServerOptions;
using varnolt::sim::Service;
using varnolt::sim::ServiceOptions;

// A multiaddress of a peer on this machine, as a service would give as the
// place to connect to for the content.
constexpr char kDefaultDelegate[] =
    "/ip4/127.0.0.1/tcp/4001/p2p/QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK";
// Seven days, 604,800,000 ms. The bound also keeps the later conversion to nanoseconds,
// 604,800,000,000,000 at most, far inside 64 bits.
constexpr std::int64_t kMaxDelayMs = 7LL * 24 * 3600 * 1000;

// Ends the process with status 2 and never returns, so callers go on to use the checked value
// without an else branch. It also reports failures that come after parsing, such as a service that
// cannot be built or an address that cannot be served.
[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "varnolt-sim: %s\n", message.c_str());
  std::exit(2);
}

// Reads a whole decimal number or ends in Usage. from_chars stops at the first character that is
// no digit, so comparing `end` with the end of the text is what refuses "200ms"; a negative number
// parses and is then refused by the range check.
std::int64_t ParseMs(std::string_view text, const char* option) {
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0 ||
      v > kMaxDelayMs) {
    Usage(
        Sprintf("%s: %q is not a number of milliseconds from 0 to %d", option, text, kMaxDelayMs));
  }
  return v;
}

// RATE[,BURST]: RATE requests a second, a positive number (0.1 is six a
// minute); BURST at once, by default RATE rounded up.
varnolt::sim::RateLimitOptions ParseRateLimit(const std::string& text) {
  // Does not return, because Usage exits; the code after each call relies on that and uses the
  // parsed numbers as valid.
  auto bad = [&] {
    Usage(Sprintf(
        "--rate-limit: %q is not RATE[,BURST] (requests a second, above 0 and at most 1000000; "
        "a whole number at once, 1 to 1000000)",
        text));
  };
  const std::size_t comma = text.find(',');
  // Without a comma `comma` is npos, and substr then takes the whole text as the rate.
  const std::string_view rate_text = std::string_view(text).substr(0, comma);
  double rate = 0;
  auto [rate_end, rate_ec] =
      std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), rate);
  // from_chars also reads "nan" and "inf". Written as !(rate > 0) the test refuses NaN, which rate
  // <= 0 would let through; infinity fails the upper bound.
  if (rate_text.empty() || rate_ec != std::errc() ||
      rate_end != rate_text.data() + rate_text.size() || !(rate > 0) || rate > 1e6) {
    bad();
  }
  // The default burst: a rate of 2.5 gives 3, and 0.1 gives 1, so a slow rate still has room for
  // one whole request.
  double burst = std::max(1.0, std::ceil(rate));
  // A comma promises a burst, so "5," is refused for its empty second part and does not fall back
  // to the default.
  if (comma != std::string::npos) {
    const std::string_view burst_text = std::string_view(text).substr(comma + 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(burst_text.data(), burst_text.data() + burst_text.size(), n);
    if (burst_text.empty() || ec != std::errc() || end != burst_text.data() + burst_text.size() ||
        n < 1 || n > 1'000'000) {
      bad();
    }
    burst = static_cast<double>(n);
  }
  return {.rate = rate, .burst = burst};
}

// A checked --listen value. The host has lost any square brackets, and the port is 0 to 65535,
// where 0 means that the real one is known only after the server listens.
struct Listen {
  std::string host;
  int port;
};

Listen ParseListen(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the host then becomes "::1".
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) Usage(Sprintf("--listen: %q is not HOST:PORT", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The host is tested after its brackets are gone, so "[]:80" is refused just like ":80".
  if (host.empty() || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    Usage(Sprintf("--listen: %q is not HOST:PORT (port 0 picks a free one)", text));
  }
  return {host, port};
}

// Looks at the text alone and resolves nothing, so another spelling of a loopback address, such as
// "0:0:0:0:0:0:0:1", counts as not loopback. The answer decides only whether main prints a
// warning.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Written beside the target and renamed, so a reader never sees half a port.
void WritePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the file before the rename. A failed open or write leaves the stream
    // in a failed state, so the one test after flush covers opening, writing and flushing.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) Usage(Sprintf("--port-file: cannot write %q", tmp));
  }
  std::error_code ec;
  // The temporary name lies in the same directory, which keeps the rename within one filesystem;
  // there it replaces an older port file in one step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) Usage(Sprintf("--port-file: cannot write %q: %s", path, ec.message()));
}

// The command line's values as given, before they are checked.
struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string port_file;
  std::string token;
  bool no_auth = false;
  // Kept as text because it may hold one number or two; ServiceOptionsOf splits and checks it.
  std::string pin_delay = "200";
  std::vector<std::string> delegates;
  std::vector<std::string> fail_cids;
  // Zero can only mean that --quota was not given, as the option's own check refuses it. The same
  // holds for page_cap below.
  std::size_t quota = 0;
  std::string precision = "ns";
  std::int64_t latency_ms = 0;
  double fail_rate = 0;
  std::uint64_t seed = 0;
  std::string rate_limit;
  bool count_page = false;
  std::vector<std::string> ignored_filters;
  std::size_t page_cap = 0;
  std::string order = "newest";
  bool drop_names = false;
  bool drop_meta = false;
  std::string rate_limit_headers = "none";
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1, and
  // 64 processors into 16.
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  // This default and the two timeouts are read from ServerOptions, so a change there reaches the
  // command line and its help as well.
  std::size_t max_connections = ServerOptions{}.max_connections;
  std::int64_t head_timeout_ms = ServerOptions{}.head_timeout.count();
  std::int64_t idle_timeout_ms = ServerOptions{}.idle_timeout.count();
  std::size_t preload = 0;
  // The options whose presence matters, once added.
  CLI::Option* rate_limit_opt = nullptr;
  CLI::Option* rate_limit_headers_opt = nullptr;
  // Needed because the value cannot tell "--seed 0" from no seed at all. The app owns the options,
  // so these pointers hold only as long as it lives.
  CLI::Option* seed_opt = nullptr;
};

// Where to serve, and who may ask.
void AddAccessFlags(CLI::App& app, Flags& f) {
  app.add_option("--listen", f.listen,
                 "Address to serve on, HOST:PORT ([::1]:PORT for IPv6); port 0 picks a free "
                 "port")
      ->default_str("127.0.0.1:0")
      ->type_name("HOST:PORT");
  app.add_option("--port-file", f.port_file,
                 "Write the port to this file once the service accepts connections")
      ->type_name("PATH");
  // CLI11 reads the environment variable only when the option is missing from the command line, so
  // --token wins over it.
  app.add_option("--token", f.token,
                 "Bearer token every request must carry (Authorization: Bearer <token>); "
                 "prefer the environment variable, the command line is visible to other users")
      ->envname("VARNOLT_SIM_TOKEN")
      ->type_name("TOKEN");
  app.add_flag("--no-auth", f.no_auth, "Accept requests without a token");
}

// What becomes of a pin.
void AddPinFlags(CLI::App& app, Flags& f) {
  app.add_option("--pin-delay", f.pin_delay,
                 "Milliseconds a new pin stays \"queued\", then \"pinning\", before it is "
                 "\"pinned\"; MS for both steps or QUEUED_MS,PINNING_MS")
      ->default_str("200")
      ->type_name("MS[,MS]");
  app.add_option("--delegate", f.delegates,
                 "Multiaddress listed as delegate of every pin (repeatable; default " +
                     std::string(kDefaultDelegate) + ")")
      ->type_name("MADDR");
  app.add_option("--fail-cid", f.fail_cids,
                 "Pins of this CID end \"failed\" instead of \"pinned\" (repeatable)")
      ->type_name("CID");
  // The blank description, here and on the checks below, keeps CLI11 from adding the check's own
  // wording to the help; the check itself still applies.
  app.add_option("--quota", f.quota,
                 "At most N pins at once; further adds are answered 409 INSUFFICIENT_FUNDS")
      ->check(CLI::PositiveNumber.description(""))
      ->type_name("N");
  app.add_option("--time-precision", f.precision,
                 "Precision of the creation times kept and reported: ns, ms or s")
      ->check(CLI::IsMember({"ns", "ms", "s"}).description(""))
      ->default_str("ns")
      ->type_name("ns|ms|s");
}

// How the service falls short of a perfect one, as real ones do: slow,
// limited, failing, or bending the listing rules.
void AddFaultFlags(CLI::App& app, Flags& f) {
  app.add_option("--latency", f.latency_ms, "Delay every answer by MS milliseconds (0 to 60000)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{60000}).description(""))
      ->type_name("MS");
  f.rate_limit_opt =
      app.add_option("--rate-limit", f.rate_limit,
                     "Token bucket per key (one bucket with --no-auth): BURST requests at once "
                     "(default RATE rounded up), then RATE a second; a request over it is "
                     "answered 429 TOO_MANY_REQUESTS with Retry-After and does not take effect")
          ->type_name("RATE[,BURST]");
  f.rate_limit_headers_opt =
      app.add_option("--rate-limit-headers", f.rate_limit_headers,
                     "Header fields of --rate-limit on every answer to a counted request: ietf "
                     "(RateLimit-Policy, RateLimit), x (X-RateLimit-Limit, -Remaining, -Reset, "
                     "the reset in seconds from now), both, or none (the default; Retry-After "
                     "on a 429 only)")
          ->check(CLI::IsMember({"none", "ietf", "x", "both"}).description(""))
          ->type_name("ietf|x|both");
  app.add_option("--fail-rate", f.fail_rate,
                 "Fraction P (0 to 1) of requests answered 500 INTERNAL_SERVER_ERROR, "
                 "before they take effect")
      ->check(CLI::Range(0.0, 1.0).description(""))
      ->type_name("P");
  f.seed_opt = app.add_option("--seed", f.seed,
                              "Seed of the --fail-rate draws and of --order random, for "
                              "repeatable runs (default: random)")
                   ->type_name("N");
  // Ways real services bend the listing rules, for clients that must notice.
  app.add_flag("--count-page", f.count_page,
               "A listing's count is the length of its page, not the number of matches");
  // The accepted names come from the service's own list, so a filter added there is accepted here
  // at once. The help text below spells the names out by hand and has to be kept in step.
  std::vector<std::string> filter_names(std::begin(varnolt::sim::kListFilters),
                                        std::end(varnolt::sim::kListFilters));
  // With the delimiter, "status,cid" becomes two entries, each checked against the names.
  app.add_option("--ignore-filter", f.ignored_filters,
                 "Listings ignore this parameter, as if it had not been sent: status, cid, "
                 "name, match, before, after or meta (repeatable, or comma separated)")
      ->check(CLI::IsMember(filter_names).description(""))
      ->delimiter(',')
      ->type_name("NAME");
  app.add_option("--page-cap", f.page_cap,
                 "Listing pages hold at most N pins (1 to 1000) whatever limit asks")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}).description(""))
      ->type_name("N");
  app.add_option("--order", f.order,
                 "Listing order: newest first (the API's), oldest (the oldest matches, oldest "
                 "first), or random (any matches in any order, drawn anew each time)")
      ->check(CLI::IsMember({"newest", "oldest", "random"}).description(""))
      ->default_str("newest")
      ->type_name("newest|oldest|random");
  app.add_flag("--drop-names", f.drop_names,
               "Keep no pin names: answers and listings show none, and a name filter matches "
               "nothing");
  app.add_flag("--drop-meta", f.drop_meta,
               "Keep no pin meta: answers and listings show none, and a meta filter matches "
               "nothing");
}

// How connections are served and held off.
void AddServingFlags(CLI::App& app, Flags& f) {
  app.add_option("--threads", f.threads,
                 "Threads serving the connections, each thread any number of them, 1 to 1024 "
                 "(default: one per processor, at most 16)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}).description(""))
      ->type_name("N");
  app.add_option("--max-connections", f.max_connections,
                 "Connections open at once, 1 to 1000000; one more closes the connection idle "
                 "longest, or is answered 503 and closed when none is idle")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}).description(""))
      ->default_str(std::to_string(f.max_connections))
      ->type_name("N");
  app.add_option("--idle-timeout", f.idle_timeout_ms,
                 "Milliseconds (1 to 3600000) a connection may wait for its next request; one "
                 "that turns idle with three quarters of --max-connections open gets a tenth of "
                 "it, and at the limit a new connection closes the one idle longest")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{3'600'000}).description(""))
      ->default_str(std::to_string(f.idle_timeout_ms))
      ->type_name("MS");
  app.add_option(
         "--head-timeout", f.head_timeout_ms,
         "Milliseconds (1 to 3600000) a request's line and headers may take from their first "
         "byte; "
         "a slower one is answered 408 and its connection closed")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{3'600'000}).description(""))
      ->default_str(std::to_string(f.head_timeout_ms))
      ->type_name("MS");
  // For measuring: a store that already holds N pinned pins.
  app.add_option("--preload", f.preload, "")->group("");
}

// The service the flags describe; a value that does not check is a usage
// error.
ServiceOptions ServiceOptionsOf(Flags& f) {
  // Makes the checks that CLI11 cannot, and stops at the first bad value. The flags are taken by
  // non-const reference because the default delegate is filled in on the way.
  ServiceOptions options;
  // With --no-auth a token is passed over even when the environment sets one, and options.token
  // keeps its default.
  if (!f.no_auth) {
    if (f.token.empty()) {
      Usage(
          "a token is required: --token or VARNOLT_SIM_TOKEN (or --no-auth to accept any "
          "request)");
    }
    options.token = f.token;
  }
  std::size_t comma = f.pin_delay.find(',');
  // "200" gives 200 ms to both steps, while "50,300" gives 50 ms queued and 300 ms pinning.
  // Without a comma substr again takes the whole text.
  std::int64_t queued_ms = ParseMs(std::string_view(f.pin_delay).substr(0, comma), "--pin-delay");
  std::int64_t pinning_ms =
      comma == std::string::npos
          ? queued_ms
          : ParseMs(std::string_view(f.pin_delay).substr(comma + 1), "--pin-delay");
  options.store.queued_ns = queued_ms * 1'000'000;
  options.store.pinning_ns = pinning_ms * 1'000'000;
  // The length of one unit in nanoseconds. The last branch can only be "ns", since the option
  // admits just the three names.
  options.store.precision_ns = f.precision == "s"    ? 1'000'000'000
                               : f.precision == "ms" ? 1'000'000
                                                     : 1;
  options.store.quota = f.quota;
  // Added only when no delegate was given, so a user's list replaces the default and does not join
  // it. The default then passes through the same check as the others.
  if (f.delegates.empty()) f.delegates.emplace_back(kDefaultDelegate);
  for (const std::string& d : f.delegates) {
    // Only the verdict is used; the delegate is handed on exactly as typed.
    if (auto ok = varnolt::sim::CheckMultiaddr(d); !ok) {
      Usage(Sprintf("--delegate: %q is not a multiaddress: %s", d, ok.error().Text()));
    }
  }
  options.delegates = f.delegates;
  // Not checked here, unlike the delegates. Whatever Service::New refuses is reported by main as a
  // usage error.
  options.fail_cids = f.fail_cids;
  options.fail_rate = f.fail_rate;
  // Goes by presence, not value, so even "--rate-limit-headers none" is refused without
  // --rate-limit.
  if (f.rate_limit_headers_opt->count() > 0 && f.rate_limit_opt->count() == 0) {
    Usage("--rate-limit-headers: needs --rate-limit");
  }
  // ParseRateLimit runs only for a given option, because it would refuse the empty default text.
  if (f.rate_limit_opt->count() > 0) {
    options.rate_limit = ParseRateLimit(f.rate_limit);
    using varnolt::sim::RateHeaders;
    // Set after the assignment above, which replaces the whole struct and would otherwise wipe out
    // the header choice.
    options.rate_limit.headers = f.rate_limit_headers == "ietf"   ? RateHeaders::kIetf
                                 : f.rate_limit_headers == "x"    ? RateHeaders::kX
                                 : f.rate_limit_headers == "both" ? RateHeaders::kBoth
                                                                  : RateHeaders::kNone;
  }
  // A given seed is used as it is, 0 included; random_device is asked only when there is none.
  options.seed = f.seed_opt->count() > 0 ? f.seed : std::random_device{}();
  options.deviations.count_page = f.count_page;
  options.deviations.ignored_filters = f.ignored_filters;
  options.deviations.page_cap = f.page_cap;
  options.deviations.order = f.order == "oldest"   ? varnolt::sim::ListOrder::kOldest
                             : f.order == "random" ? varnolt::sim::ListOrder::kRandom
                                                   : varnolt::sim::ListOrder::kNewest;
  options.deviations.drop_names = f.drop_names;
  options.deviations.drop_meta = f.drop_meta;
  return options;
}

ServerOptions ServerOptionsOf(const Flags& f) {
  ServerOptions serving;
  serving.threads = f.threads;
  serving.max_connections = f.max_connections;
  serving.head_timeout = std::chrono::milliseconds(f.head_timeout_ms);
  serving.idle_timeout = std::chrono::milliseconds(f.idle_timeout_ms);
  // Integer division: 60000 ms gives 6000, but 5 ms would give 0, so the result is raised to at
  // least 1.
  serving.near_limit_idle_timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(1, f.idle_timeout_ms / 10));
  // main adds the same latency to the grace time it passes to Stop, so with --latency 2000
  // held-back answers get 2300 ms to finish.
  serving.latency = std::chrono::milliseconds(f.latency_ms);
  return serving;
}

}  // namespace

// Each connection takes a descriptor; the usual soft limit of 1024 would
// refuse connections well below --max-connections.
static void RaiseDescriptorLimit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without special rights. This is a best
  // effort: if either call fails, serving goes on with the limit as it was.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Parses and checks the flags, builds the service, then blocks signals, listens, starts, announces
// the port and sleeps until told to stop. Later steps depend on this order, as noted at each.
int main(int argc, char** argv) {
  CLI::App app{
      "varnolt-sim: a local, in-memory pinning service speaking the pinning service API\n"
      "(GET/POST /pins, GET/POST/DELETE /pins/{requestid}) on loopback."};
  app.get_formatter()->column_width(34);
  // The name and version are joined by the compiler, so VARNOLT_VERSION has to be defined as a
  // string literal.
  app.set_version_flag("--version", "varnolt-sim " VARNOLT_VERSION,
                       "Print the name and version, and exit");

  Flags f;
  AddAccessFlags(app, f);
  AddPinFlags(app, f);
  AddFaultFlags(app, f);
  AddServingFlags(app, f);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version end with 0; every bad flag or value is a usage
    // error, status 2, as for the program's own checks.
    return app.exit(e) == 0 ? 0 : 2;
  }

  ServiceOptions options = ServiceOptionsOf(f);
  Listen where = ParseListen(f.listen);

  auto service = Service::New(std::move(options));
  if (!service) Usage(service.error().Text());
  // Done before the server exists, so the first request already finds the preloaded pins.
  if (f.preload > 0) (*service)->Preload(f.preload);

  // Signals are taken by this thread with sigwait; the server's threads
  // inherit the blocked mask.
  sigset_t stop_signals;
  // Has to come before the server's threads start. A thread with these signals unblocked could
  // receive one, and its default action would end the process without the orderly stop below.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and kill the
  // process; ignored, it becomes an ordinary write error.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  const ServerOptions serving = ServerOptionsOf(f);
  // `service` is declared before `server`, so it is destroyed after it; keep that order, as the
  // server is handed the service by reference.
  auto server = Server::Listen(where.host, where.port, serving, **service);
  if (!server) Usage(server.error().Text());
  // Asked of the server, because where.port may be 0 and then does not name the port in use.
  int port = (*server)->port();
  (*server)->Start();
  if (!IsLoopback(where.host)) {
    std::fprintf(stderr, "varnolt-sim: warning: serving on %s, beyond this machine\n",
                 where.host.c_str());
  }
  // Stays after Start: a script that waits for this file expects to be able to connect as soon as
  // it appears.
  if (!f.port_file.empty()) WritePortFile(f.port_file, port);
  bool ipv6 = where.host.find(':') != std::string::npos;
  std::fprintf(stderr, "varnolt-sim: serving on http://%s%s%s:%d (%s)\n", ipv6 ? "[" : "",
               where.host.c_str(), ipv6 ? "]" : "", port,
               f.no_auth ? "no authentication" : "bearer token required");

  int sig = 0;
  // Blocks this thread until either signal comes; one that arrived since the mask was set is still
  // pending and is taken at once. Both lead to the same stop, so `sig` is not looked at.
  sigwait(&stop_signals, &sig);
  // Requests in flight get to finish; idle kept-alive connections are
  // closed at once, and there is nothing to save.
  (*server)->Stop(std::chrono::milliseconds(300 + f.latency_ms));
  return 0;
}
