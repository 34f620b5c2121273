/*
 * Checks how contexts end (by a cancel, by a deadline or through a parent) and that the first
 * reason to end one is the one kept. Trees of contexts grow from Background(); a test ends one
 * node and then reads Err(), IsDone(), Deadline() or Value() on that node and its neighbours. The
 * last two tests do the same across threads, where waiters and callbacks must notice an end that
 * comes from elsewhere.
 */
#include "varnolt/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace varnolt {
namespace {

using namespace std::chrono_literals;

// Lookup needs equality on keys, which the defaulted == supplies member by member.
struct KeyA {
  std::string name;
  bool operator==(const KeyA&) const = default;
};
// Has the same layout as KeyA on purpose, so that only the type can tell the two keys apart.
struct KeyB {
  std::string name;
  bool operator==(const KeyB&) const = default;
};

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.IsDone());
  // With stop_possible() false, no stop can ever be requested through this token.
  EXPECT_FALSE(ctx.Done().stop_possible());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_EQ(ctx.Value(KeyA{"x"}), nullptr);
  bool ran = false;
  auto reg = ctx.OnCancel([&] { ran = true; });
  // WaitFor answers whether the context ended, so false means that the time ran out first.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ran);
  // A sleep that runs its full length yields a value; one cut short by the context yields the
  // context's error.
  EXPECT_TRUE(SleepFor(ctx, 1ms).has_value());
}

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value node between child and grandchild shows that a cancel also travels through nodes
  // that have no cancel function of their own.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, KeyA{"k"}, 1));
  auto [other, cancel_other] = WithCancel(parent);

  // A sibling is ended first, while parent is still live, to show that a cancel does not climb
  // upwards.
  cancel_other();
  ASSERT_TRUE(other.Err());
  EXPECT_EQ(other.Err()->Text(), "context canceled");
  EXPECT_FALSE(parent.Err());

  cancel_parent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->IsDone());
    EXPECT_TRUE(c->Err()->Is(ErrCanceled()));
    EXPECT_FALSE(c->Err()->Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(c->Done().stop_requested());
  }
  cancel_child();  // harmless after the fact, and twice
  cancel_child();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));

  // A child of a finished context is born finished.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
  cancel_grandchild();
  cancel_late();
}

TEST(ContextTest, DeadlinesEndWithTheirOwnError) {
  // The wait below ends by the deadline alone, as cancel is not called until the error has been
  // read.
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  cancel();  // the first reason stays
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));

  // A deadline already past ends the context during construction, so Err() can be read without a
  // Wait().
  auto [past, cancel_past] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded()));
  cancel_past();

  // A parent's earlier deadline stays in force; a child's earlier one is its own.
  auto [outer, cancel_outer] = WithTimeout(Background(), 1h);
  auto [later, cancel_later] = WithTimeout(outer, 2h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(outer, 10ms);
  EXPECT_LT(*sooner.Deadline(), *outer.Deadline());
  sooner.Wait();
  EXPECT_TRUE(sooner.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.Err());
  cancel_outer();
  // The hour never ran out, so later reports the cancel it got from outer and not a deadline.
  EXPECT_TRUE(later.Err()->Is(ErrCanceled()));
  cancel_later();
  cancel_sooner();
}

// A kept deadline ends only when its holder says so, or with its parent.
TEST(ContextTest, AKeptDeadlineEndsByItsHolderOrItsParent) {
  // One reading of the clock serves the whole test, so that deadlines can be compared for exact
  // equality.
  const auto now = Context::Clock::now();
  KeptDeadline kept(Background(), now + 10ms);
  EXPECT_EQ(kept.Ctx().Deadline(), now + 10ms);
  // Waits 50 ms against a deadline of 10 ms, so the deadline is well past when this returns false.
  EXPECT_FALSE(kept.Ctx().WaitFor(50ms));  // nothing ends it by itself
  kept.Expire();
  EXPECT_TRUE(kept.Ctx().Err()->Is(ErrDeadlineExceeded()));
  kept.Cancel();  // the first reason stays
  EXPECT_TRUE(kept.Ctx().Err()->Is(ErrDeadlineExceeded()));

  // The reverse order of the case above: Cancel comes first, so the later Expire changes nothing.
  KeptDeadline done(Background(), now + 1h);
  done.Cancel();
  done.Expire();
  EXPECT_TRUE(done.Ctx().Err()->Is(ErrCanceled()));

  // Built past its deadline, it is finished without a call to Expire.
  EXPECT_TRUE(KeptDeadline(Background(), now - 1s).Ctx().Err()->Is(ErrDeadlineExceeded()));

  auto [outer, cancel_outer] = WithTimeout(Background(), 1h);
  // Two hours asked for under a parent with one hour: the parent's deadline is the one reported.
  KeptDeadline later(outer, now + 2h);
  EXPECT_EQ(later.Ctx().Deadline(), outer.Deadline());
  cancel_outer();
  EXPECT_TRUE(later.Ctx().Err()->Is(ErrCanceled()));
}

