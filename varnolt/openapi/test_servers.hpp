// Loopback servers for the transport's tests: a scripted cpp-httplib
// server that records what it saw, and a raw TCP server whose script writes
// bytes (or misbehaves) on each accepted connection.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;

  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpServer(Handler handler, const std::string& host = "127.0.0.1")
      : handler_(std::move(handler)) {
    // Without it every small exchange waits for a delayed ACK.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(mu_);
        seen_.push_back(
            Seen{req.method, req.target, req.path, req.headers, req.body, req.remote_port});
      }
      handler_(req, res);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Delete(".*", route);
    server_.Put(".*", route);
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpServer() {
    // The server's threads wait out a kept-alive connection before they end.
    DefaultHttpClient()->CloseIdleConnections();
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests() const {
    std::lock_guard guard(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Accepts connections on 127.0.0.1 and runs the script on each in a
// thread of its own. The script gets the socket and a flag that turns true
// when the server shuts down (for scripts that stall on purpose).
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
      int fd = ::accept(listen_fd_, nullptr, nullptr);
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
  std::vector<std::thread> workers_;
};

// A loopback port whose queue of connections waiting to be accepted is
// full: the kernel drops further attempts, so a connect there never
// completes.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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

}  // namespace varnolt::openapi::testing
