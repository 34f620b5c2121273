// A loopback HTTP service that misbehaves on a test's script, for the
// command line's end-to-end tests: each request (head and Content-Length
// body) goes to the test's handler, whose Reply says what the service does
// with it: answer with any status, headers and body (a redirect is one),
// close without answering, say nothing at all, or send a body that never
// ends. One request per connection. Every wait on the service's side is
// bounded by `hold`, and the destructor ends every connection at once.
//
// Also here: running the varnolt program against it with a clean
// environment and a home of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/client_support.hpp"

namespace varnolt::testing {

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
  // The query parameter's value, percent-decoded; empty when absent.
  std::string Param(const std::string& name) const {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = std::min(query.find('&'), query.size());
      const std::string_view pair = query.substr(0, amp);
      query.remove_prefix(std::min(amp + 1, query.size()));
      const std::size_t eq = pair.find('=');
      if (pair.substr(0, eq) != name) continue;
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
    return {};
  }

  static std::string Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
};

struct Reply {
  enum class Kind { kAnswer, kClose, kStall, kEndless };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t cap = 0;  // of an endless body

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

class HostileServer {
 public:
  using Handler = std::function<Reply(const HostileRequest&)>;

  explicit HostileServer(Handler handler, std::chrono::milliseconds hold = std::chrono::seconds(60))
      : handler_(std::move(handler)), hold_(hold) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HostileServer() {
    stopping_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard guard(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HostileRequest> Requests() const {
    std::lock_guard guard(mu_);
    return requests_;
  }
  // Body bytes written by endless replies so far.
  std::uint64_t EndlessBytes() const { return endless_bytes_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until `fd` is ready for `events`, the service stops, or the hold
  // runs out; true when ready.
  bool Ready(int fd, short events, Clock::time_point until) const {
    while (!stopping_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    const auto forever = Clock::time_point::max();
    while (Ready(listener_, POLLIN, forever)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard guard(mu_);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  bool SendAll(int fd, std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty()) {
      if (!Ready(fd, POLLOUT, until)) return false;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request; false when the client went away or sent no whole
  // request within the hold.
  bool Read(int fd, HostileRequest& req, Clock::time_point until) {
    std::string data;
    char buf[8192];
    auto more = [&] {
      if (!Ready(fd, POLLIN, until)) return false;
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
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", until)) {
      return false;
    }
    data.erase(0, end + 4);
    while (data.size() < length) {
      if (!more()) return false;
    }
    req.body = data.substr(0, length);
    return true;
  }

  void Serve(int fd) {
    const auto until = Clock::now() + hold_;
    HostileRequest req;
    if (!Read(fd, req, until)) return;
    Reply reply;
    {
      std::lock_guard guard(mu_);
      requests_.push_back(req);
      reply = handler_(req);
    }
    switch (reply.kind) {
      case Reply::Kind::kClose:
        return;
      case Reply::Kind::kStall:
        // Until the client gives up (its end closes) or the hold runs out.
        while (Ready(fd, POLLIN, until)) {
          char buf[512];
          if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
        return;
      case Reply::Kind::kEndless: {
        if (!SendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n6\r\n[\"abc\"\r\n",
                     until)) {
          return;
        }
        std::string chunk = "10000\r\n";
        for (int i = 0; i < 0x10000 / 8; ++i) chunk += ",\"abcde\"";
        chunk += "\r\n";
        for (std::uint64_t sent = 0; sent < reply.cap && SendAll(fd, chunk, until);
             sent += 0x10000) {
          endless_bytes_ += 0x10000;
        }
        return;
      }
      case Reply::Kind::kAnswer:
        break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    if (SendAll(fd, out, until)) ::shutdown(fd, SHUT_WR);
    // The client reads the whole answer before this end closes.
    while (Ready(fd, POLLIN, until)) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  Handler handler_;
  const std::chrono::milliseconds hold_;
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> endless_bytes_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<HostileRequest> requests_;
};

// --- the program, run against it ---------------------------------------------

struct CliRun {
  int status;  // -1 when it did not end within its limit
  std::string out;
  std::string err;
};

// Runs $VARNOLT_BIN/varnolt with `args` and only the environment of `env`.
inline CliRun Varnolt(const std::vector<std::string>& args, const std::vector<EnvEdit>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  TempDir dir;
  std::vector<std::string> argv = {BinDir() + "/varnolt"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, dir.Path() / "out", dir.Path() / "err");
  const int status = child.Wait(limit);
  return CliRun{status, child.Out(), child.Err()};
}

}  // namespace varnolt::testing
