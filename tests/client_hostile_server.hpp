// A service on a free loopback port that speaks raw HTTP/1.1, one connection
// at a time, for the answers a server library would not give: none at all
// (the connection closed once the request is read), or any bytes the test
// writes. Every request it read is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varnolt/openapi/http.hpp"

namespace varnolt::testing {

// Accepts loopback connections on a background thread, parses one request from each, records it,
// and sends back the bytes a caller-supplied handler returns. The constructor binds and listens
// before starting the thread, so the port is ready once construction ends. Each connection goes
// through reading, recording, the handler and writing, then is closed, so requests are handled
// strictly in turn. The test thread and the server thread share the recorded requests under a
// mutex, and an atomic flag ends the loop on destruction.
struct RawRequest {
  std::string method;
  std::string target;                        // as sent
  std::string path;                          // the target up to "?"
  std::map<std::string, std::string> query;  // decoded; the last value of a name
  std::string body;

  // An absent name and a name with an empty value both give an empty string; HasParam tells them
  // apart.
  std::string Param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
  bool HasParam(const std::string& name) const { return query.count(name) > 0; }
};

// A whole answer with the given status, type (no Content-Type when empty)
// and body, closing the connection.
inline std::string Answer(int code, std::string_view body,
                          std::string_view contentType = "application/json") {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " +
                    std::string(openapi::StatusText(code)) + "\r\nConnection: close\r\n";
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  // A 204 has no body and says nothing of its length.
  if (code != 204)
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

class HostileServer {
 public:
  // The answer's bytes, or absent to close the connection without one.
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;

  explicit HostileServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below then reads back which one, for
    // Url.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when every member is initialized and the listening socket is ready for Serve
    // to use.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    // The flag must be set before the join, or Serve would never return. The socket is closed only
    // after the join, since Serve polls it until then.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<RawRequest> Requests() const {
    std::lock_guard guard(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 20 ms timeout lets the loop look at stop_ again even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that stops sending cannot hold the server.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (auto req = Read(fd)) {
        {
          // The lock covers only the recording and is released before the handler runs, so a
          // handler may itself call Requests. Recording first also means a client that has its
          // answer will find its request listed.
          std::lock_guard guard(mu_);
          requests_.push_back(*req);
        }
        if (auto answer = handler_(*req)) Write(fd, *answer);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  static std::optional<RawRequest> Read(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end;
    // The head may arrive over several reads, so the search is repeated until the blank line shows
    // up. Bytes after it already belong to the body.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > (1 << 16)) return std::nullopt;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest req;
    const std::string head = in.substr(0, head_end);
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) ParseQuery(req.target.substr(q + 1), req.query);

    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      // The head was cut before its final line break, so the last header has no "\r\n" after it
      // and takes the rest of the string.
      std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      // Header names are case-insensitive, so the name is lowered up to the colon and the value
      // stays as sent.
      for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i) {
        if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
      }
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
      at = next;
    }
    // Keeps the body bytes that came with the head; the loop then reads on until Content-Length is
    // met. Without that header nothing more is awaited.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return req;
  }

  static void ParseQuery(std::string_view raw, std::map<std::string, std::string>& out) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    auto decode = [&](std::string_view s) {
      std::string d;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
          d.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          d.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
          i += 2;
        } else {
          d.push_back(s[i]);
        }
      }
      return d;
    };
    while (!raw.empty()) {
      const std::size_t amp = raw.find('&');
      std::string_view pair = raw.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
      // A piece without "=" gets an empty value, and a repeated name overwrites: "a=1&a=2" leaves
      // "2".
      out[decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    }
  }

  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop drops what went out and goes on.
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
};

}  // namespace varnolt::testing
