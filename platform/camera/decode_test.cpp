#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/camera/camera.h"
#include "platform/camera/generator.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace cam = brisko::platform::camera;

namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One frame of FFmpeg's test picture in `pix_fmt` (rawvideo), or as a JPEG when pix_fmt is
// "mjpeg"; and the same picture converted by FFmpeg to RGBA.
std::vector<uint8_t> ffmpeg_frame(const brisko::testing::TempDir& dir, const std::string& pix_fmt,
                                  const std::string& name) {
  const auto out = dir / name;
  std::vector<std::string> argv = {
      "ffmpeg",    "-v",    "error", "-y",
      "-f",        "lavfi", "-i",    "testsrc2=size=96x64:rate=1,gblur=sigma=4",
      "-frames:v", "1"};
  if (pix_fmt == "mjpeg") {
    argv.insert(argv.end(), {"-pix_fmt", "yuvj422p", "-q:v", "2", "-f", "mjpeg"});
  } else {
    argv.insert(argv.end(), {"-sws_flags", "accurate_rnd+full_chroma_int+bitexact", "-pix_fmt",
                             pix_fmt, "-f", "rawvideo"});
  }
  argv.push_back(out.string());
  auto r = brisko::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_bytes(out);
}

std::vector<uint8_t> ffmpeg_rgba_of(const brisko::testing::TempDir& dir,
                                    const std::filesystem::path& input, const std::string& in_fmt) {
  const auto out = dir / (input.filename().string() + ".rgba");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (in_fmt != "mjpeg") {
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", in_fmt, "-s", "96x64"});
  }
  argv.insert(argv.end(),
              {"-i", input.string(), "-sws_flags", "accurate_rnd+full_chroma_int+bitexact",
               "-pix_fmt", "rgba", "-f", "rawvideo", out.string()});
  auto r = brisko::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_bytes(out);
}

int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  return worst;
}

}  // namespace

// Frames made by FFmpeg (of a softened test picture) decode to the picture FFmpeg itself makes
// of them. FFmpeg interpolates shared chroma and rounds a little differently, hence the small
// tolerances; a swapped chroma pair or a wrong offset is off by far more.
TEST(CameraDecode, FramesMadeByFfmpegDecodeToItsPicture) {
  brisko::testing::TempDir dir;
  struct Case {
    std::string ffmpeg_fmt;
    cam::FrameFormat format;
    int tolerance;
  };
  for (const Case& c :
       {Case{"yuyv422", cam::FrameFormat::Yuyv, 24}, Case{"nv12", cam::FrameFormat::Nv12, 24},
        Case{"mjpeg", cam::FrameFormat::Mjpeg, 6}, Case{"gray", cam::FrameFormat::Gray, 0},
        Case{"rgb24", cam::FrameFormat::Rgb, 0}, Case{"bgr24", cam::FrameFormat::Bgr, 0}}) {
    SCOPED_TRACE(c.ffmpeg_fmt);
    cam::RawFrame raw{ffmpeg_frame(dir, c.ffmpeg_fmt, c.ffmpeg_fmt + ".raw"), 96, 64, c.format};
    ASSERT_FALSE(raw.bytes.empty());
    auto expected = ffmpeg_rgba_of(dir, dir / (c.ffmpeg_fmt + ".raw"), c.ffmpeg_fmt);
    auto got = cam::decode_to_rgba(raw);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 96u);
    EXPECT_EQ(got->height, 64u);
    ASSERT_EQ(got->pixels.size(), expected.size());
    for (std::size_t i = 3; i < got->pixels.size(); i += 4) ASSERT_EQ(got->pixels[i], 255);
    if (c.format == cam::FrameFormat::Yuyv || c.format == cam::FrameFormat::Nv12) {
      // Chroma is shared by neighbours here and interpolated by FFmpeg: compare the mean error
      // too, which a real fault raises far above a few levels.
      double sum = 0;
      for (std::size_t i = 0; i < got->pixels.size(); ++i) {
        sum += std::abs(int(got->pixels[i]) - int(expected[i]));
      }
      EXPECT_LT(sum / got->pixels.size(), 2.0);
    }
    EXPECT_LE(max_difference(got->pixels, expected), c.tolerance);
  }
}

