// A cpp-httplib server on a free loopback port that answers with the
// test's handler and records every request it saw, for tests of clients
// against a well-formed service. (A service that misbehaves below HTTP is
// raw_server.hpp's.)
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnolt::testing {

// A request as the server read it, with lookups by name: the first value
// of a header or query parameter, empty when there is none.
struct Seen : httplib::Request {
  std::string Header(const std::string& name) const { return get_header_value(name); }
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
  std::string Param(const std::string& name) const { return get_param_value(name); }
  bool HasParam(const std::string& name) const { return has_param(name); }
};

class HttpServer {
 public:
  // A handler may take the request as a Seen or as httplib's own.
  using Handler = std::function<void(const Seen&, httplib::Response&)>;

  struct Options {
    // Off, each answer closes its connection, so that no connection a
    // client keeps can hold the server's stop for the keep-alive time-out
    // (5 s). On, a test that stops a server must first have its client
    // close its idle connections.
    bool keepAlive = false;
  };

  explicit HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}
  HttpServer(Handler handler, Options options) : handler_(std::move(handler)) {
    // Without it every small exchange waits for a delayed ACK.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(options.keepAlive ? 1000000 : 1);
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      static_cast<httplib::Request&>(seen) = req;
      seen.matches = {};  // they point into the server's own copy
      {
        std::lock_guard guard(mu_);
        seen_.push_back(seen);
      }
      handler_(seen, res);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Delete(".*", route);
    server_.Put(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpServer() {
    server_.stop();
    thread_.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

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

}  // namespace varnolt::testing
