/*
 * Checks both engines against a real X server: each capture test paints windows in known colours,
 * takes pictures and compares single pixels, sizes and desktop positions. A picture is only a view
 * of its source's buffer, so pixels are read before the same source is asked again. The
 * black-picture rule is tested on plain byte buffers without a server, and the layout change runs
 * on a private server.
 */
#include "platform/screen_capture/capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/two_monitor_x.h"

namespace sc = brisko::platform::screen_capture;
using brisko::testing::TestWindow;

namespace {

// B, G, R of the pixel (x, y) of a frame, as 0xRRGGBB.
std::uint32_t pixel(const sc::BgraFrame& f, int x, int y) {
  // The marker has its top byte set, so it equals no 24-bit colour. A picture that is too small,
  // or the empty one `next` returns on failure, fails the comparison instead of being read out of
  // bounds.
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return 0xdeadbeef;
  const std::uint8_t* p = f.data.data() + static_cast<std::size_t>(y) * f.stride_bytes +
                          static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A failure is recorded without ending the test, and an empty picture comes back.
sc::BgraFrame next(sc::Capturer& c) {
  auto f = c.next_frame();
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  return f ? std::move(*f) : sc::BgraFrame{};
}

}  // namespace

TEST(GraphicsCapture, AreaIsCroppedByTheServerAndShowsWhatIsThere) {
  BRISKO_REQUIRE_X11();
  TestWindow red(100, 100, 200, 150, 0xff0000);
  TestWindow green(300, 100, 100, 150, 0x00ff00);
  // The area covers desktop columns 250 to 349. Red ends at 299 and green begins at 300, so the
  // colours meet at picture column 50.
  sc::CaptureOptions o{.kind = sc::TargetKind::Area, .rect = {250, 120, 100, 50}, .frame_rate = 60};
  auto c = sc::build_capturer(o);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->start());
  auto f = next(**c);
  ASSERT_EQ(f.width, 100);
  ASSERT_EQ(f.height, 50);
  EXPECT_EQ(f.origin_x, 250);
  EXPECT_EQ(f.origin_y, 120);
  EXPECT_EQ(pixel(f, 10, 10), 0xff0000u);  // x 260: the red window
  EXPECT_EQ(pixel(f, 60, 10), 0x00ff00u);  // x 310: the green window

  green.fill(0x0000ff);  // content changes between two grabs
  f = next(**c);
  EXPECT_EQ(pixel(f, 60, 40), 0x0000ffu);
}

TEST(GraphicsCapture, ScreenIsTheWholeRootWindowAndIsPacedByTheFrameRate) {
  BRISKO_REQUIRE_X11();
  TestWindow w(0, 0, 64, 64, 0x123456);
  sc::CaptureOptions o{
      .kind = sc::TargetKind::Screen, .rect = {0, 0, 1920, 1080}, .frame_rate = 20};
  auto c = sc::build_capturer(o);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->start());
  const auto t0 = std::chrono::steady_clock::now();
  sc::BgraFrame f;
  // The first picture may come at once, so six pictures guarantee only five intervals: 5 x 48 =
  // 240 ms, and the bound of 200 leaves some slack.
  for (int i = 0; i < 6; ++i) f = next(**c);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(pixel(f, 5, 5), 0x123456u);
  // Six frames at 20 fps are never delivered faster than five intervals of about 48 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST(GraphicsCapture, AreaOutsideTheScreenIsRefused) {
  BRISKO_REQUIRE_X11();
  sc::CaptureOptions o{.kind = sc::TargetKind::Area, .rect = {5000, 5000, 10, 10}};
  EXPECT_FALSE(sc::build_capturer(o));
}

TEST(GraphicsCapture, WindowIsFollowedAsItMovesAndResizesAndEndsWhenClosed) {
  BRISKO_REQUIRE_X11();
  TestWindow w(50, 60, 160, 120, 0xaa00aa);
  // Another window on top: Composite still gives the covered window's own pixels.
  TestWindow cover(40, 50, 60, 60, 0x00ffff);
  auto c =
      sc::build_capturer({.kind = sc::TargetKind::Window, .window_id = w.id(), .frame_rate = 60});
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->start());
  auto f = next(**c);
  ASSERT_EQ(f.width, 160);
  ASSERT_EQ(f.height, 120);
  EXPECT_EQ(f.origin_x, 50);
  EXPECT_EQ(f.origin_y, 60);
  // Picture pixel (5, 5) is desktop (55, 65), which lies under the cover; a grab of the root
  // window would give 0x00ffff here.
  EXPECT_EQ(pixel(f, 5, 5), 0xaa00aau);

  w.move(700, 400);
  // Only the corner is repainted, so one pixel below proves fresh content and the other that the
  // rest moved along.
  w.fill_rect(0, 0, 20, 20, 0x00ff00);
  f = next(**c);
  EXPECT_EQ(f.origin_x, 700);
  EXPECT_EQ(f.origin_y, 400);
  EXPECT_EQ(pixel(f, 5, 5), 0x00ff00u);
  EXPECT_EQ(pixel(f, 100, 100), 0xaa00aau);

  w.resize(300, 200);
  w.fill(0x112233);
  f = next(**c);
  EXPECT_EQ(f.width, 300);
  EXPECT_EQ(f.height, 200);
  // This pixel lies outside the former 160x120, so a picture of the old size cannot pass.
  EXPECT_EQ(pixel(f, 290, 190), 0x112233u);

  w.close();
  // The capturer has its own X connection; the pause lets the close take effect before it asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto end = (*c)->next_frame();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "窗口已关闭");
  (*c)->stop();
}

