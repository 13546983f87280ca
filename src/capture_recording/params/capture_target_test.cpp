/*
 * Exercises target resolution, resolution-text parsing and option building on hand-made inputs, so
 * no X server is read. Two helpers fill a ResolutionInputs with either one window or two screens,
 * and the tests pass it with a window, screen or area target to resolve_capture_target. The result
 * is checked as a rectangle, crop area, monitor id and library target, or as the exact error text.
 * The table-driven resolve tests turn success and failure into one string, so a single table can
 * hold both outcomes.
 */
#include "src/capture_recording/params/capture_target.h"

#include <cmath>

#include <fmt/format.h>

#include <gtest/gtest.h>

using namespace brisko::capture_recording;
using namespace brisko::screens;

namespace {
// Window 42 has to be in both lists: its size comes from `windows`, its capture target from
// `window_targets`. The two monitors lie side by side, 7 covering x 0 to 1919 and 8 covering x
// 1920 to 3839.
ResolutionInputs inputs_with_window(uint32_t w, uint32_t h, std::string owner = "firefox-esr") {
  ResolutionInputs in;
  CapturableWindow c;
  c.id = 42;
  c.owner_name = std::move(owner);
  c.bounds = {100, 100, w, h};
  in.windows.emplace_back(c, WindowTarget{42, "title"});
  in.window_targets.push_back(WindowTarget{42, "title"});
  in.monitors = {{7, CaptureRect{0, 0, 1920, 1080}}, {8, CaptureRect{1920, 0, 1920, 1080}}};
  return in;
}
// Both screens are 1920x1080 with the same dpi, since b starts as a copy of a. Monitor rectangles
// are given for id 7 alone, which leaves screen 65537 as the one whose monitor is gone.
ResolutionInputs inputs_with_screens(double dpi) {
  ResolutionInputs in;
  ScreenInfo a;
  a.id = 7;
  a.name = "1. LEFT (主显示器)";
  a.width = 1920;
  a.height = 1080;
  a.dpi = dpi;
  a.monitor = 7;
  ScreenInfo b = a;
  b.id = 65537;
  b.name = "2. RIGHT";
  b.monitor = 65537;
  in.screens = {{a, DisplayTarget{7, "LEFT", 7}}, {b, DisplayTarget{65537, "RIGHT", 65537}}};
  in.monitors = {{7, CaptureRect{0, 0, 1920, 1080}}};
  return in;
}
}  // namespace

TEST(OutputResolution, TextsMapCaseInsensitively) {
  struct Case {
    const char* text;
    VideoResolution r;
  } cases[] = {{"4K", VideoResolution::_2160p},         {"4k", VideoResolution::_2160p},
               {"2160p", VideoResolution::_2160p},      {"2K", VideoResolution::_1440p},
               {"1440P", VideoResolution::_1440p},      {"480p", VideoResolution::_480p},
               {"720p", VideoResolution::_720p},        {"1080p", VideoResolution::_1080p},
               {"8k", VideoResolution::_4320p},         {"4320p", VideoResolution::_4320p},
               {"1080", VideoResolution::Captured},     {"1920x1080", VideoResolution::Captured},
               {"captured", VideoResolution::Captured}, {"", VideoResolution::Captured}};
  // The trailing "p" is required: "1080p" maps to _1080p, while "1080" and "1920x1080" end up as
  // Captured.
  for (const auto& c : cases) EXPECT_EQ(parse_output_resolution(c.text), c.r) << c.text;
  EXPECT_EQ(resolution_name(VideoResolution::_2160p), "_2160p");
  EXPECT_EQ(resolution_name(VideoResolution::Captured), "Captured");
}

