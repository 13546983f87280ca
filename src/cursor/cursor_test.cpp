/*
 * Checks cursor blending on small synthetic frames, then the real capture path on an X11 display.
 * The blend tests build a one-colour image with `solid`, draw it through `Frame` and compare exact
 * bytes, covering colour mixing, inversion, clipping, row stride and desktop offset. The last test
 * moves the real pointer, captures the cursor twice and draws it into a screen grab.
 */
#include "src/cursor/cursor.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/screen_capture/capture.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"

using brisko::cursor::blend_cursor_onto_frame;
using brisko::cursor::CursorImage;

namespace {

// A w × h cursor image of one BGRA value.
CursorImage solid(int w, int h, std::array<std::uint8_t, 4> bgra, double x, double y, int hot_x = 0,
                  int hot_y = 0, bool from_mask = false) {
  // The image holds its pixels through a shared pointer, so copies of it, such as the one `offset`
  // returns, share this buffer.
  auto px = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < w * h; ++i) px->insert(px->end(), bgra.begin(), bgra.end());
  CursorImage img;
  img.pixels = px;
  img.width = w;
  img.height = h;
  img.x = x;
  img.y = y;
  img.hotspot_x = hot_x;
  img.hotspot_y = hot_y;
  img.visible = true;
  img.from_mask = from_mask;
  return img;
}

// A test frame with tightly packed rows, which lets `blend` rely on the default stride of 0. `at`
// does no bounds check, so coordinates must lie inside the frame.
struct Frame {
  int w, h;
  std::vector<std::uint8_t> px;
  Frame(int w_, int h_, std::array<std::uint8_t, 4> bgra) : w(w_), h(h_) {
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), bgra.begin(), bgra.end());
  }
  std::array<std::uint8_t, 4> at(int x, int y) const {
    const auto* p = &px[static_cast<std::size_t>((y * w + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
  }
  void blend(const CursorImage& img) {
    blend_cursor_onto_frame(px, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), img);
  }
};

}  // namespace

TEST(Blend, ColourRule) {
  struct Case {
    std::uint8_t alpha, frame_value, cursor_value, expected;
  } cases[] = {
      {255, 100, 200, 200},  // opaque: the cursor's colour exactly
      {128, 100, 200, 150},  // 150.196… truncated
      {0, 100, 200, 100},    // transparent: untouched
  };
  for (const auto& c : cases) {
    // Alpha 7 matches no other value in the cases, so a blend that wrote the alpha byte would show
    // up.
    Frame f(4, 4, {c.frame_value, c.frame_value, c.frame_value, 7});
    f.blend(solid(1, 1, {c.cursor_value, c.cursor_value, c.cursor_value, c.alpha}, 1, 1));
    EXPECT_EQ(f.at(1, 1)[0], c.expected) << int(c.alpha);
    EXPECT_EQ(f.at(1, 1)[3], 7) << "frame alpha is kept";
  }
}

