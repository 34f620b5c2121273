// The bulk engine over HTTP/2 for real: nghttpx with a throw-away
// certificate in front of varnolt-sim, so that the adds share one
// multiplexed TLS connection; the same adds over plain HTTP/1.1; and a
// trickle over HTTP/2 that the rate floor ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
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

cid::Cid BulkCid(int i) { return *cid::Parse(NthCid(i)); }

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

// nghttpx with a throw-away certificate on a free loopback port, speaking
// HTTP/2 over TLS in front of the HTTP/1.1 backend on `backend`.
class Nghttpx {
 public:
  explicit Nghttpx(int backend) : cert_((dir_.Path() / "cert.pem").string()), port_(FreePort()) {
    const std::string key = (dir_.Path() / "key.pem").string();
    WriteSelfSignedCertificate(cert_, key);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/nghttpx", "--conf=/dev/null", "--workers=1",
                                 "--no-ocsp", "--frontend=127.0.0.1," + std::to_string(port_),
                                 "--backend=127.0.0.1," + std::to_string(backend),
                                 "--errorlog-file=" + (dir_.Path() / "nghttpx.log").string(), key,
                                 cert_},
        std::vector<EnvEdit>{}, dir_.Path() / "out", dir_.Path() / "err");
    for (int i = 0; i < 500 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Up() const { return Accepts(port_); }
  std::string Errors() const { return ReadFile(dir_.Path() / "err"); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Client options that trust its certificate.
  ClientOptions Trusting() const {
    ClientOptions o;
    o.CAFile = cert_;
    return o;
  }

 private:
  TempDir dir_;
  std::string cert_;
  int port_;
  std::unique_ptr<Child> child_;
};

TEST(BulkHttp2, AddsShareAMultiplexedTlsConnectionThroughNghttpx) {
  ASSERT_EQ(access("/usr/sbin/nghttpx", X_OK), 0)
      << "nghttpx (nghttp2-proxy) is missing: scripts/install-deps installs it";
  Sim sim({"--pin-delay", "0"});
  Nghttpx proxy(std::stoi(sim.Url().substr(sim.Url().rfind(':') + 1)));
  ASSERT_TRUE(proxy.Up()) << proxy.Errors();

  Client c = NewClientWithOptions(proxy.Url(), sim.Token(), proxy.Trusting());
  Outcome out = AddMany(c, 300, 32);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.ids.size(), 300u);
  EXPECT_EQ(out.stats.Http2, 300u) << "every reply over HTTP/2";
  EXPECT_EQ(out.stats.Http1, 0u);
}

// A backend that answers each request with a head at once and then one
// byte of body every 200 ms: over HTTP/2 each byte resets the stall watch
// as over HTTP/1.1, and the rate floor ends the exchange all the same, for
// one request and for many on one connection.
TEST(BulkHttp2, ATrickleBelowTheRateFloorEndsOverHttp2) {
  ASSERT_EQ(access("/usr/sbin/nghttpx", X_OK), 0)
      << "nghttpx (nghttp2-proxy) is missing: scripts/install-deps installs it";
  RawServer backend([](int fd, const std::atomic<bool>& stopping) {
    RawServer::ReadHead(fd, stopping);
    RawServer::Write(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 60\r\n\r\n");
    for (int i = 0; i < 60 && !stopping; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      RawServer::Write(fd, " ");
    }
  });
  Nghttpx proxy(backend.Port());
  ASSERT_TRUE(proxy.Up()) << proxy.Errors();
  ClientOptions o = proxy.Trusting();
  o.StallTimeout = std::chrono::seconds(1);
  Client c = NewClientWithOptions(proxy.Url(), "key", o);
  const std::string floor = "the service sent fewer than 1024 bytes/s for 1 s";

  const auto start = std::chrono::steady_clock::now();
  auto one = c.GetStatusByID(Background(), "r1");
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().Text().find(floor), std::string::npos) << one.error().Text();
  Outcome many = AddMany(c, 4, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(many.errors.size(), 4u);
  for (const auto& e : many.errors) EXPECT_NE(e.find(floor), std::string::npos) << e;
  EXPECT_EQ(many.stats.Http2, 4u) << "every reply's head over HTTP/2";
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