TEST(GraphicsCapture, UnknownWindowIsRefused) {
  BRISKO_REQUIRE_X11();
  EXPECT_FALSE(sc::build_capturer({.kind = sc::TargetKind::Window, .window_id = 0x7fffff0}));
}

TEST(DesktopDuplication, RecordsTheMonitorAndRepeatsUnchangedPicturesWithoutGrabbing) {
  BRISKO_REQUIRE_X11();
  TestWindow w(200, 200, 100, 100, 0x808080);
  auto d = sc::DamageMonitorCapturer::start(0, 0);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->capture_frame()) << "not started yet";
  d->warm_up();
  auto f = d->capture_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, d->bounds().width);
  EXPECT_EQ(f->height, d->bounds().height);
  // Picture coordinates are used as desktop ones here, which needs the first monitor to start at
  // (0, 0).
  EXPECT_EQ(pixel(*f, 250, 250), 0x808080u);

  // Nothing changes: pictures come at the refresh pace, repeated without a grab.
  const auto grabs = d->grab_count();
  const auto t0 = std::chrono::steady_clock::now();
  // Ten deliveries lie at least nine refresh intervals apart: 9 x 16 = 144 ms.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d->capture_frame());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  // A damage report still on its way may cost one grab; the other nine pictures must then be
  // repeats.
  EXPECT_LE(d->grab_count() - grabs, 1u);
  EXPECT_GE(d->repeat_count(), 9u);

  // A change is grabbed.
  w.fill(0xff8000);
  // The first call may run before the damage report arrives. The second gathers events while it
  // waits for its slot, so its picture shows the change.
  f = d->capture_frame();
  f = d->capture_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 250, 250), 0xff8000u);
  EXPECT_GT(d->grab_count(), grabs);
  d->stop();
  EXPECT_FALSE(d->capture_frame());
}

TEST(DesktopDuplication, UnknownMonitorIsRefused) {
  BRISKO_REQUIRE_X11();
  // With a name given, the bounds are not consulted, and there is no fallback to the whole root
  // window.
  auto d = sc::DamageMonitorCapturer::start_for_monitor({"NO-SUCH-MONITOR", {}});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("创建 Desktop Duplication 失败: ")) << d.error();
}

TEST(BlackImage, SamplingRule) {
  std::vector<std::uint8_t> black(1920 * 1080 * 4, 0);
  EXPECT_TRUE(sc::is_black_image(black.data(), black.size()));
  // Less than one pixel counts as black before the sampling step is computed, which would
  // otherwise divide by zero.
  EXPECT_TRUE(sc::is_black_image(black.data(), 3));
  // 1% of the sampled pixels bright is enough: every 50th pixel of a small image.
  std::vector<std::uint8_t> small(100 * 4, 0);
  // For 100 pixels the step is 100 / 100 = 1, so one bright pixel gives 1 / 100 = 0.01, which is
  // not below the limit. The value 6 is the lowest that counts as bright.
  small[0] = 6;
  EXPECT_FALSE(sc::is_black_image(small.data(), small.size()));
  small[0] = 5;
  EXPECT_TRUE(sc::is_black_image(small.data(), small.size()));
}

TEST(DesktopDuplication, FindsItsMonitorAgainAfterTheLayoutChanges) {
  // The layout is changed on a private server of its own: xrandr on the shared screen would
  // disturb every other test that looks at it.
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok()) << "private Xvfb with two monitors did not start";
  // Must come before the window and the capturer are created, so that both open on the private
  // server.
  x.use_as_display();
  using brisko::testing::run;
  TestWindow w(1900, 500, 200, 200, 0x30c030);
  auto d = sc::DamageMonitorCapturer::start_for_monitor({"RIGHT", {}});
  ASSERT_TRUE(d) << d.error();
  d->warm_up();
  auto f = d->capture_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1920);
  EXPECT_EQ(f->height, 1080);
  EXPECT_EQ(f->origin_x, 1920);
  EXPECT_EQ(pixel(*f, 100, 600), 0x30c030u);  // desktop (2020, 600)

  ASSERT_EQ(run({"xrandr", "-display", x.display(), "--delmonitor", "RIGHT"}).exit_code, 0);
  // The new RIGHT is 800x600 pixels at (2000, 400). It is tied to no output, so the capturer may
  // get no event and has to notice it by its periodic layout check.
  ASSERT_EQ(run({"xrandr", "-display", x.display(), "--setmonitor", "RIGHT",
                 "800/211x600/158+2000+400", "none"})
                .exit_code,
            0);
  std::optional<sc::BgraFrame> after;
  // 120 slots of 16 ms last about 1.9 s, longer than the one second between layout checks. An
  // empty result on the way does not end the loop.
  for (int i = 0; i < 120 && !(after && after->width == 800); ++i) after = d->capture_frame();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, 800);
  EXPECT_EQ(after->height, 600);
  EXPECT_EQ(after->origin_x, 2000);
  EXPECT_EQ(after->origin_y, 400);
  EXPECT_EQ(pixel(*after, 50, 150), 0x30c030u);   // desktop (2050, 550)
  EXPECT_EQ(pixel(*after, 500, 500), 0x000000u);  // desktop (2500, 900): the bare root
}
