/*
 * Checks the bounded queue's order, blocking, cancellation and closing through its public calls.
 * Where a second thread is meant to block, the main thread sleeps 20 ms, far longer than the
 * channel's 20 microsecond spin, then frees it by a receive, a cancel or a close. Joining that
 * thread comes before its result is read, which orders the write ahead of the read.
 */
#include "varnolt/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace varnolt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndEndsAfterCloseAndDrain) {
  Channel<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  int three = 3;
  EXPECT_TRUE(ch.TrySend(three));
  int four = 4;
  EXPECT_FALSE(ch.TrySend(four));  // full
  ch.Close();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  // Asked again because the end is a lasting state: closed and empty gives nullopt at each further
  // call.
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, SendAndCloseAfterCloseAreBrokenInvariants) {
  Channel<int> ch(1);
  ch.Close();
  EXPECT_THROW(ch.Send(1), Panic);
  EXPECT_THROW(ch.Send(Background(), 1), Panic);
  EXPECT_THROW(ch.Close(), Panic);
}

TEST(Channel, SendWaitsForRoom) {
  Channel<int> ch(1);
  ch.Send(1);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(ch.Send(Background(), 2).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // Holds however the threads are scheduled: 1 still fills the only slot, and the flag is set
  // after Send returns.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CancellationReleasesABlockedSender) {
  Channel<int> ch(1);
  ch.Send(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Result<void>> outcome;
  std::thread sender([&] { outcome = ch.Send(ctx, 2); });
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().Is(ErrCanceled()));
  // The value that was not sent is gone; the one queued stays.
  ch.Close();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CancelledContextWinsOverRoom) {
  auto [ctx, cancel] = WithCancel(Background());
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(ctx, 1).has_value());
  cancel();
  EXPECT_EQ(ch.Receive(), 1);
  // Receiving 1 left the slot free, so only the context check at the top of Send can refuse this
  // value.
  auto second = ch.Send(ctx, 2);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "context canceled");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  // Sends without a context are not affected.
  ch.Send(3);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(Channel, DeadlineReleasesABlockedReceiver) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto got = ch.Receive(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(Channel, ReceiveWithContextSeesValuesAndClose) {
  Channel<int> ch(2);
  ch.Send(7);
  ch.Close();
  auto first = ch.Receive(Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 7);
  auto second = ch.Receive(Background());
  ASSERT_TRUE(second.has_value());
  // The end of the channel is a successful result holding nullopt, unlike cancellation, which
  // comes back as an error.
  EXPECT_EQ(*second, std::nullopt);
}

TEST(Channel, ManySendersOneReceiverLoseNothing) {
  constexpr int kSenders = 4, kEach = 2000;
  Channel<int> ch(1);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Each number is unique and names its sender: sender 2 with i = 5 sends 4005, and 4005 /
      // 2000 gives 2 again.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(Background(), s * kEach + i));
    });
  }
  // Close must follow the last send, which would otherwise panic. Joining on the main thread
  // instead would hang, as nobody would drain the single slot.
  std::thread closer([&] {
    for (auto& t : senders) t.join();
    ch.Close();
  });
  std::vector<int> seen(kSenders * kEach, 0);
  std::vector<int> last(kSenders, -1);
  while (auto v = ch.Receive()) {
    ++seen[*v];
    int s = *v / kEach;
    EXPECT_GT(*v, last[s]);  // each sender's values arrive in its order
    last[s] = *v;
  }
  closer.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch(1);
  // The outer optional tells that the thread stored a result, the inner one is what Receive
  // returned.
  std::optional<std::optional<int>> got;
  std::thread receiver([&] { got = ch.Receive(); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace varnolt
