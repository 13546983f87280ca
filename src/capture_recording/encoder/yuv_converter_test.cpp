#include "src/capture_recording/encoder/yuv_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "src/capture_recording/encoder/test_media.h"

namespace {

using namespace brisko::capture_recording;

// A BGRA picture with detail in every row, so that a row taken from the wrong place shows.
std::vector<std::uint8_t> busy_picture(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  std::vector<std::uint8_t> p(stride * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.data() + stride * y + x * 4;
      px[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
      px[1] = static_cast<std::uint8_t>(x * y + 11);
      px[2] = static_cast<std::uint8_t>(255 - x * 5 + y);
      px[3] = 255;
    }
  }
  return p;
}

std::vector<std::uint8_t> bytes(const VideoFrame& f) {
  return {f.pixels.data(), f.pixels.data() + f.pixels.size()};
}

// Rows given from a band with something drawn over them convert exactly as the whole picture
// with that drawing in it: the converter's work across slices is the same as in one pass.
TEST(Yuv420Converter, ABandOfRowsStandsInForThePicturesOwnRows) {
  const std::uint32_t w = 96;
  const std::uint32_t h = 64;
  const std::size_t stride = w * 4 + 32;  // padded rows, like a grab's
  const auto picture = busy_picture(w, h, stride);
  struct Case {
    std::uint32_t top, rows;
  };
  for (const Case c : {Case{0, 8}, Case{20, 14}, Case{2, 2}, Case{50, 14}, Case{0, 64}}) {
    // The band: the picture's rows with a bright square drawn over them.
    std::vector<std::uint8_t> band(std::size_t{w} * 4 * c.rows);
    auto whole = picture;
    for (std::uint32_t r = 0; r < c.rows; ++r) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* from = picture.data() + stride * (c.top + r) + x * 4;
        std::uint8_t* to = band.data() + std::size_t{w} * 4 * r + x * 4;
        std::copy_n(from, 4, to);
        if (x >= 30 && x < 50) to[0] = to[1] = to[2] = 250;
        std::copy_n(to, 4, whole.data() + stride * (c.top + r) + x * 4);
      }
    }
    Yuv420Converter converter;
    VideoFrame banded;
    ASSERT_TRUE(converter.convert({picture.data(), stride, w, h},
                                  BgraBand{band.data(), std::size_t{w} * 4, c.top, c.rows},
                                  banded));
    VideoFrame reference;
    ASSERT_TRUE(converter.convert({whole.data(), stride, w, h}, std::nullopt, reference));
    EXPECT_EQ(banded.format, FrameFormat::Yuv420p);
    EXPECT_EQ(banded.pixels.size(), yuv420p_size(w, h));
    EXPECT_EQ(bytes(banded), bytes(reference)) << "band at " << c.top << " of " << c.rows;
  }
}

// Every pixel is the BT.601 studio-range value of its colour (the matrix and range that decoders
// assume for an untagged stream), and every chroma sample that of its 2x2 block's mean colour,
// to within one level of rounding, on a picture with detail everywhere.
TEST(Yuv420Converter, EveryValueIsTheBt601StudioRangeValueOfItsPixels) {
  const std::uint32_t w = 128, h = 72;
  const std::size_t stride = w * 4 + 8;
  const auto picture = busy_picture(w, h, stride);
  Yuv420Converter converter;
  VideoFrame f;
  ASSERT_TRUE(converter.convert({picture.data(), stride, w, h}, std::nullopt, f));
  auto channel = [&](std::uint32_t x, std::uint32_t y, int k) {
    return static_cast<double>(picture[stride * y + x * 4 + k]);
  };
  int worst = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double r = channel(x, y, 2), g = channel(x, y, 1), b = channel(x, y, 0);
      const double luma = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
      worst =
          std::max(worst, static_cast<int>(std::lround(std::abs(f.plane(0)[w * y + x] - luma))));
    }
  }
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      double r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          r += channel(2 * cx + dx, 2 * cy + dy, 2) / 4;
          g += channel(2 * cx + dx, 2 * cy + dy, 1) / 4;
          b += channel(2 * cx + dx, 2 * cy + dy, 0) / 4;
        }
      }
      const double cb = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
      const double cr = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
      worst = std::max(worst,
                       static_cast<int>(std::lround(std::abs(f.plane(1)[w / 2 * cy + cx] - cb))));
      worst = std::max(worst,
                       static_cast<int>(std::lround(std::abs(f.plane(2)[w / 2 * cy + cx] - cr))));
    }
  }
  EXPECT_LE(worst, 1);
}

// Solid colours come out as BT.601 studio-range values, and back as the colour.
TEST(Yuv420Converter, SolidColoursGiveStudioRangeYuv) {
  struct Case {
    std::uint32_t rgb;
    int y, u, v;
  };
  for (const Case c : {Case{0x000000, 16, 128, 128}, Case{0xffffff, 235, 128, 128},
                       Case{0xff0000, 82, 90, 240}, Case{0x3070b0, 102, 166, 95}}) {
    const std::uint32_t w = 16, h = 8;
    std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
      p[i] = c.rgb & 0xff;
      p[i + 1] = (c.rgb >> 8) & 0xff;
      p[i + 2] = (c.rgb >> 16) & 0xff;
      p[i + 3] = 255;
    }
    Yuv420Converter converter;
    VideoFrame f;
    ASSERT_TRUE(converter.convert({p.data(), w * 4, w, h}, std::nullopt, f));
    EXPECT_NEAR(f.plane(0)[w * 3 + 5], c.y, 1) << std::hex << c.rgb;
    EXPECT_NEAR(f.plane(1)[w / 2 + 3], c.u, 1) << std::hex << c.rgb;
    EXPECT_NEAR(f.plane(2)[w / 2 + 3], c.v, 1) << std::hex << c.rgb;
    const auto back = brisko::capture_recording::testing::to_packed_bgra(f);
    const std::uint8_t* px = back.data() + (std::size_t{w} * 3 + 5) * 4;
    EXPECT_TRUE(brisko::capture_recording::testing::colour_near(
        (std::uint32_t{px[2]} << 16) | (px[1] << 8) | px[0], c.rgb))
        << std::hex << c.rgb;
  }
}

