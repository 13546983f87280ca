/*
 * Checks the stream description, the frame wrapping, the time conversion and the closing rules of
 * the channel ends. The audio tests build small byte buffers and compare sample counts, layouts
 * and contents of the resulting frames. The channel tests drop one end and observe the other, the
 * last of them with a second thread.
 */
#include "libs/media/data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "libs/media/channel_ends.h"

namespace brisko::media {
namespace {

TEST(AudioInfoTest, FromStreamConfigMapsFormatBufferAndChannels) {
  struct Case {
    InputConfig config;
    AVSampleFormat format;
    std::uint16_t channels;
    std::uint32_t buffer;
  };
  // The rows cover clamping from above (6 to 2) and below (0 to 1), a missing range falling back
  // to 1024, and a present range using its maximum, 4096.
  const std::vector<Case> cases = {
      {{6, 48000, std::nullopt, DeviceSampleFormat::F32}, AV_SAMPLE_FMT_FLT, 2, 1024},
      {{0, 44100, BufferSizeRange{256, 4096}, DeviceSampleFormat::I16}, AV_SAMPLE_FMT_S16, 1, 4096},
      {{2, 48000, std::nullopt, DeviceSampleFormat::U16}, AV_SAMPLE_FMT_S16, 2, 1024},
  };
  for (const auto& c : cases) {
    const AudioInfo info = AudioInfo::from_stream_config(c.config);
    EXPECT_EQ(info.sample_format, c.format);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.buffer_size, c.buffer);
    EXPECT_EQ(info.sample_rate, c.config.sample_rate);
    EXPECT_EQ(info.time_base.num, 1);
    EXPECT_EQ(info.time_base.den, 1'000'000);
  }
  EXPECT_STREQ(av_get_sample_fmt_name(AudioInfo::from_stream_config(cases[2].config).sample_format),
               "s16");
}

TEST(AudioInfoTest, WrapFrameCountsWholeSampleFramesAndKeepsPts) {
  AudioInfo flt = AudioInfo::packed_float_stereo(48000);
  std::vector<std::uint8_t> bytes(4096);
  // The bytes count up and wrap at 256, so samples copied from a shifted position would show in
  // the memcmp below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto frame = flt.wrap_frame(bytes, 777);
  ASSERT_TRUE(frame);
  // Float stereo takes 4 * 2 = 8 bytes per sample frame, and 4096 / 8 = 512.
  EXPECT_EQ((*frame)->nb_samples, 512);
  EXPECT_EQ((*frame)->ch_layout.nb_channels, 2);
  EXPECT_EQ((*frame)->ch_layout.u.mask, 0x3u);
  EXPECT_EQ((*frame)->pts, 777);
  EXPECT_EQ((*frame)->sample_rate, 48000);
  EXPECT_EQ(std::memcmp((*frame)->data[0], bytes.data(), 4096), 0);

  AudioInfo s16 = flt;
  s16.sample_format = AV_SAMPLE_FMT_S16;
  // Three bytes more than 1024 whole s16 stereo frames, to show that the tail is ignored.
  auto odd = s16.wrap_frame(std::vector<std::uint8_t>(4099, 1), 0);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->nb_samples, 1024);

  auto empty = s16.wrap_frame({}, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->nb_samples, 0);

  AudioInfo mono = s16;
  mono.channels = 1;
  auto m = mono.wrap_frame(std::vector<std::uint8_t>(8, 0), 0);
  ASSERT_TRUE(m);
  // Mono's default layout is the front centre bit, 0x4, whereas stereo is front left and right,
  // 0x3.
  EXPECT_EQ((*m)->ch_layout.u.mask, 0x4u);

  AudioInfo six = s16;
  six.channels = 6;
  EXPECT_FALSE(six.wrap_frame(std::vector<std::uint8_t>(24, 0), 0));
}

TEST(AudioInfoTest, WrapFrameDeinterleavesPlanarFormats) {
  AudioInfo info = AudioInfo::packed_float_stereo(48000);
  info.sample_format = AV_SAMPLE_FMT_FLTP;
  // Left samples are positive and right ones negative, so a mix-up of the planes shows in the
  // sign.
  const std::vector<float> samples = {1, -1, 2, -2, 3, -3};
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  auto frame = info.wrap_frame(bytes, 0);
  ASSERT_TRUE(frame);
  const auto* left = reinterpret_cast<const float*>((*frame)->extended_data[0]);
  const auto* right = reinterpret_cast<const float*>((*frame)->extended_data[1]);
  EXPECT_EQ(left[0], 1);
  EXPECT_EQ(left[2], 3);
  EXPECT_EQ(right[1], -2);
}

TEST(AudioInfoTest, SecondsToMicrosecondsSaturates) {
  EXPECT_EQ(seconds_to_us(2.5), 2'500'000);
  EXPECT_EQ(seconds_to_us(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(seconds_to_us(1e30), std::numeric_limits<std::int64_t>::max());
}

TEST(ChannelEndsTest, LastSenderDropClosesAfterQueuedItems) {
  auto [tx, rx] = make_channel<int>(4);
  {
    // The copy raises the sender count to 2. Leaving the scope lowers it to 1, so the channel must
    // stay open for the next send.
    Sender<int> second = tx;
    ASSERT_TRUE(second.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  // The last sender goes while 1 and 2 are still queued; both must arrive before recv() reports
  // the end.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelEndsTest, DroppedReceiverFailsWaitingSender) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The receiver moves into the thread, which drops it after 20 ms. The only slot is already taken
  // and nobody receives, so the send below can end only by the channel closing.
  std::jthread dropper([r = std::move(rx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.reset();
  });
  EXPECT_FALSE(tx.send(2));  // was waiting on the full channel
}

}  // namespace
}  // namespace brisko::media