// The integer BT.601 formula on exact values: black, white and the primaries.
TEST(CameraDecode, YuyvUsesTheStudioRangeFormulaPerPixel) {
  // Two pixel pairs: (Y 16, 235 | U 128, V 128) and (Y 81, 145 | U 90, V 240).
  cam::RawFrame f{{16, 128, 235, 128, 81, 90, 145, 240}, 4, 1, cam::FrameFormat::Yuyv};
  auto got = cam::decode_to_rgba(f);
  ASSERT_TRUE(got) << got.error();
  const std::vector<uint8_t> expected = {0,   0, 0, 255, 255, 255, 255, 255,
                                         255, 0, 0, 255, 255, 74,  74,  255};
  EXPECT_EQ(got->pixels, expected);
}

TEST(CameraDecode, MalformedFramesAreRefused) {
  // Plain values only: each frame is made in the loop. (A table of frames, each owning its
  // vector, makes g++ -O2 warn about the table's clean-up path.)
  struct Case {
    std::initializer_list<uint8_t> bytes;
    uint32_t width;
    uint32_t height;
    cam::FrameFormat format;
    const char* error_part;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, 1, cam::FrameFormat::Yuyv, "not whole pixel pairs"},
      {{1, 2, 3, 4}, 4, 1, cam::FrameFormat::Yuyv, "short"},
      {{0, 0, 0, 0, 0, 0}, 3, 2, cam::FrameFormat::Nv12, "even"},
      {{0, 0, 0, 0, 0}, 2, 2, cam::FrameFormat::Nv12, "does not fit"},
      {{0, 0, 0, 0, 0}, 2, 1, cam::FrameFormat::Rgb, "short"},
      {{0xff, 0xd8, 0x00}, 2, 2, cam::FrameFormat::Mjpeg, "JPEG"},
      {{}, 0, 0, cam::FrameFormat::Gray, "no size"},
  };
  for (const Case& c : cases) {
    const cam::RawFrame frame{c.bytes, c.width, c.height, c.format};
    auto got = cam::decode_to_rgba(frame);
    ASSERT_FALSE(got) << cam::format_name(frame.format);
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
  }
}

// The test-pattern camera goes through the same opening and decoding; its frames carry their
// numbers, in order, at its rate.
TEST(TestPatternCamera, FramesCarryTheirNumbersInOrder) {
  cam::set_generator_cameras({{"Pattern A", {{640, 360, cam::FrameFormat::Yuyv, 30}}}});
  auto list = cam::enumerate();
  ASSERT_TRUE(list);
  auto it = std::find_if(list->begin(), list->end(), [](auto& c) { return c.name == "Pattern A"; });
  ASSERT_NE(it, list->end());
  auto device =
      cam::open(*it, {cam::Request::Kind::Exact, {640, 360, cam::FrameFormat::Yuyv, 30}, {}});
  ASSERT_TRUE(device) << device.error();
  ASSERT_TRUE((*device)->open_stream());
  const auto start = std::chrono::steady_clock::now();
  std::optional<uint32_t> last;
  for (int i = 0; i < 6; ++i) {
    auto raw = (*device)->grab(std::chrono::milliseconds(500));
    ASSERT_TRUE(raw) << raw.error().text;
    auto rgba = cam::decode_to_rgba(*raw);
    ASSERT_TRUE(rgba);
    auto n = cam::read_frame_number(rgba->pixels.data(), rgba->width, rgba->height, true);
    ASSERT_TRUE(n);
    if (last) {
      EXPECT_GT(*n, *last);
    }
    last = n;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
      << "six frames at 30 per second take at least 5/30 s";

  cam::set_generator_unplugged("Pattern A", true);
  auto gone = (*device)->grab(std::chrono::milliseconds(500));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, cam::GrabError::Kind::Lost);
  list = cam::enumerate();
  EXPECT_EQ(
      std::count_if(list->begin(), list->end(), [](auto& c) { return c.name == "Pattern A"; }), 0);
  cam::set_generator_cameras({});
}

TEST(TestPatternCamera, ABusyCameraOpensButDoesNotStream) {
  cam::set_generator_cameras({{"Pattern B", cam::default_generator_formats(), false, true}});
  auto list = cam::enumerate();
  auto it = std::find_if(list->begin(), list->end(), [](auto& c) { return c.name == "Pattern B"; });
  ASSERT_NE(it, list->end());
  auto device = cam::open(*it, {});
  ASSERT_TRUE(device);
  auto r = (*device)->open_stream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device or resource busy");
  cam::set_generator_cameras({});
}
