// nghttpx (Debian's nghttp2-proxy) with a throw-away certificate on a free
// loopback port, speaking HTTP/2 (or HTTP/1.1, as the client offers) over
// TLS in front of a plain HTTP/1.1 backend on loopback: the service over
// https that a test cannot otherwise have. scripts/install-deps installs
// it; a test that needs it asserts Installed() first, so that it fails
// where it is missing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/tls.hpp"

namespace varnolt::testing {

class Nghttpx {
 public:
  static constexpr const char* kPath = "/usr/sbin/nghttpx";
  static constexpr const char* kMissing =
      "nghttpx (nghttp2-proxy) is missing: scripts/install-deps installs it";
  static bool Installed() { return ::access(kPath, X_OK) == 0; }

  explicit Nghttpx(int backend) : cert_((dir_.Path() / "cert.pem").string()), port_(ClosedPort()) {
    const std::string key = (dir_.Path() / "key.pem").string();
    WriteSelfSignedCertificate(cert_, key);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kPath, "--conf=/dev/null", "--workers=1", "--no-ocsp",
                                 "--frontend=127.0.0.1," + std::to_string(port_),
                                 "--backend=127.0.0.1," + std::to_string(backend),
                                 "--errorlog-file=" + (dir_.Path() / "nghttpx.log").string(), key,
                                 cert_},
        std::vector<EnvEdit>{}, dir_.Path() / "out", dir_.Path() / "err");
    // It cannot report when it listens: its port is tried until it does.
    for (int i = 0; i < 500 && !Up(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Up() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string Errors() const { return ReadFile(dir_.Path() / "err"); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The PEM file of its certificate, its own authority: what a client
  // trusts to reach it.
  const std::string& CertFile() const { return cert_; }

 private:
  TempDir dir_;
  std::string cert_;
  int port_;
  std::unique_ptr<Child> child_;
};

}  // namespace varnolt::testing
