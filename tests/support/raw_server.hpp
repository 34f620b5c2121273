// Loopback servers below HTTP, for services that misbehave the way no server
// library would let them:
//  - RawServer runs the test's script on each accepted connection, with the
//    socket in hand: it may write any bytes, stall, reset or close.
//  - HostileServer is a RawServer that reads each request (head and
//    Content-Length body) for the test's handler, whose Reply says what the
//    service does with it: answer with any status, headers and body, write
//    any bytes, close without answering, say nothing at all, or send a body
//    that never ends. One request per connection; every request is
//    recorded.
//  - FullListener is a port whose connections never complete, and
//    ClosedPort() one where nothing listens.
// Every socket is close-on-exec, so that a child process the test starts
// holds none of the server's connections open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varnolt::testing {

// Accepts connections on 127.0.0.1 and runs the script on each in a thread
// of its own. The script gets the socket and a flag that turns true when
// the server shuts down (for scripts that stall on purpose); the socket is
// closed when the script returns.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Connections() const { return connections_; }

  // Reads until the end of the request head (or the peer goes away).
  static std::string ReadHead(int fd, const std::atomic<bool>& stopping) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }
  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Makes the close at the end of the script a reset, not an orderly end.
  static void ResetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  static void Stall(const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Writes `bytes` again and again until the peer goes away, at most
  // `times` times.
  static void Flood(int fd, std::string_view bytes, int times, const std::atomic<bool>& stopping) {
    for (int i = 0; i < times && !stopping; ++i) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      workers_.emplace_back([this, fd] {
        script_(fd, stopping_);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // only the acceptor adds, before it is joined
};

// A loopback port whose queue of connections waiting to be accepted is
// full: the kernel drops further attempts, so a connect there never
// completes.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // The handshakes that fit complete in the background.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port on loopback where nothing listens (bound, then closed).
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// --- the proxy variables -------------------------------------------------------------

// Clears the proxy variables libcurl reads and sets the given ones, for an
// in-process test that sends through a loopback server posing as a proxy
// (to a host such as "varnolt-test.invalid", which the proxy never
// resolves, since loopback is never proxied). The old values come back at
// the end. The transport reads them when a client is made.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

// --- a service that reads requests and misbehaves on a script ------------------

struct HostileRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = header.find(lower_name);
    return it == header.end() ? std::string() : it->second;
  }
  std::string Path() const { return target.substr(0, target.find('?')); }
  bool HasParam(std::string_view name) const { return Lookup(name).has_value(); }
  // The first value of the query parameter, percent-decoded; empty when
  // absent.
  std::string Param(std::string_view name) const { return Lookup(name).value_or(""); }

 private:
  std::optional<std::string> Lookup(std::string_view name) const {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = std::min(query.find('&'), query.size());
      const std::string_view pair = query.substr(0, amp);
      query.remove_prefix(std::min(amp + 1, query.size()));
      const std::size_t eq = pair.find('=');
      if (Unescape(pair.substr(0, eq)) != name) continue;
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
    return std::nullopt;
  }
  static std::string Unescape(std::string_view s) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
};

struct Reply {
  enum class Kind { kAnswer, kBytes, kClose, kStall, kEndless };
  Kind kind = Kind::kAnswer;
  int status = 200;
  // The status line's phrase, which the client's messages quote.
  std::string reason = "Scripted";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // of an answer; the whole reply of kBytes
  std::uint64_t cap = 0;  // of an endless body

  // The status, the headers, a Content-Length (none for a 204) and the
  // body; the connection closes after it.
  static Reply Answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::string body) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
  static Reply Json(int status, std::string body) {
    return Answer(status, {{"Content-Type", "application/json"}}, std::move(body));
  }
  static Reply Redirect(int status, std::string location) {
    return Answer(status, {{"Location", std::move(location)}}, {});
  }
  // These bytes and nothing else, then the connection closes.
  static Reply Bytes(std::string bytes) {
    Reply r = Of(Kind::kBytes);
    r.body = std::move(bytes);
    return r;
  }
  // The connection closes once the request is read: the answer is lost.
  static Reply Close() { return Of(Kind::kClose); }
  // The service reads the request and then sends nothing.
  static Reply Stall() { return Of(Kind::kStall); }
  // A 200 with a chunked JSON body that does not end before `cap` bytes
  // (then the connection closes), so that a client without a limit of its
  // own still ends.
  static Reply Endless(std::uint64_t cap = std::uint64_t{256} << 20) {
    Reply r = Of(Kind::kEndless);
    r.cap = cap;
    return r;
  }

 private:
  static Reply Of(Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
  }
};

