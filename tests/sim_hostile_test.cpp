// varnolt-sim against clients that misbehave: endless bodies, huge or
// malformed heads, slow heads, too many connections. Each must be refused
// in bounded time and memory while everyone else is still served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "varnolt/openapi/model_failure.hpp"

namespace varnolt {
namespace {

using testing::SimProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One answer as Raw::Read cuts it from the stream. The head runs from the status line through the
// last header's line end, without the blank line; an answer that did not arrive whole leaves all
// three at their defaults.
struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// A client connection on a raw socket, for what no HTTP library sends.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to varnolt-sim");
    }
    // A sender the service has stopped reading from gives up instead of
    // blocking the test.
    timeval limit{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() { close(fd_); }

  // Loops because the kernel may take only part of the data. False can therefore mean that some of
  // it went out. MSG_NOSIGNAL turns a write to a closed connection into false instead of a SIGPIPE
  // that would kill the test.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether bytes (or the end) arrive within `within`.
  bool Readable(milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a hang-up or an error here, so a closed connection counts as readable.
    return poll(&p, 1, static_cast<int>(within.count())) > 0;
  }

  // The next answer, interim ones (100 Continue) included; its body is read
  // by Content-Length unless `head_only`.
  Reply Read(bool head_only = false, seconds within = seconds(20)) {
    auto deadline = Clock::now() + within;
    Reply r;
    // The buffer is searched before the socket is read: with pipelined requests the next answer
    // may have arrived along with the last one.
    while (true) {
      std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        // Keeping the last CRLF means every header line, the last included, ends the same way.
        std::string head = in_.substr(0, end + 2);
        // Lowering keeps the length, so the position found in the copy holds in the original. The
        // leading CRLF ties the match to the start of a line.
        if (std::size_t at = Lowered(head).find("\r\ncontent-length:"); at != std::string::npos) {
          // 17 is the length of the text searched for, CRLF and colon included; stoul skips the
          // space after it and stops at the line's end.
          length = std::stoul(head.substr(at + 17));
        }
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
        int status = std::atoi(head.substr(9, 3).c_str());
        // An answer to HEAD may declare the length of a body it does not carry; waiting for those
        // bytes would use up the deadline or swallow the next answer.
        if (head_only || status / 100 == 1) length = 0;
        if (in_.size() >= end + 4 + length) {
          r.status = status;
          r.head = head;
          r.body = in_.substr(end + 4, length);
          // Only this answer is removed; whatever follows it stays for the next call.
          in_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill(deadline)) return r;
    }
  }

  // Whether the service has ended the connection by now, with nothing left
  // unread before the end.
  bool Ended() {
    if (!Readable(milliseconds(0))) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  // Whether the service ends the connection within `within`, anything it
  // still sends before that dropped.
  bool ClosedWithin(seconds within) {
    auto deadline = Clock::now() + within;
    while (Fill(deadline)) in_.clear();
    return Clock::now() < deadline;
  }

 private:
  static std::string Lowered(std::string s) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Appends what arrives; false at the end, an error or the deadline.
  bool Fill(Clock::time_point deadline) {
    // The deadline is a fixed point in time, so a peer that drips bytes cannot stretch the wait
    // across repeated calls.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Readable(left)) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet returned by Read.
  std::string in_;
};

// The status check is not fatal, so a wrong status still gets its body decoded and printed. The
// ASSERT returns from this helper only; the calling test goes on.
void ExpectFailure(const Reply& r, int status, const std::string& reason) {
  EXPECT_EQ(r.status, status) << r.head << r.body;
  openapi::Failure f;
  ASSERT_TRUE(f.UnmarshalJSON(r.body)) << r.head << r.body;
  EXPECT_EQ(f.GetError().GetReason(), reason) << r.body;
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the six characters of the label; stol skips the padding and stops before
    // the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Uses a new connection for each call. The limit applies to connecting and to reading separately,
// so a call can take longer than `within`; -1 means no answer.
int GetPins(const SimProcess& sim, seconds within) {
  httplib::Client c("127.0.0.1", sim.port());
  c.set_connection_timeout(within);
  c.set_read_timeout(within);
  auto r = c.Get("/pins");
  return r ? r->status : -1;
}

TEST(SimHostileTest, BodiesPastTheLimitAre413AndNeverHeld) {
  SimProcess sim({"--no-auth"});
  ASSERT_TRUE(sim.running());
  // Taken before any body is sent. The growth allowed at the end, 32 MiB, is an eighth of what the
  // chunked client would send if nothing stopped it.
  const long before = ResidentKb(sim.pid());
  struct Case {
    std::string what;
    std::string head;
    bool chunked;
    std::size_t send_at_most;
  } cases[] = {
      // Far more than the limit, and no last chunk: only the limit ends it.
      {"chunked", "POST /pins HTTP/1.1\r\nHost: sim\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       std::size_t{256} << 20},
      {"declared", "POST /pins HTTP/1.1\r\nHost: sim\r\nContent-Length: 4194304\r\n\r\n", false,
       std::size_t{4} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw conn(sim.port());
    ASSERT_TRUE(conn.Send(c.head));
    std::atomic<bool> stop = false;
    // Sending runs on its own thread because the refusal is expected while the body is still under
    // way. The two threads share the socket but not the input buffer, which only the reading side
    // touches.
    std::thread sender([&] {
      const std::string data(64 << 10, 'a');
      // Hexadecimal 10000 is 65536, the size of `data`, so each round sends one well-formed chunk.
      const std::string chunk = c.chunked ? "10000\r\n" + data + "\r\n" : data;
      for (std::size_t sent = 0; !stop && sent < c.send_at_most; sent += data.size()) {
        if (!conn.Send(chunk)) break;
      }
    });
    Reply r = conn.Read();
    // Lets the sender finish after its current piece, so the join does not wait for the rest of
    // the body.
    stop = true;
    sender.join();
    ExpectFailure(r, 413, "PAYLOAD_TOO_LARGE");
    EXPECT_TRUE(conn.ClosedWithin(seconds(10)));
  }
  // One limit's worth at most, and some room for the allocator.
  EXPECT_LT(ResidentKb(sim.pid()) - before, 32 * 1024) << "kB more than at the start";
  EXPECT_EQ(GetPins(sim, seconds(5)), 200);
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimHostileTest, OversizedAndMalformedHeadsAreRefused) {
  SimProcess sim({"--no-auth"});
  auto lines = [](int n) {
    std::string head = "GET /pins HTTP/1.1\r\nHost: sim\r\n";
    // Starts at 1 because Host is already the first line: lines(100) is Host and 99 others, the
    // largest count accepted below, and lines(101) is the first one refused.
    for (int i = 1; i < n; ++i) head += "X-Line-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string reason;
  } cases[] = {
      {"100 header lines", lines(100), 200, ""},
      {"101 header lines", lines(101), 431, "REQUEST_HEADER_FIELDS_TOO_LARGE"},
      {"200 header lines", lines(200), 431, "REQUEST_HEADER_FIELDS_TOO_LARGE"},
      {"a 64 KiB header",
       "GET /pins HTTP/1.1\r\nHost: sim\r\nX-Big: " + std::string(64 << 10, 'b') + "\r\n\r\n", 431,
       "REQUEST_HEADER_FIELDS_TOO_LARGE"},
      {"17 KiB of header lines",
       "GET /pins HTTP/1.1\r\nHost: sim\r\nX-A: " + std::string(9 << 10, 'a') +
           "\r\nX-B: " + std::string(8 << 10, 'b') + "\r\n\r\n",
       431, "REQUEST_HEADER_FIELDS_TOO_LARGE"},
      {"a 9 KiB target",
       "GET /pins?name=" + std::string(9 << 10, 'n') + " HTTP/1.1\r\nHost: sim\r\n\r\n", 414,
       "URI_TOO_LONG"},
      {"a 64 KiB request line", "GET /" + std::string(64 << 10, 'u') + " HTTP/1.1\r\n\r\n", 414,
       "URI_TOO_LONG"},
      {"garbage", std::string("\x01\x02\xff garbage\r\n\r\n"), 400, "BAD_REQUEST"},
      {"no version", "GET /pins\r\n\r\n", 400, "BAD_REQUEST"},
      {"a header line without a colon", "GET /pins HTTP/1.1\r\nno colon\r\n\r\n", 400,
       "BAD_REQUEST"},
      {"a bad chunk",
       "POST /pins HTTP/1.1\r\nHost: sim\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400,
       "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw conn(sim.port());
    ASSERT_TRUE(conn.Send(c.request));
    Reply r = conn.Read();
    // The closing checks below apply to refusals only.
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.head << r.body;
      continue;
    }
    ExpectFailure(r, c.status, c.reason);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
    EXPECT_TRUE(conn.ClosedWithin(seconds(10)));
  }
  EXPECT_EQ(GetPins(sim, seconds(5)), 200);
}

// 200 connections dripping a head one byte every 2 s, on two threads: a
// client is still answered at once, over and over.
TEST(SimHostileTest, SlowHeadsDoNotStarveOthers) {
  SimProcess sim({"--no-auth", "--threads", "2"});
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<Raw>(sim.port()));
  const std::string head = "GET /pins HTTP/1.1\r\nHost: sim\r\n\r\n";
  httplib::Client kept("127.0.0.1", sim.port());
  kept.set_keep_alive(true);
  kept.set_read_timeout(seconds(2));

  const auto start = Clock::now();
  std::size_t dripped = 0;
  int served = 0;
  while (Clock::now() - start < seconds(8)) {
    // Byte k is due at 2k seconds, so the bytes at 0, 2, 4 and 6 s give the four expected after
    // the loop, and the head is still far from complete.
    if (Clock::now() - start >= seconds(2) * dripped) {
      for (auto& c : slow) ASSERT_TRUE(c->Send(head.substr(dripped, 1)));
      ++dripped;
    }
    // A new connection each time, and one kept alive.
    ASSERT_EQ(GetPins(sim, seconds(2)), 200) << "after " << served << " requests";
    auto r = kept.Get("/pins");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200);
    served += 2;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_GE(dripped, 4u);
  // Still inside the 10 s a head may take: nothing answered, none closed.
  for (auto& c : slow) EXPECT_FALSE(c->Readable(milliseconds(0)));
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimHostileTest, AHeadPastTheBoundIsAnswered408AndClosed) {
  SimProcess sim({"--no-auth", "--head-timeout", "2000"});
  Raw conn(sim.port());
  const auto start = Clock::now();
  // A byte every 300 ms keeps it from ever being idle; the header never ends.
  ASSERT_TRUE(conn.Send("GET /pins HTTP/1.1\r\nHost: sim\r\nX-Slow: "));
  // The wait for an answer also paces the drip: each 300 ms without one sends another byte, and
  // the answer ends the loop.
  while (!conn.Readable(milliseconds(300)) && Clock::now() - start < seconds(20)) {
    if (!conn.Send("s")) break;
  }
  Reply r = conn.Read();
  const auto took = Clock::now() - start;
  ExpectFailure(r, 408, "REQUEST_TIMEOUT");
  // A little under the 2000 ms bound, since `start` is taken after connecting and the service may
  // have begun counting earlier.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(10));
  EXPECT_TRUE(conn.ClosedWithin(seconds(5)));
  EXPECT_EQ(GetPins(sim, seconds(5)), 200);
}

// Busy connections, not idle ones, are what the cap refuses a newcomer for.
TEST(SimHostileTest, ConnectionsPastTheCapAre503UntilSomeClose) {
  SimProcess sim({"--no-auth", "--max-connections", "20"});
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<Raw>(sim.port()));
    // Answered, so counted; then busy with the head of a next request.
    // Both go in one write, so the sim has the second head's start before
    // it answers the first: sent after the answer, it might not have read
    // it yet when the extra connection comes, and take the connection for
    // an idle one that makes room.
    ASSERT_TRUE(held.back()->Send("GET /pins HTTP/1.1\r\nHost: sim\r\n\r\nGET /pins HTTP/1.1\r\n"));
    ASSERT_EQ(held.back()->Read().status, 200) << i;
  }
  Raw extra(sim.port());
  ExpectFailure(extra.Read(), 503, "SERVICE_UNAVAILABLE");
  EXPECT_TRUE(extra.ClosedWithin(seconds(5)));

  held.clear();
  int status = 0;
  for (auto until = Clock::now() + seconds(10); Clock::now() < until && status != 200;) {
    status = GetPins(sim, seconds(2));
    if (status != 200) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// Idle connections up to the cap, opened and left silent or kept alive
// after an answer, do not lock anyone out: each newcomer at the cap closes
// the connection that has been idle longest.
TEST(SimHostileTest, IdleConnectionsAtTheCapMakeRoomOldestFirst) {
  struct Case {
    std::string what;
    bool answered;
    std::string threads;
  } cases[] = {
      {"opened, nothing sent", false, "1"},
      {"answered, kept alive", true, "1"},
      {"answered, kept alive, four threads", true, "4"},
  };
  constexpr int kCap = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Idle times far beyond the test's, so only making room closes any.
    SimProcess sim({"--no-auth", "--max-connections", std::to_string(kCap), "--threads", c.threads,
                    "--idle-timeout", "120000"});
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < kCap; ++i) {
      idle.push_back(std::make_unique<Raw>(sim.port()));
      if (c.answered) {
        ASSERT_TRUE(idle.back()->Send("GET /pins HTTP/1.1\r\nHost: sim\r\n\r\n"));
        ASSERT_EQ(idle.back()->Read().status, 200) << i;
      }
    }
    // The silent ones are accepted in the order they came, once the
    // service gets to them.
    if (!c.answered) std::this_thread::sleep_for(milliseconds(200));
    int refused = 0;
    for (int i = 0; i < 40; ++i) refused += GetPins(sim, seconds(5)) != 200;
    EXPECT_EQ(refused, 0) << "of 40 requests";
    EXPECT_TRUE(idle.front()->ClosedWithin(seconds(5)));
    std::size_t closed = 0;
    while (closed < idle.size() && idle[closed]->Ended()) ++closed;
    // A prefix of them, oldest first, and only as many as were needed
    // (each request here ends before the next, so a few at most).
    EXPECT_LT(closed, idle.size());
    if (c.threads == "1") {
      for (std::size_t i = closed; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->Ended()) << i;
    }
    EXPECT_EQ(sim.Stop(), 0);
  }
}

// Near the cap, a connection that turns idle is closed after a tenth of the
// idle time, while one idle since before keeps its own.
TEST(SimHostileTest, NearTheCapIdleConnectionsTimeOutSooner) {
  SimProcess sim({"--no-auth", "--max-connections", "4", "--idle-timeout", "8000"});
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Raw>(sim.port()));
    ASSERT_TRUE(conns.back()->Send("GET /pins HTTP/1.1\r\nHost: sim\r\n\r\n"));
    ASSERT_EQ(conns.back()->Read().status, 200) << i;
  }
  // The last one turned idle with all four open: 800 ms, not 8 s.
  EXPECT_TRUE(conns.back()->ClosedWithin(seconds(4)));
  EXPECT_FALSE(conns.front()->Ended());
  EXPECT_EQ(GetPins(sim, seconds(5)), 200);
  EXPECT_EQ(sim.Stop(), 0);
}

// HTTP/1.1 as clients use it: HEAD, pipelined requests, "Expect: 100-continue".
TEST(SimHostileTest, HeadPipeliningAndContinueStillWork) {
  SimProcess sim({"--no-auth"});
  Raw conn(sim.port());
  ASSERT_TRUE(
      conn.Send("HEAD /pins HTTP/1.1\r\nHost: sim\r\n\r\nGET /pins HTTP/1.1\r\nHost: sim\r\n\r\n"));
  // Without `head_only`, Read would take the start of the GET answer for the body that the HEAD
  // answer declares.
  Reply head = conn.Read(true);
  Reply get = conn.Read();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos)
      << head.head;

  const std::string pin =
      "{\"cid\":\"bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy\"}";
  ASSERT_TRUE(
      conn.Send("POST /pins HTTP/1.1\r\nHost: sim\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: " +
                std::to_string(pin.size()) + "\r\n\r\n"));
  // The body is held back until this interim answer, so the service has to reply on the head
  // alone.
  EXPECT_EQ(conn.Read().status, 100);
  ASSERT_TRUE(conn.Send(pin));
  Reply added = conn.Read();
  EXPECT_EQ(added.status, 202) << added.body;
}

}  // namespace
}  // namespace varnolt
