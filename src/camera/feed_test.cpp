/*
 * Exercises format choice directly, then runs whole feeds against generator cameras instead of
 * hardware. The fixture installs a camera list before a test and empties it afterwards; a feed
 * started by name then grabs from that list on its own thread. Tests watch the feed through its
 * frame channel, its stop request and the ended state shared with the thread. The 60 s waits are
 * upper bounds for slow machines, not expected durations.
 */
#include "src/camera/feed.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/camera/generator.h"

namespace c = brisko::camera;
namespace cam = brisko::platform::camera;
using namespace std::chrono_literals;
using F = cam::FrameFormat;

// Cases isolate the ranking keys one by one. In the second, 640x480 at 60 wins although 640x360 is
// nearer 16:9 and smaller, because rate is compared first. In the sixth, no format reaches 30 fps,
// so all three compete: 15 fps removes 640x360, then 16:9 puts 1280x720 ahead of 640x480.
TEST(CameraFormatChoice, PicksTheFastestNearest16By9SmallestFormat) {
  struct Case {
    const char* what;
    std::vector<cam::FormatChoice> offered;
    cam::FormatChoice chosen;
  };
  for (const Case& k : {
           Case{"smallest of equal 16:9 formats",
                {{1920, 1080, F::Mjpeg, 30}, {1280, 720, F::Mjpeg, 30}, {640, 360, F::Yuyv, 30}},
                {640, 360, F::Yuyv, 30}},
           Case{"a faster 4:3 beats them",
                {{1920, 1080, F::Mjpeg, 30}, {640, 360, F::Yuyv, 30}, {640, 480, F::Yuyv, 60}},
                {640, 480, F::Yuyv, 60}},
           Case{"29 fps is no candidate, 30 is",
                {{640, 360, F::Yuyv, 29}, {1280, 960, F::Yuyv, 30}},
                {1280, 960, F::Yuyv, 30}},
           Case{"a side of 2000 is no candidate, 1999 is",
                {{2000, 1125, F::Mjpeg, 60}, {1999, 1124, F::Mjpeg, 30}},
                {1999, 1124, F::Mjpeg, 30}},
           Case{"16:9 beats 4:3 of any size at one rate",
                {{320, 240, F::Yuyv, 30}, {1920, 1080, F::Mjpeg, 30}},
                {1920, 1080, F::Mjpeg, 30}},
           Case{"none qualifies: the best of all",
                {{640, 480, F::Yuyv, 15}, {1280, 720, F::Yuyv, 15}, {640, 360, F::Yuyv, 10}},
                {1280, 720, F::Yuyv, 15}},
           Case{"equal keys keep the camera's order",
                {{640, 360, F::Mjpeg, 30}, {640, 360, F::Yuyv, 30}},
                {640, 360, F::Mjpeg, 30}},
       }) {
    EXPECT_EQ(c::choose_format(k.offered), k.chosen) << k.what;
  }
  // With nothing offered, even the fallback to all formats has no candidate.
  EXPECT_EQ(c::choose_format({}), std::nullopt);
}

class CameraFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two cameras named "Feed Cam" differ in their formats on purpose: only the first offers
    // 640x360, so the width of a received frame tells which of them was opened.
    cam::set_generator_cameras({
        {"Feed Cam", {{640, 360, F::Yuyv, 30}, {1280, 720, F::Yuyv, 30}}},
        {"Feed Cam", {{1280, 720, F::Yuyv, 30}}},  // a second camera of the same name
        {"No Formats Cam", {}},
        {"Busy Cam", {{640, 360, F::Yuyv, 30}}, false, true},
    });
  }
  void TearDown() override { cam::set_generator_cameras({}); }
};

TEST_F(CameraFeed, ListsAndFindsCamerasByExactName) {
  auto names = c::list_cameras_impl();
  // Listing keeps duplicates, so a name alone does not identify one camera.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Feed Cam"), 2);
  auto found = c::query_camera_by_name("Feed Cam");
  ASSERT_TRUE(found);
  // Differs from the listed name only in case, which is enough to miss under a byte for byte
  // match.
  auto second = c::query_camera_by_name("feed cam");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Camera 'feed cam' not found");
}

TEST_F(CameraFeed, OpeningErrorsComeBackAsTheirTexts) {
  struct Case {
    const char* name;
    const char* error;
  };
  // Three ways to fail before any frame: no camera of that name, a camera with nothing to choose
  // from, and one that refuses to open. The caller gets the text of each from start_camera_feed
  // itself.
  for (const Case& k :
       {Case{"Nobody", "Camera 'Nobody' not found"},
        Case{"No Formats Cam", "No camera formats available"},
        Case{"Busy Cam", "Failed to open camera stream: Device or resource busy"}}) {
    auto feed = c::start_camera_feed(k.name);
    ASSERT_FALSE(feed) << k.name;
    EXPECT_EQ(feed.error(), k.error);
  }
}