// An odd edge grows by one pixel, and the limit applies to the rounded value: 8191 becomes 8192
// and passes, 8193 becomes 8194 and is refused. A zero edge is an error of its own rather than
// being rounded.
TEST(ResolveWindow, SizesRoundUpToEvenWithinTheLimit) {
  struct Case {
    uint32_t w, h;
    std::string outcome;  // "WxH" or the error
  } cases[] = {
      {1365, 767, "1366x768"},
      {8191, 600, "8192x600"},
      {8192, 8192, "8192x8192"},
      {8193, 600, "调整后的窗口尺寸过大: 8194x600，超过限制 8192x8192"},
      {600, 8193, "调整后的窗口尺寸过大: 600x8194，超过限制 8192x8192"},
      {0, 600, "窗口尺寸无效: 0x600"},
      {800, 0, "窗口尺寸无效: 800x0"},
  };
  for (const auto& c : cases) {
    auto r = resolve_capture_target(WindowCapture{42}, inputs_with_window(c.w, c.h));
    std::string got =
        r ? std::to_string(r->rect.width) + "x" + std::to_string(r->rect.height) : r.error();
    EXPECT_EQ(got, c.outcome) << c.w << "x" << c.h;
    if (r) {
      // The window sits at (100, 100), yet the rectangle starts at 0, because a window recording
      // is measured from the window itself.
      EXPECT_EQ(r->rect.x, 0);
      EXPECT_FALSE(r->crop_area.has_value());
      EXPECT_EQ(std::get<WindowTarget>(r->library_target).id, 42u);
    }
  }
}

TEST(ResolveWindow, MissingWindowOrTargetAndTheNearestMonitor) {
  auto in = inputs_with_window(800, 600);
  EXPECT_EQ(resolve_capture_target(WindowCapture{43}, in).error(), "未找到ID为 43 的窗口");
  auto no_target = in;
  // Window 42 stays in `windows` here, so the lookup by id succeeds and the second error, for the
  // absent capture target, is reached.
  no_target.window_targets.clear();
  EXPECT_EQ(resolve_capture_target(WindowCapture{42}, no_target).error(),
            "未找到对应的窗口捕获目标");
  EXPECT_EQ(resolve_capture_target(WindowCapture{42}, in)->monitor, 7u);
  // With its left edge at 2500 the 800 pixel wide window lies wholly on monitor 8, which spans
  // 1920 to 3839.
  in.windows[0].first.bounds = {2500, 10, 800, 600};
  EXPECT_EQ(resolve_capture_target(WindowCapture{42}, in)->monitor, 8u);
  // System windows resolve like any other.
  auto explorer = inputs_with_window(800, 600, "explorer.exe");
  EXPECT_EQ(resolve_capture_target(WindowCapture{42}, explorer)->rect,
            (CaptureRect{0, 0, 800, 600}));
  EXPECT_TRUE(is_system_window("WindowsTerminal.exe"));
  // The owner name is matched with its case, so the capital E keeps this one from counting as a
  // system window.
  EXPECT_FALSE(is_system_window("Explorer.exe"));
}

TEST(ResolveScreen, MonitorRectangleOrTheFallback) {
  auto in = inputs_with_screens(1.0);
  auto r = resolve_capture_target(ScreenCapture{7}, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rect, (CaptureRect{0, 0, 1920, 1080}));
  EXPECT_EQ(r->monitor, 7u);
  EXPECT_EQ(std::get<DisplayTarget>(r->library_target).id, 7u);
  // Screen 65537 is listed but has no monitor rectangle, so it resolves to the fallback instead of
  // failing. An id that is not listed, such as 9 below, is an error.
  auto gone = resolve_capture_target(ScreenCapture{65537}, in);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->rect, kFallbackScreenRect);
  EXPECT_EQ(resolve_capture_target(ScreenCapture{9}, in).error(),
            "Target for screen capture not found");
}