TEST(ContextTest, ValuesAreFoundByKeyTypeAndValue) {
  Context ctx = WithValue(Background(), KeyA{"name"}, std::string("a"));
  auto [cancellable, cancel] = WithCancel(ctx);
  Context inner = WithValue(cancellable, KeyA{"name"}, std::string("inner"));
  // The chain is now "other", then "name" = "inner", then the cancellable node, then "name" = "a".
  // A lookup starts at the newest node, which is why the outer "name" is hidden from inner but
  // still found from ctx.
  inner = WithValue(inner, KeyA{"other"}, 7);

  const std::any* v = inner.Value(KeyA{"name"});
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*v), "inner");  // the nearest wins
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(KeyA{"name"})), "a");
  EXPECT_EQ(std::any_cast<int>(*inner.Value(KeyA{"other"})), 7);
  // Same letters, other key type: no match; nor a plain string key.
  EXPECT_EQ(inner.Value(KeyB{"name"}), nullptr);
  EXPECT_EQ(inner.Value(std::string("name")), nullptr);
  EXPECT_EQ(inner.Value(KeyA{"missing"}), nullptr);
  // Value nodes end with their parent.
  cancel();
  EXPECT_TRUE(inner.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(ctx.Err());
}

TEST(ContextTest, CallbacksRunOnceOnCancelOrAtOnceWhenDone) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  int dropped_runs = 0;
  auto reg = ctx.OnCancel([&] { ++runs; });
  {
    // The registration is destroyed at the end of this block, and its callback goes with it.
    auto dropped = ctx.OnCancel([&] { ++dropped_runs; });
  }
  auto reset = ctx.OnCancel([&] { ++dropped_runs; });
  // Assigning an empty registration drops the callback just as destruction does.
  reset = {};
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);

  bool at_once = false;
  auto late = ctx.OnCancel([&] { at_once = true; });
  // Read straight after registering, with no wait, so the callback must have run inside OnCancel.
  EXPECT_TRUE(at_once);
}

// Labelled concurrency: runs under ThreadSanitizer in CI.
TEST(ContextTest, CancelFromAnotherThreadWakesEveryWaiter) {
  auto [root, cancel] = WithCancel(Background());
  // The hour-long limits leave the cancel as the only practical way out; a lost wake-up would hang
  // the test and not pass it.
  auto [child, cancel_child] = WithTimeout(root, 1h);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    waiters.emplace_back([&, i] {
      switch (i) {
        case 0:
          child.Wait();
          break;
        case 1:
          EXPECT_TRUE(child.WaitFor(1h));
          break;
        case 2: {
          auto r = SleepFor(child, 1h);
          // A failed ASSERT returns from the lambda, which skips ++woken and so also fails the
          // count at the end.
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().Is(ErrCanceled()));
          break;
        }
        default: {
          std::atomic<bool> flag{false};
          // Declared after flag and thus destroyed before it, so the callback is dropped while
          // flag still exists.
          auto reg = child.OnCancel([&] { flag = true; });
          while (!flag) std::this_thread::sleep_for(1ms);
        }
      }
      ++woken;
    });
  }
  // Gives the waiters time to block first. The outcome does not hang on it, as a late waiter finds
  // the context already done.
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  cancel_child();
}

TEST(ContextTest, RacingCancelsAndRegistrationsAreSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    // Timeouts run from 0 to 49 microseconds (round 57 gives 7), so the deadline lands before,
    // between or after the two cancels.
    auto [child, cancel_child] = WithTimeout(parent, std::chrono::microseconds(round % 50));
    std::atomic<int> runs{0};
    std::thread a([&] { cancel_parent(); });
    std::thread b([&] { cancel_child(); });
    std::thread c([&] {
      auto reg = child.OnCancel([&] { ++runs; });
      child.Wait();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(child.IsDone());
    // Zero is accepted as well as one, but a second run would mean that two enders both fired the
    // callback.
    EXPECT_LE(runs, 1);
  }
}

}  // namespace
}  // namespace varnolt