// The first camera of the name opens in the chosen format; frames come as RGBA in order and
// stop when asked, releasing the camera.
TEST_F(CameraFeed, DeliversDecodedFramesInOrderUntilStopped) {
  auto feed = c::start_camera_feed("Feed Cam");
  ASSERT_TRUE(feed) << feed.error();
  // Kept for the whole test, so the frames still buffered when the thread ends can be drained
  // below.
  auto frames = feed->frames();
  std::optional<uint32_t> last;
  for (int i = 0; i < 5; ++i) {
    c::CameraFrame f;
    ASSERT_EQ(frames->recv_for(f, 60s), brisko::RecvStatus::Received);
    ASSERT_EQ(f.width, 640u) << "640x360 is the best format of the first camera";
    ASSERT_EQ(f.height, 360u);
    ASSERT_EQ(f.pixels->size(), 640u * 360 * 4);
    // Byte 3 is the alpha of the first pixel.
    EXPECT_EQ((*f.pixels)[3], 255);
    auto n = cam::read_frame_number(f.pixels->data(), f.width, f.height, true);
    ASSERT_TRUE(n);
    if (last) {
      // Greater, not exactly one more: numbers may skip when a frame is missed or dropped, but
      // must never repeat or go back.
      EXPECT_GT(*n, *last);
    }
    last = n;
  }
  EXPECT_EQ(feed->request_stop(), brisko::SendStatus::Sent);
  EXPECT_TRUE(feed->wait_ended(60s)) << "a stop is seen at the next check";
  EXPECT_EQ(feed->request_stop(), brisko::SendStatus::Closed) << "the thread has ended";
  c::CameraFrame f;
  // Closing does not discard what is buffered. The receiver gets the remaining frames first and
  // sees Closed only once the channel is empty, hence the drain before the check.
  while (frames->try_recv(f) == brisko::RecvStatus::Received) {
  }
  EXPECT_EQ(frames->try_recv(f), brisko::RecvStatus::Closed);
}

TEST_F(CameraFeed, DroppingTheHandleEndsTheFeed) {
  std::shared_ptr<c::FeedChannels> channels;
  {
    auto feed = c::start_camera_feed("Feed Cam");
    ASSERT_TRUE(feed);
    // Holds the shared state beyond the handle, which is destroyed at the end of this block and
    // thereby closes the stop channel.
    channels = feed->channels();
  }
  std::unique_lock lock(channels->mutex);
  // The predicate is tested before sleeping, so a feed that ended before this wait began is
  // noticed too.
  EXPECT_TRUE(channels->ended_cv.wait_for(lock, 60s, [&] { return channels->ended; }));
  // Still under the lock taken above. A stop by the owner leaves no reason behind; only a lost
  // device does.
  EXPECT_TRUE(channels->lost.empty());
}

TEST_F(CameraFeed, AnUnreadChannelStaysFullAndTheFeedRunsOn) {
  // Replaces the fixture's list. At 120 fps the camera is quicker than the 17 ms pause, so the
  // pause sets the pace.
  cam::set_generator_cameras({{"Fast Cam", {{320, 256, F::Yuyv, 120}}}});
  auto feed = c::start_camera_feed("Fast Cam");
  ASSERT_TRUE(feed);
  // 30 frames at one every 17 ms or so take about half a second.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Nothing receives here, so the size can only grow. If the deadline ends the loop first, the
  // check after it fails.
  while (feed->frames()->size() < c::kFrameChannelCapacity &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(feed->frames()->size(), c::kFrameChannelCapacity);
  // Time for roughly eleven more pauses of 17 ms, so the feed has further frames to offer to a
  // channel that is already full.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed->frames()->size(), c::kFrameChannelCapacity);
  c::CameraFrame first;
  ASSERT_EQ(feed->frames()->try_recv(first), brisko::RecvStatus::Received);
  EXPECT_EQ(cam::read_frame_number(first.pixels->data(), first.width, first.height, true), 0u)
      << "the oldest frames are kept, the newer ones dropped";
  // A timeout is the wanted result: the full channel has not ended the feed.
  EXPECT_FALSE(feed->wait_ended(50ms));
}

TEST_F(CameraFeed, AnUnpluggedCameraEndsItsFeedAndSaysWhy) {
  auto feed = c::start_camera_feed("Feed Cam");
  ASSERT_TRUE(feed);
  c::CameraFrame f;
  // One frame proves the feed is running, so the unplugging hits an open camera and not the
  // opening.
  ASSERT_EQ(feed->frames()->recv_for(f, 60s), brisko::RecvStatus::Received);
  cam::set_generator_unplugged("Feed Cam", true);
  ASSERT_TRUE(feed->wait_ended(60s));
  // The feed thread shares `lost` with its owner, so it is read under the mutex.
  std::lock_guard lock(feed->channels()->mutex);
  EXPECT_EQ(feed->channels()->lost, "No such device");
}
