#include "platform/audio_devices/capture_clock.h"

#include <gtest/gtest.h>

namespace brisko::platform::audio_devices {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t k10ms = kRate / 100;

double ms(std::chrono::nanoseconds t) {
  return std::chrono::duration<double, std::milli>(t).count();
}

TEST(CaptureClock, PiecesOfALateBlockAreStampedBackFromTheBlocksLastPiece) {
  // Sound captured from t = 1 s on arrives in blocks of 250 ms, each at its end plus 30 ms,
  // split into 10 ms pieces that come 0.1 ms apart.
  CaptureClock clock(kRate);
  std::uint64_t received = 0;
  const auto origin = 1s;
  for (int block = 0; block < 8; ++block) {
    const auto due = origin + (block + 1) * 250ms + 30ms;
    for (int piece = 0; piece < 25; ++piece) {
      received += k10ms;
      clock.arrived(due + piece * 100us, received);
    }
    // Every piece of the block, read after the burst, sits where it was captured but for the
    // 30 ms the block came late (which no arrival shows) and the 2.4 ms the burst took.
    for (int piece = 0; piece < 25; ++piece) {
      const std::uint64_t index = static_cast<std::uint64_t>(block * 25 + piece) * k10ms;
      const auto truth = origin + std::chrono::microseconds(index * 1'000'000 / kRate);
      EXPECT_NEAR(ms(*clock.time_of(index) - truth), 30 + 2.4, 0.1)
          << "block " << block << " piece " << piece;
    }
  }
}

TEST(CaptureClock, JitterOfTheArrivalsIsNotInTheStamps) {
  CaptureClock clock(kRate);
  const int delays_ms[] = {3, 9, 1, 15, 4, 1, 7, 22, 2, 1};
  std::uint64_t received = 0;
  for (int k = 0; k < 100; ++k) {
    received += k10ms;
    clock.arrived(2s + (k + 1) * 10ms + std::chrono::milliseconds(delays_ms[k % 10]), received);
  }
  // The least delay (1 ms) is what the stamps keep: sample n sits at 2 s + n / rate + 1 ms.
  for (std::uint64_t n : {0ull, 480ull * 37, 480ull * 99}) {
    EXPECT_NEAR(ms(*clock.time_of(n) - 2s - std::chrono::microseconds(n * 1'000'000 / kRate)), 1.0,
                0.01);
  }
  EXPECT_FALSE(CaptureClock(kRate).time_of(0));
}

TEST(CaptureClock, FollowsADeviceClockThatRunsFastOrSlow) {
  for (const double ppm : {300.0, -300.0}) {
    SCOPED_TRACE(ppm);
    CaptureClock clock(kRate);
    // The device delivers 10 ms of its own samples every 10 ms * (1 - ppm), 2 ms late.
    std::uint64_t received = 0;
    std::chrono::nanoseconds t = 0s;
    for (int k = 0; k < 60'000; ++k) {  // ten minutes
      received += k10ms;
      t = std::chrono::nanoseconds(static_cast<std::int64_t>((k + 1) * 10e6 * (1 - ppm * 1e-6)));
      clock.arrived(t + 2ms, received);
    }
    // The last sample delivered was captured at t: the stamp is within the window's share of
    // the drift (5 s * 300 ppm = 1.5 ms) of that.
    const auto last = *clock.time_of(received) - t;
    EXPECT_NEAR(ms(last), 2.0, 1.6);
  }
}

}  // namespace
}  // namespace brisko::platform::audio_devices