TEST(Blend, WhiteIsPaintedInColourCursorsAndInvertsInMaskCursors) {
  Frame f(2, 1, {10, 200, 30, 255});
  f.blend(solid(1, 1, {255, 255, 255, 255}, 0, 0));
  EXPECT_EQ(f.at(0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // The same white pixel now comes from a mask cursor and lands on the untouched second pixel: 255
  // - 10 = 245, 255 - 200 = 55, 255 - 30 = 225.
  f.blend(solid(1, 1, {255, 255, 255, 255}, 1, 0, 0, 0, /*from_mask=*/true));
  EXPECT_EQ(f.at(1, 0), (std::array<std::uint8_t, 4>{245, 55, 225, 255}));
}

TEST(Blend, ClipsAtTheFrameEdgesAndIgnoresCursorsOutside) {
  // Hot spot (2, 2) at the frame's corner: only the lower-right 2 × 2 of a 4 × 4 image lands.
  Frame f(8, 8, {0, 0, 0, 0});
  f.blend(solid(4, 4, {9, 9, 9, 255}, 0, 0, 2, 2));
  EXPECT_EQ(f.at(0, 0)[0], 9);
  EXPECT_EQ(f.at(1, 1)[0], 9);
  // The image covers -2 to 1 on both axes, so (2, 2) is the first diagonal pixel beyond it.
  EXPECT_EQ(f.at(2, 2)[0], 0);
  // The first three positions only touch the right, bottom and left edges, which pins the
  // boundary: at x = -4 a 4-wide image ends exactly at column 0 and must draw nothing.
  for (auto [x, y] : {std::pair{8.0, 0.0}, {0.0, 8.0}, {-4.0, 0.0}, {100.0, 100.0}}) {
    Frame g(8, 8, {1, 1, 1, 1});
    g.blend(solid(4, 4, {9, 9, 9, 255}, x, y));
    EXPECT_EQ(g.px, Frame(8, 8, {1, 1, 1, 1}).px) << x << "," << y;
  }
  // Hidden cursors draw nothing.
  Frame h(8, 8, {1, 1, 1, 1});
  auto hidden = solid(4, 4, {9, 9, 9, 255}, 2, 2);
  hidden.visible = false;
  h.blend(hidden);
  EXPECT_EQ(h.px, Frame(8, 8, {1, 1, 1, 1}).px);
}

TEST(Blend, RowsFartherApartThanTheWidth) {
  // A 3 × 2 frame whose rows are 16 bytes apart: the padding is never written.
  std::vector<std::uint8_t> px(32, 1);
  // The 4 x 4 image is larger than the frame, so it is also clipped on the right and at the
  // bottom.
  blend_cursor_onto_frame(px, 3, 2, solid(4, 4, {9, 9, 9, 255}, 0, 0), 16);
  for (int y = 0; y < 2; ++y) {
    for (int b = 0; b < 16; ++b) {
      // Bytes 0 to 11 hold the three pixels and every fourth byte is alpha; alpha and the padding
      // from 12 to 15 must keep their 1.
      const bool in_pixel = b < 12 && b % 4 != 3;
      EXPECT_EQ(px[static_cast<std::size_t>(y * 16 + b)], in_pixel ? 9 : 1) << y << " " << b;
    }
  }
}

TEST(Blend, OffsetPlacesTheCursorOnAScreenAwayFromTheDesktopOrigin) {
  // A monitor at desktop x 1920: a cursor at desktop (1930, 5) is at frame (10, 5).
  Frame f(32, 16, {0, 0, 0, 0});
  f.blend(brisko::cursor::offset(solid(1, 1, {50, 50, 50, 255}, 1930, 5), 1920, 0));
  EXPECT_EQ(f.at(10, 5)[0], 50);
}

TEST(CursorCache, CreatesItsFolder) {
  brisko::testing::TempDir dir;
  auto cache = brisko::cursor::CursorCache::create(dir / "a" / "brisko_cursor_cache");
  EXPECT_TRUE(std::filesystem::is_directory(cache.folder()));
  // A folder that cannot be made is only a warning.
  auto bad = brisko::cursor::CursorCache::create("/proc/no/such");
  EXPECT_EQ(bad.folder(), "/proc/no/such");
}

TEST(CaptureCursor, FollowsThePointerAndDrawsWhereItIs) {
  BRISKO_REQUIRE_X11();
  using brisko::testing::run;
  brisko::testing::TestWindow w(400, 300, 200, 200, 0x2060a0);
  ASSERT_EQ(run({"xdotool", "mousemove", "500", "400"}).exit_code, 0);
  // The pointer is moved by a separate program, so the display gets a moment to settle before the
  // capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto img = brisko::cursor::capture_cursor();
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->x, 500);
  EXPECT_EQ(img->y, 400);
  ASSERT_TRUE(img->visible);
  EXPECT_GT(img->width, 0);
  // Holding this copy keeps the first buffer alive, so the later pointer comparison cannot match a
  // new buffer that happens to reuse its address.
  const auto first_pixels = img->pixels;

  ASSERT_EQ(run({"xdotool", "mousemove", "450", "350"}).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  img = brisko::cursor::capture_cursor();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->x, 450);
  EXPECT_EQ(img->y, 350);
  EXPECT_EQ(img->pixels, first_pixels) << "same cursor: the cached image is reused";

  // An area grab of the window with the cursor drawn at its place.
  namespace sc = brisko::platform::screen_capture;
  // The rectangle starts at (400, 300), so the pointer at (450, 350) falls on frame pixel (50,
  // 50).
  auto c = sc::build_capturer({.kind = sc::TargetKind::Area, .rect = {400, 300, 200, 200}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->start());
  auto frame = (*c)->next_frame();
  ASSERT_TRUE(frame);
  // Two copies are needed: one stays as the baseline while the other is drawn on.
  const std::vector<std::uint8_t> before(frame->data.begin(), frame->data.end());
  std::vector<std::uint8_t> after = before;
  // No stride is passed, so the grab is taken to have rows of exactly 200 * 4 bytes.
  blend_cursor_onto_frame(after, 200, 200,
                          brisko::cursor::offset(*img, frame->origin_x, frame->origin_y));
  // Something of the cursor changed pixels near (50, 50) and nothing far from it.
  int changed_near = 0;
  int changed_far = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      const std::size_t i = static_cast<std::size_t>((y * 200 + x) * 4);
      // Only blue and green are compared; a change in red alone is not counted.
      const bool changed = before[i] != after[i] || before[i + 1] != after[i + 1];
      // The box spans 11 to 89 on both axes, leaving room for a cursor image that extends to any
      // side of its hot spot.
      const bool near = std::abs(x - 50) < 40 && std::abs(y - 50) < 40;
      if (changed) ++(near ? changed_near : changed_far);
    }
  }
  EXPECT_GT(changed_near, 10);
  EXPECT_EQ(changed_far, 0);
}
