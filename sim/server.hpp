// The HTTP/1.1 server of varnolt-sim, built to stay up when it listens
// beyond loopback: a few event-driven threads serve every connection, so
// slow or idle clients hold no thread, and each request is bounded in size
// and in time. Every answer, its own refusals included, is the Service's.
//
// Limits of one request:
//   request line and headers   kMaxHeadBytes in all (431; 414 when the
//                              request line alone is too long), at most
//                              kMaxHeaderLines header lines (431), a target
//                              of at most kMaxTargetBytes (414)
//   body                       kMaxBodyBytes, chunked or not (413)
//   head time                  ServerOptions::head_timeout from its first
//                              byte to its end (408, then closed)
// and of a connection: idle_timeout between requests, body_timeout for the
// body after the head, write_timeout for an answer.
//
// Idle connections (waiting for a request, the first one included) must not
// lock clients out. Once three quarters of max_connections are open, a
// connection that turns idle gets near_limit_idle_timeout instead; at
// max_connections a new connection closes the one idle longest to make
// room, and only when none is idle is it answered 503 and closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "varnolt/base/error.hpp"

namespace varnolt::sim {

class Service;

inline constexpr std::size_t kMaxHeadBytes = 16 << 10;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxTargetBytes = 8 << 10;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct ServerOptions {
  std::size_t threads = 1;
  std::size_t max_connections = 1024;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds near_limit_idle_timeout{500};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // Every answer waits this long after its request arrived; the wait holds
  // no thread.
  std::chrono::milliseconds latency{0};
};

class Server {
 public:
  // Binds `host` ("127.0.0.1", "::1", "localhost", ...) and `port` (0 picks
  // a free one) and listens; nothing is served before Start.
  static Result<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                ServerOptions options, Service& service);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Starts the threads; returns at once.
  void Start();
  // Takes no more connections and closes the idle ones; requests in flight
  // get up to `grace` to be answered, then everything is closed. Returns
  // once every thread has ended. Safe to call more than once.
  void Stop(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::sim
