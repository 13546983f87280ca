/*
 * Exercises the channel's outcomes: full, closed, drained and timed out, with blocking calls made
 * from second threads.
 */
#include "foundation/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisko {
namespace {

TEST(Channel, FullIsVisibleAndValueIsKept) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(2), SendStatus::Sent);
  int v = 3;
  // Passed as an lvalue, so the test can see that a refused send did not move the value away.
  EXPECT_EQ(ch.try_send(v), SendStatus::Full);
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(ch.is_full());
}

TEST(Channel, CloseDeliversQueuedItemsThenClosed) {
  Channel<int> ch(4);
  ch.try_send(7);
  ch.close();
  EXPECT_EQ(ch.try_send(8), SendStatus::Closed);
  EXPECT_EQ(ch.recv(), 7);
  EXPECT_EQ(ch.recv(), std::nullopt);
  int out = 0;
  EXPECT_EQ(ch.try_recv(out), RecvStatus::Closed);
}

TEST(Channel, BlockingSendWaitsForRoomAndCloseWakesWaiters) {
  Channel<int> ch(1);
  ch.try_send(1);
  // With one slot, 2 can enter only after 1 is taken, whichever thread runs first.
  std::jthread producer([&] { EXPECT_EQ(ch.send(2), SendStatus::Sent); });
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  // Whether close() comes before or during the wait, recv() ends with nullopt; the jthread joins
  // at scope end, before the channel is destroyed.
  std::jthread consumer([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  ch.close();
}

TEST(Channel, TimedReceiveTimesOut) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.recv_for(out, std::chrono::milliseconds(5)), RecvStatus::TimedOut);
}

}  // namespace
}  // namespace brisko
