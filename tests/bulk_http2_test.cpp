// The bulk engine over HTTP/2 for real: nghttpx with a throw-away
// certificate in front of varnolt-sim, so that the adds share one
// multiplexed TLS connection; and the same adds over plain HTTP/1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

// A loopback port that was free a moment ago: nghttpx cannot report the
// one it picks.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// CIDs of their own: raw identity CIDs of "h2-<i>".
cid::Cid BulkCid(int i) {
  const std::string data = "h2-" + std::to_string(i);
  std::string raw = {1, 0x55, 0, static_cast<char>(data.size())};
  raw += data;
  return cid::CidFromBytes(raw)->cid;
}

struct Outcome {
  BulkStats stats;
  std::set<std::string> ids;
  std::vector<std::string> errors;
};

Outcome AddMany(const Client& c, int count, int in_flight) {
  BulkAdder adder(c, in_flight);
  Outcome out;
  int next = 0;
  out.stats = adder.Run(
      Background(),
      [&]() -> std::optional<BulkAdd> {
        if (next == count) return std::nullopt;
        const int i = next++;
        return BulkAdd{BulkCid(i), {PinOpts.WithName("n" + std::to_string(i))}};
      },
      [&](std::size_t, Result<PinStatusView> ps) {
        if (ps) {
          out.ids.insert((*ps)->GetRequestId());
        } else {
          out.errors.push_back(ps.error().Text());
        }
      });
  return out;
}

TEST(BulkHttp2, AddsShareAMultiplexedTlsConnectionThroughNghttpx) {
  ASSERT_EQ(access("/usr/sbin/nghttpx", X_OK), 0)
      << "nghttpx (nghttp2-proxy) is missing: scripts/install-deps installs it";
  Sim sim({"--pin-delay", "0"});
  TempDir dir;
  const std::string cert = (dir.Path() / "cert.pem").string();
  const std::string key = (dir.Path() / "key.pem").string();
  WriteSelfSignedCertificate(cert, key);
  const std::string backend = sim.Url().substr(sim.Url().rfind(':') + 1);
  const int port = FreePort();
  Child proxy({"/usr/sbin/nghttpx", "--conf=/dev/null", "--workers=1", "--no-ocsp",
               "--frontend=127.0.0.1," + std::to_string(port), "--backend=127.0.0.1," + backend,
               "--errorlog-file=" + (dir.Path() / "nghttpx.log").string(), key, cert},
              {}, dir.Path() / "out", dir.Path() / "err");
  for (int i = 0; i < 500 && !Accepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Accepts(port)) << ReadFile(dir.Path() / "err");

  ClientOptions o;
  o.CAFile = cert;
  Client c = NewClientWithOptions("https://127.0.0.1:" + std::to_string(port), sim.Token(), o);
  Outcome out = AddMany(c, 300, 32);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.ids.size(), 300u);
  EXPECT_EQ(out.stats.Http2, 300u) << "every reply over HTTP/2";
  EXPECT_EQ(out.stats.Http1, 0u);
}

TEST(BulkHttp2, PlainHttpKeepsToHttp11) {
  Sim sim({"--pin-delay", "0"});
  Client c = NewClient(sim.Url(), sim.Token());
  Outcome out = AddMany(c, 300, 32);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.ids.size(), 300u);
  EXPECT_EQ(out.stats.Http1, 300u);
  EXPECT_EQ(out.stats.Http2, 0u);
}

}  // namespace
}  // namespace varnolt::testing
