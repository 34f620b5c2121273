// The bulk engine over HTTP/2 for real: nghttpx with a throw-away
// certificate in front of varnolt-sim, so that the adds share one
// multiplexed TLS connection; the same adds over plain HTTP/1.1; and a
// trickle over HTTP/2 that the rate floor ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cids.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "varnolt/bulk.hpp"
#include "varnolt/client.hpp"

namespace varnolt::testing {
namespace {

cid::Cid BulkCid(int i) { return *cid::Parse(NthCid(i)); }

struct Outcome {
  BulkStats stats;
  std::set<std::string> ids;
  std::vector<std::string> errors;
};

Outcome AddMany(const Client& c, int count, int in_flight) {
  // The adder asks the first callback for pins until it returns nothing, and hands each outcome to
  // the second. Both use plain locals without a lock, so they must not run at the same time.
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
          // As a set, it ends up smaller than the count if two adds got the same id.
          out.ids.insert((*ps)->GetRequestId());
        } else {
          out.errors.push_back(ps.error().Text());
        }
      });
  return out;
}

// Client options that trust the proxy's certificate.
ClientOptions Trusting(const Nghttpx& proxy) {
  ClientOptions o;
  o.CAFile = proxy.CertFile();
  return o;
}

TEST(BulkHttp2, AddsShareAMultiplexedTlsConnectionThroughNghttpx) {
  ASSERT_TRUE(Nghttpx::Installed()) << Nghttpx::kMissing;
  Sim sim({"--pin-delay", "0"});
  Nghttpx proxy(std::stoi(sim.Url().substr(sim.Url().rfind(':') + 1)));
  ASSERT_TRUE(proxy.Up()) << proxy.Errors();

  Client c = NewClientWithOptions(proxy.Url(), sim.Token(), Trusting(proxy));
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
  ASSERT_TRUE(Nghttpx::Installed()) << Nghttpx::kMissing;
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
  ClientOptions o = Trusting(proxy);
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