// Every wait on the service's side is bounded by `hold`, and the destructor
// ends every connection at once. Handlers run one at a time.
class HostileServer {
 public:
  using Handler = std::function<Reply(const HostileRequest&)>;

  explicit HostileServer(Handler handler, std::chrono::milliseconds hold = std::chrono::seconds(60))
      : handler_(std::move(handler)),
        hold_(hold),
        raw_([this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }) {}
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int Port() const { return raw_.Port(); }
  std::string URL() const { return raw_.URL(); }
  std::vector<HostileRequest> Requests() const {
    std::lock_guard guard(mu_);
    return requests_;
  }
  // Body bytes written by endless replies so far.
  std::uint64_t EndlessBytes() const { return endless_bytes_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until `fd` is ready for `events`, the server stops, or `until`;
  // true when ready.
  static bool Ready(int fd, short events, Clock::time_point until,
                    const std::atomic<bool>& stopping) {
    while (!stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) return true;
    }
    return false;
  }

  static bool SendAll(int fd, std::string_view bytes, Clock::time_point until,
                      const std::atomic<bool>& stopping) {
    while (!bytes.empty()) {
      if (!Ready(fd, POLLOUT, until, stopping)) return false;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Until the client closes its end, the hold runs out or the server stops.
  static void Drain(int fd, Clock::time_point until, const std::atomic<bool>& stopping) {
    while (Ready(fd, POLLIN, until, stopping)) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Reads one request; false when the client went away or sent no whole
  // request in time.
  static bool Read(int fd, HostileRequest& req, Clock::time_point until,
                   const std::atomic<bool>& stopping) {
    std::string data;
    char buf[8192];
    auto more = [&] {
      if (!Ready(fd, POLLIN, until, stopping)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (1 << 20) || !more()) return false;
    }
    std::string_view head = std::string_view(data).substr(0, end);
    std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      const std::string_view field = head.substr(0, eol);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.header[name] = std::string(value);
    }
    const std::size_t length =
        req.Header("content-length").empty() ? 0 : std::stoul(req.Header("content-length"));
    if (req.Header("expect") == "100-continue" &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", until, stopping)) {
      return false;
    }
    data.erase(0, end + 4);
    while (data.size() < length) {
      if (!more()) return false;
    }
    req.body = data.substr(0, length);
    return true;
  }

  void Serve(int fd, const std::atomic<bool>& stopping) {
    const auto until = Clock::now() + hold_;
    HostileRequest req;
    if (!Read(fd, req, until, stopping)) return;
    Reply reply;
    {
      std::lock_guard guard(mu_);
      requests_.push_back(req);
      reply = handler_(req);
    }
    std::string out;
    switch (reply.kind) {
      case Reply::Kind::kClose:
        return;
      case Reply::Kind::kStall:
        Drain(fd, until, stopping);
        return;
      case Reply::Kind::kEndless: {
        if (!SendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n6\r\n[\"abc\"\r\n",
                     until, stopping)) {
          return;
        }
        std::string chunk = "10000\r\n";
        for (int i = 0; i < 0x10000 / 8; ++i) chunk += ",\"abcde\"";
        chunk += "\r\n";
        for (std::uint64_t sent = 0; sent < reply.cap && SendAll(fd, chunk, until, stopping);
             sent += 0x10000) {
          endless_bytes_ += 0x10000;
        }
        return;
      }
      case Reply::Kind::kBytes:
        out = std::move(reply.body);
        break;
      case Reply::Kind::kAnswer:
        out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        // A 204 has no body and says nothing of its length.
        if (reply.status != 204)
          out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        break;
    }
    if (SendAll(fd, out, until, stopping)) ::shutdown(fd, SHUT_WR);
    // The client reads the whole answer before this end closes.
    Drain(fd, until, stopping);
  }

  Handler handler_;
  const std::chrono::milliseconds hold_;
  mutable std::mutex mu_;
  std::vector<HostileRequest> requests_;
  std::atomic<std::uint64_t> endless_bytes_{0};
  RawServer raw_;  // last: its connections end before what they use goes
};

}  // namespace varnolt::testing