// Sizes go down to even but not below 2: 5x7 becomes 4x6 and 1x3 becomes 2x2. The whole part of
// dpi is added to the corner, so 1.5 adds 1, 2.99 adds 2, and 0.5 or NaN adds 0. An area passing
// the screen's edge is shifted back: 1800 + 1 + 400 is 2201, beyond 1920, so x becomes 1920 - 400
// = 1520.
TEST(ResolveArea, SizesScaleOffsetAndErrors) {
  struct Case {
    double dpi;
    Bounds b;
    std::string outcome;  // "x,y,w,h" or the error
  } cases[] = {
      {1.0, {0, 0, 1, 3}, "1,1,2,2"},
      {1.0, {10, 20, 5, 7}, "11,21,4,6"},
      {1.5, {0, 0, 640, 480}, "1,1,640,480"},
      {2.0, {0, 0, 640, 480}, "2,2,640,480"},
      {2.99, {0, 0, 640, 480}, "2,2,640,480"},
      {0.5, {0, 0, 640, 480}, "0,0,640,480"},
      {NAN, {3, 4, 640, 480}, "3,4,640,480"},
      {1.0, {0, 0, 0, 100}, "区域尺寸不能为0"},
      {1.0, {-5, 0, 100, 100}, "区域坐标不能为负数"},
      {1.0, {0, -1, 100, 100}, "区域坐标不能为负数"},
      // Areas that run past the 1920x1080 screen are cut to it.
      {1.0, {0, 0, 1920, 1080}, "0,0,1920,1080"},
      {1.0, {1800, 1000, 400, 300}, "1520,780,400,300"},
      {1.0, {1919, 1079, 10, 10}, "1910,1070,10,10"},
      // An area wholly outside its screen is refused, not moved onto another part of it.
      {1.0, {5000, 10, 100, 100}, "区域不在屏幕内: bounds 从 (5000, 10) 开始，屏幕 7 为 1920x1080"},
      {1.0, {1920, 0, 100, 100}, "区域不在屏幕内: bounds 从 (1920, 0) 开始，屏幕 7 为 1920x1080"},
      {1.0, {0, 1080, 100, 100}, "区域不在屏幕内: bounds 从 (0, 1080) 开始，屏幕 7 为 1920x1080"},
      {1.0, {0, 0, 4000, 3001}, "0,0,1920,1080"},
  };
  for (const auto& c : cases) {
    auto r = resolve_capture_target(AreaCapture{7, c.b}, inputs_with_screens(c.dpi));
    std::string got =
        r ? fmt::format("{},{},{},{}", r->rect.x, r->rect.y, r->rect.width, r->rect.height)
          : r.error();
    EXPECT_EQ(got, c.outcome) << to_debug_text(c.b) << " dpi " << c.dpi;
    if (r) {
      ASSERT_TRUE(r->crop_area.has_value());
      // The crop area handed to the engine must agree with the reported rectangle, including the
      // added offset and the shift back onto the screen.
      EXPECT_EQ(r->crop_area->x, r->rect.x);
      EXPECT_EQ(r->crop_area->width, r->rect.width);
      EXPECT_EQ(r->monitor, 7u);
    }
  }
  auto missing = resolve_capture_target(AreaCapture{3, {0, 0, 10, 10}}, inputs_with_screens(1.0));
  EXPECT_EQ(missing.error(), "未找到屏幕ID 3，可用屏幕ID: [7, 65537]");
  // The size check comes before any screen is looked up.
  EXPECT_EQ(resolve_capture_target(AreaCapture{3, {0, 0, 0, 10}}, inputs_with_screens(1.0)).error(),
            "区域尺寸不能为0");
}

// frame_type and output_resolution are unset in the request at first, so the expected Bgra and
// Captured are the defaults. Setting output_resolution afterwards shows that a given value
// replaces its default.
TEST(CaptureOptions, FilledFromTheRequest) {
  CaptureOptionsRequest req;
  req.frame_rate = 60;
  req.draw_cursor = true;
  LibraryTarget t = DisplayTarget{7, "LEFT", 7};
  auto o = build_capture_options(req, t, CropArea{1, 1, 640, 480}, {});
  EXPECT_EQ(o.frame_rate, 60u);
  EXPECT_TRUE(o.show_cursor);
  EXPECT_FALSE(o.show_highlight);
  EXPECT_EQ(o.target, t);
  EXPECT_EQ(o.crop_area, (CropArea{1, 1, 640, 480}));
  EXPECT_EQ(o.frame_type, FrameType::Bgra);
  EXPECT_EQ(o.output_resolution, VideoResolution::Captured);
  EXPECT_TRUE(o.excluded_targets.empty());
  EXPECT_FALSE(o.capture_audio);
  EXPECT_TRUE(o.exclude_own_audio);
  req.output_resolution = VideoResolution::_720p;
  EXPECT_EQ(build_capture_options(req, t, std::nullopt, {}).output_resolution,
            VideoResolution::_720p);
}