TEST(Yuv420Converter, OddSizesShortRowsAndOddBandsAreRefused) {
  std::vector<std::uint8_t> p(64 * 64 * 4);
  Yuv420Converter converter;
  VideoFrame f;
  EXPECT_FALSE(converter.convert({p.data(), 63 * 4, 63, 64}, std::nullopt, f));
  EXPECT_FALSE(converter.convert({p.data(), 64 * 4, 64, 63}, std::nullopt, f));
  EXPECT_FALSE(converter.convert({p.data(), 60 * 4, 64, 64}, std::nullopt, f));
  EXPECT_FALSE(converter.convert({p.data(), 64 * 4, 64, 64}, BgraBand{p.data(), 64 * 4, 3, 4}, f));
  EXPECT_FALSE(converter.convert({p.data(), 64 * 4, 64, 64}, BgraBand{p.data(), 64 * 4, 2, 3}, f));
  // Rows that do not start on whole pixels (the words the conversion reads).
  EXPECT_FALSE(converter.convert({p.data() + 1, 64 * 4, 62, 62}, std::nullopt, f));
  EXPECT_FALSE(converter.convert({p.data(), 64 * 4 - 2, 62, 62}, std::nullopt, f));
  EXPECT_FALSE(
      converter.convert({p.data(), 64 * 4, 64, 64}, BgraBand{p.data() + 2, 64 * 4, 2, 2}, f));
  EXPECT_TRUE(converter.convert({p.data(), 64 * 4, 64, 64}, std::nullopt, f));
  EXPECT_TRUE(f.is_complete());
}

// A picture shared out in bands of rows between the caller and the conversion threads gives the
// same bytes as one pass, whatever the number of parts (more parts than row pairs included),
// and the threads serve picture after picture.
TEST(ConversionWorkers, BandsOfRowsOnTheThreadsGiveTheSameFrameAsOnePass) {
  const std::uint32_t w = 96;
  const std::uint32_t h = 70;  // 35 row pairs: no number of parts divides them all evenly
  const std::size_t stride = w * 4 + 16;
  const auto picture = busy_picture(w, h, stride);
  std::vector<std::uint8_t> band(std::size_t{w} * 4 * 6, 240);
  const BgraRows rows{picture.data(), stride, w, h};
  const std::optional<BgraBand> cursor = BgraBand{band.data(), std::size_t{w} * 4, 32, 6};
  Yuv420Converter converter;
  VideoFrame reference;
  ASSERT_TRUE(converter.convert(rows, cursor, reference));

  ConversionWorkers workers(3);
  EXPECT_EQ(workers.threads(), 3u);
  for (unsigned parts : {1u, 2u, 7u, 8u, 35u, 50u}) {
    SCOPED_TRACE(parts);
    for (int round = 0; round < 3; ++round) {
      VideoFrame out;
      ASSERT_TRUE(Yuv420Converter::prepare(rows, cursor, out));
      std::vector<int> runs(parts, 0);
      workers.run(
          [&](unsigned part) {
            ++runs[part];
            Yuv420Converter::convert_part(rows, cursor, out, part, parts);
          },
          parts);
      EXPECT_EQ(runs, std::vector<int>(parts, 1)) << "every part runs once";
      EXPECT_EQ(bytes(out), bytes(reference));
    }
  }
}

TEST(EvenRowsCovering, WidensToWholeChromaRowsInsideThePicture) {
  struct Case {
    std::int64_t top, rows;
    std::uint32_t height;
    bool any;
    std::uint32_t first, count;
  };
  const Case cases[] = {
      {10, 4, 100, true, 10, 4},     {7, 3, 100, true, 6, 4},     {7, 4, 100, true, 6, 6},
      {-5, 10, 100, true, 0, 6},     {95, 10, 100, true, 94, 6},  {99, 1, 100, true, 98, 2},
      {100, 5, 100, false, 0, 0},    {-20, 10, 100, false, 0, 0}, {40, 0, 100, false, 0, 0},
      {-50, 400, 100, true, 0, 100},
  };
  for (const auto& c : cases) {
    const auto span = even_rows_covering(c.top, c.rows, c.height);
    ASSERT_EQ(span.has_value(), c.any) << c.top << "+" << c.rows;
    if (!span) continue;
    EXPECT_EQ(span->top, c.first) << c.top << "+" << c.rows;
    EXPECT_EQ(span->rows, c.count) << c.top << "+" << c.rows;
  }
}

TEST(FrameBuffer, KeepsBytesWhenGrownAndCopiesDeeply) {
  FrameBuffer a(10);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.data()[9], 0) << "fresh bytes read as zero";
  a.data()[3] = 42;
  a.resize(1 << 20);
  EXPECT_EQ(a.data()[3], 42);
  a.resize(5);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_GE(a.capacity(), std::size_t{1} << 20) << "shrinking keeps the block";
  FrameBuffer b = a;
  b.data()[3] = 7;
  EXPECT_EQ(a.data()[3], 42);
  EXPECT_EQ(b.size(), 5u);
  FrameBuffer c = std::move(a);
  EXPECT_EQ(c.data()[3], 42);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  const std::uint8_t src[] = {1, 2, 3};
  c.assign(src, src + 3);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.data()[2], 3);
}

}  // namespace
