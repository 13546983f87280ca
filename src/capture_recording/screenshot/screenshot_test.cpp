/*
 * Tests the screenshot code from its naming and cropping helpers up to whole picture files. The
 * tests that check colours put a window of a known colour on an X11 display, wait until the server
 * shows it, run a request and decode the resulting file with libraries or by hand, without the
 * decoder of the code under test. The folder tests plant files and links first and look at them
 * again afterwards. TMPDIR and XDG_RUNTIME_DIR steer where files go, so tests set them around
 * their calls and undo that afterwards.
 */
#include "src/capture_recording/screenshot/screenshot.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "foundation/base64.h"
#include "platform/screen_capture/monitors.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/wait.h"
#include "tests/support/x_test_window.h"

namespace shot = brisko::capture_recording::screenshot;
namespace fs = std::filesystem;
using brisko::testing::TestWindow;
using nlohmann::json;

namespace {

// The rows are packed from the top down with four bytes a pixel, whichever format the file had.
struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The decoder follows the extension, so a file whose contents do not match its name fails the
// expectations inside.
Decoded decode(const fs::path& path) {
  auto bytes = bytes_of(path);
  Decoded d;
  const auto ext = path.extension();
  if (ext == ".png") {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()));
    // Has to be read before the next line overwrites `format`: up to here it describes the file,
    // afterwards the layout that libpng should convert to.
    EXPECT_TRUE(png.format & PNG_FORMAT_FLAG_ALPHA) << "written with its alpha";
    png.format = PNG_FORMAT_RGBA;
    d.width = png.width;
    d.height = png.height;
    d.rgba.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 asks libpng for packed rows, which is what PNG_IMAGE_SIZE allowed for.
    EXPECT_TRUE(png_image_finish_read(&png, nullptr, d.rgba.data(), 0, nullptr));
  } else if (ext == ".jpg" || ext == ".jpeg") {
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hh, &sub, &cs), 0);
    d.width = w;
    d.height = hh;
    d.rgba.resize(size_t(w) * hh * 4);
    // A pitch of 0 means packed rows. JPEG has no alpha, and libjpeg-turbo fills that byte with
    // 255, so the opacity check in all_pixels holds for these files too.
    EXPECT_EQ(tjDecompress2(h, bytes.data(), bytes.size(), d.rgba.data(), w, 0, hh, TJPF_RGBA, 0),
              0);
    tjDestroy(h);
  } else {
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    // Reads a little-endian number. The highest byte is widened to unsigned first, since 128 or
    // more shifted by 24 does not fit an int.
    auto u32 = [&](size_t at) {
      return uint32_t(bytes[at]) | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
             uint32_t(bytes[at + 3]) << 24;
    };
    d.width = u32(18);
    d.height = u32(22);
    // BMP pads each row to a multiple of 4 bytes: 121 pixels take 363 bytes, and (363 + 3) & ~3
    // gives 364.
    const uint32_t offset = u32(10), row = (d.width * 3 + 3) & ~3u;
    EXPECT_EQ(bytes.size(), offset + row * d.height);
    for (uint32_t y = 0; y < d.height; ++y) {
      // The rows are stored from the bottom up, so in a picture 70 high, row 0 is read from stored
      // row 69.
      const uint8_t* p = bytes.data() + offset + (d.height - 1 - y) * row;
      for (uint32_t x = 0; x < d.width; ++x, p += 3) {
        // The file holds blue, green, red; the 255 is supplied here, so a BMP's opacity is assumed
        // and not tested.
        d.rgba.insert(d.rgba.end(), {p[2], p[1], p[0], 255});
      }
    }
  }
  return d;
}

// Every pixel within `tolerance` of the colour and opaque.
bool all_pixels(const Decoded& d, uint8_t r, uint8_t g, uint8_t b, int tolerance) {
  for (size_t i = 0; i + 3 < d.rgba.size(); i += 4) {
    if (std::abs(d.rgba[i] - r) > tolerance || std::abs(d.rgba[i + 1] - g) > tolerance ||
        std::abs(d.rgba[i + 2] - b) > tolerance || d.rgba[i + 3] != 255) {
      // The byte index becomes a position: in a picture 120 wide, i = 484 is pixel 121, reported
      // as 1,1. Only the first wrong pixel is reported.
      ADD_FAILURE() << "pixel " << i / 4 % d.width << "," << i / 4 / d.width << " is "
                    << int(d.rgba[i]) << " " << int(d.rgba[i + 1]) << " " << int(d.rgba[i + 2])
                    << " " << int(d.rgba[i + 3]);
      return false;
    }
  }
  // A picture without pixels counts as a failure, or a file that did not decode would pass.
  return !d.rgba.empty();
}

// Gives 0 when the monitors cannot be listed or there are none.
uint32_t first_monitor_id() {
  auto monitors = brisko::platform::screen_capture::list_monitors();
  return monitors && !monitors->empty() ? monitors->front().id : 0;
}

// Whether every pixel of the rectangle of `drawable` (the root: the screen) is `rgb` now; false
// while a window is not mapped yet.
bool shows(xcb_window_t drawable, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  // XCB_NONE stands for the root window of the first screen.
  if (drawable == XCB_NONE) drawable = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u), nullptr);
  bool all = false;
  // A missing reply, another depth or rows with padding all read as "not shown", so a caller that
  // waits simply tries again. The length test also makes sure that each pixel takes four bytes.
  if (r != nullptr && r->depth == 24 &&
      xcb_get_image_data_length(r) == static_cast<int>(size_t(w) * h * 4)) {
    const uint8_t* px = xcb_get_image_data(r);
    all = true;
    for (size_t i = 0; all && i < size_t(w) * h; ++i) {
      // The bytes come as blue, green, red, so 00 00 ff becomes 0xff0000; the fourth byte is
      // undefined at depth 24 and is left out.
      const uint32_t v = px[i * 4] | (px[i * 4 + 1] << 8) | (px[i * 4 + 2] << 16);
      all = v == rgb;
    }
  }
  // The reply was allocated by xcb and belongs to the caller; freeing a null one does nothing.
  std::free(r);
  xcb_disconnect(c);
  return all;
}

// Waits until the screen shows `rgb` in the rectangle: the X server maps and draws a new window
// in its own time, which a busy machine makes long.
bool screen_shows(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
  return brisko::testing::wait_until(std::chrono::minutes(1),
                                     [&] { return shows(XCB_NONE, x, y, w, h, rgb); });
}

json area(uint32_t screen, int x, int y, int w, int h) {
  return {{"variant", "area"},
          {"screen", screen},
          {"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
}

}  // namespace

TEST(ScreenshotNames, FormatsAndCropsAsTheDisplayCopyCutsThem) {
  EXPECT_EQ(shot::extension_for("JPEG"), "jpeg");
  EXPECT_EQ(shot::extension_for("jpg"), "jpg");
  EXPECT_EQ(shot::extension_for("BMP"), "bmp");
  EXPECT_EQ(shot::extension_for("gif"), "png");
  EXPECT_EQ(shot::extension_for("webp"), "png");
  // 2025年03月07日_14时05分09秒042
  EXPECT_EQ(shot::normal_file_stem().size(), std::string("2025年03月07日_14时05分09秒042").size());
  EXPECT_EQ(shot::preview_file_stem().size(), std::string("20250307_140509_042").size());
  using R = shot::PixelRect;
  // The fraction of an origin is dropped, not rounded.
  EXPECT_EQ(shot::crop_rect({101.5, 51.5, 300, 200}, 1920, 1080), (R{101, 51, 300, 200}));
  EXPECT_EQ(shot::crop_rect({1800, 1000, 300, 200}, 1920, 1080), (R{1800, 1000, 120, 80}));
  EXPECT_EQ(shot::crop_rect({-5, -5, 10, 10}, 100, 100), (R{0, 0, 10, 10}));
  // An origin on the right edge leaves 1920 - 1920 = 0 columns.
  EXPECT_EQ(shot::crop_rect({1920, 0, 10, 10}, 1920, 1080), std::nullopt);
  EXPECT_EQ(shot::crop_rect({0, 0, 0, 10}, 1920, 1080), std::nullopt);
  // A size that is not a number takes all the room there is: 100 - 10 = 90.
  EXPECT_EQ(shot::crop_rect({10, 10, std::nan(""), 5}, 100, 100), (R{10, 10, 90, 5}));
}

// Needs no display: a bad variant is refused before the monitors are listed, and an area's bounds
// are checked even when that listing fails.
TEST(Screenshot, BadTargetsFailBeforeAnyPicture) {
  brisko::testing::TempDir dir;
  shot::ScreenshotRequest r;
  r.output_dir = dir.path().string();
  r.play_sound = false;
  // In turn: no object at all, an object without a variant, and a variant that is not a text.
  for (const json& bad : {json("screen"), json::object(), json{{"variant", 1}}}) {
    r.capture_target = bad;
    EXPECT_EQ(shot::resolve_screenshot_target({}, r).error(), "无效的捕获目标") << bad;
  }
  // Variants are compared with their case, so "Screen" is unknown.
  r.capture_target = {{"variant", "Screen"}, {"id", 0}};
  EXPECT_EQ(shot::resolve_screenshot_target({}, r).error(), "不支持的捕获目标类型: Screen");
  // An area that names no rectangle: each of these gave a picture of the whole screen.
  const std::pair<json, std::string> areas[] = {
      {area(0, 0, 0, -1, 10), "区域截图 bounds.width 无效: -1（应为 1 到 32767 的数）"},
      {area(0, 0, 0, 10, 0), "区域截图 bounds.height 无效: 0（应为 1 到 32767 的数）"},
      {area(0, 0, 0, 40000, 10), "区域截图 bounds.width 无效: 40000（应为 1 到 32767 的数）"},
      {area(0, -40000, 0, 10, 10), "区域截图 bounds.x 无效: -40000（应为 -32767 到 32767 的数）"},
      {{{"variant", "area"},
        {"screen", 0},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", "x"}, {"height", 5}}}},
       "区域截图 bounds.width 无效: \"x\"（应为 1 到 32767 的数）"},
      {{{"variant", "area"}, {"screen", 0}, {"bounds", {{"x", 0}, {"width", 5}, {"height", 5}}}},
       "区域截图 bounds.y 缺失"},
      {{{"variant", "area"}, {"screen", 0}, {"bounds", {1, 2, 3, 4}}},
       "区域截图 bounds 无效: [1,2,3,4]"},
      {{{"variant", "area"}, {"screen", 0}}, "区域截图缺少bounds信息"},
  };
  // The whole message is compared, so it must name the first bad field, quote its value as JSON
  // and give the allowed range.
  for (const auto& [target, error] : areas) {
    r.capture_target = target;
    EXPECT_EQ(shot::resolve_screenshot_target({}, r).error(), error) << target;
  }
  // The folder is made only after the target has been resolved, so its absence shows that no
  // request got that far.
  EXPECT_FALSE(fs::exists(dir / "截图"));
}

TEST(Screenshot, RedAreaIsAnOpaqueRedPictureOfItsSizeInEveryFormat) {
  BRISKO_REQUIRE_X11();
  // The window spans 40 to 360 across and 40 to 240 down. On a monitor at the desktop's origin the
  // area starts at 61, as 60 + 1.5 loses its fraction, and ends at 181 and 131, so it lies wholly
  // inside the red.
  TestWindow red(40, 40, 320, 200, 0xff0000);
  ASSERT_TRUE(screen_shows(40, 40, 320, 200, 0xff0000));
  brisko::testing::TempDir dir;
  const uint32_t screen = first_monitor_id();
  // The screen's scale moves the origin by s pixels (here 1.5).
  std::vector<brisko::screens::ScreenInfo> screens(1);
  screens[0].id = screen;
  screens[0].dpi = 1.5;
  for (const char* format : {"png", "jpg", "jpeg", "bmp"}) {
    shot::ScreenshotRequest r{area(screen, 60, 60, 120, 70), dir.path().string(), format, false,
                              false};
    auto path = shot::resolve_screenshot_target(screens, r);
    ASSERT_TRUE(path) << path.error();
    const fs::path p = *path;
    EXPECT_EQ(p.parent_path(), dir / "截图");
    EXPECT_EQ(p.extension(), std::string(".") + format);
    auto d = decode(p);
    EXPECT_EQ(d.width, 120u) << format;
    EXPECT_EQ(d.height, 70u) << format;
    // PNG and BMP keep the colour exactly; JPEG may be off by up to 8 in each channel.
    EXPECT_TRUE(all_pixels(d, 255, 0, 0,
                           std::string(format) == "png" || std::string(format) == "bmp" ? 0 : 8))
        << format;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // names differ by the millisecond
  }
}

TEST(Screenshot, UnknownScreenFallsBackToTheFirstDisplayCutToTheArea) {
  BRISKO_REQUIRE_X11();
  TestWindow green(300, 200, 200, 100, 0x00ff00);
  ASSERT_TRUE(screen_shows(300, 200, 200, 100, 0x00ff00));
  brisko::testing::TempDir dir;
  // No monitor is expected to have this id, so the first display is copied and cut. Without a
  // ScreenInfo the scale is 1.0 and the origin becomes 310,210; the area ends at 360,250, inside
  // the green window.
  shot::ScreenshotRequest r{area(987654, 309, 209, 50, 40), dir.path().string(), "png", false,
                            false};
  auto path = shot::resolve_screenshot_target({}, r);
  ASSERT_TRUE(path) << path.error();
  auto d = decode(*path);
  EXPECT_EQ(d.width, 50u);
  EXPECT_EQ(d.height, 40u);
  EXPECT_TRUE(all_pixels(d, 0, 255, 0, 0));
}

TEST(Screenshot, WindowAlone) {
  BRISKO_REQUIRE_X11();
  brisko::testing::TempDir dir;
  brisko::testing::OwnerProcess owner;
  brisko::testing::XTestWindow::Options o;
  o.title = "screenshot target";
  o.pid = owner.pid();
  o.width = 210;
  o.height = 130;
  brisko::testing::XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  // Mapped (framed by the window manager) and drawn in its white.
  ASSERT_TRUE(brisko::testing::wait_until(
      std::chrono::minutes(1), [&] { return shows(window.id(), 0, 0, 210, 130, 0xffffff); }));
  shot::ScreenshotRequest r{
      {{"variant", "window"}, {"id", window.id()}}, dir.path().string(), "png", false, false};
  // The list of screens may be empty, because only areas look up a scale in it.
  auto path = shot::resolve_screenshot_target({}, r);
  ASSERT_TRUE(path) << path.error();
  auto d = decode(*path);
  EXPECT_EQ(d.width, 210u);
  EXPECT_EQ(d.height, 130u);
  // White but where the cursor is drawn in.
  size_t white = 0;
  for (size_t i = 0; i + 3 < d.rgba.size(); i += 4) {
    white +=
        d.rgba[i] == 255 && d.rgba[i + 1] == 255 && d.rgba[i + 2] == 255 && d.rgba[i + 3] == 255;
  }
  // Of the 210 * 130 = 27300 pixels, more than 24570 must be white, which leaves room for a cursor
  // that happens to lie over the window.
  EXPECT_GT(white, size_t(d.width) * d.height * 9 / 10);
}

namespace {

// Sets an environment variable for one scope (unset when `value` is null) and puts back what
// was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, since setenv may make the pointer from
    // getenv invalid.
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set, which the destructor answers by unsetting it again, not
  // by setting an empty text.
  std::optional<std::string> old_;
};

// A check of the test's own, so that the folder is not judged by the function under test.
bool is_private_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 &&
         st.st_uid == ::geteuid();
}

// The folder and the "jpg" are there to be ignored: a preview that used either would end up with
// another parent or another extension.
brisko::Result<std::string> take_preview() {
  shot::ScreenshotRequest preview{
      {{"variant", "screen"}, {"id", first_monitor_id()}}, "/nonexistent", "jpg", false, true};
  return shot::resolve_screenshot_target({}, preview);
}

}  // namespace

// Previews are PNG whatever the format, in a folder of the user's own that replaces only the
// previews it holds; a name planted in the temporary folder is never used or followed.
TEST(Screenshot, PreviewsLiveInAPrivateFolderAndReplaceOnlyTheirOwn) {
  BRISKO_REQUIRE_X11();
  brisko::testing::TempDir runtime;
  // Rights for the group or others would make the runtime folder count as not private, and the
  // preview would go elsewhere.
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const fs::path folder = runtime / "brisko-ravo-preview";
  // Made beforehand so that the planted files are there when the first preview comes; the code has
  // to accept a folder that already exists.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  brisko::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "preview_20250101_000000_000.png") << "not ours";
  // Of the planted entries only this one is a regular file with a preview's name, so only this one
  // may be removed.
  std::ofstream(folder / "preview_20250307_140509_042.png") << "x";
  std::ofstream(folder / "keep.png") << "x";
  // Matches but for the case of its extension.
  std::ofstream(folder / "preview_keep.PNG") << "x";
  // This name does match, but it is a link: it must be passed over, and the file it leads to must
  // stay as it was.
  fs::create_symlink(elsewhere / "preview_20250101_000000_000.png",
                     folder / "preview_20250101_000000_001.png");

  auto p = take_preview();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(fs::path(*p).parent_path(), folder);
  EXPECT_TRUE(fs::path(*p).filename().string().starts_with("preview_"));
  EXPECT_EQ(fs::path(*p).extension(), ".png");
  EXPECT_GT(decode(*p).width, 0u);
  EXPECT_FALSE(fs::exists(folder / "preview_20250307_140509_042.png"));
  EXPECT_TRUE(fs::exists(folder / "keep.png"));
  EXPECT_TRUE(fs::exists(folder / "preview_keep.PNG"));
  EXPECT_EQ(brisko::testing::read_text(elsewhere / "preview_20250101_000000_000.png"), "not ours");

  // The next preview replaces this one.
  auto next = take_preview();
  ASSERT_TRUE(next) << next.error();
  // Two previews taken within one millisecond share a name, and then the second has simply
  // overwritten the first.
  if (*next != *p) {
    EXPECT_FALSE(fs::exists(*p));
  }
  EXPECT_TRUE(fs::exists(*next));
}

TEST(Screenshot, PreviewFolderPlantedByAnotherIsNotUsed) {
  BRISKO_REQUIRE_X11();
  brisko::testing::TempDir temp;
  brisko::testing::TempDir victim;
  std::ofstream(victim / "photo.png") << "precious";
  // Would be deleted as an old preview if the code ever cleaned up through one of the planted
  // links.
  std::ofstream(victim / "preview_20250307_140509_042.png") << "precious";
  brisko::testing::TempDir open_runtime;
  // Mode 0777 is refused as a runtime folder although the user owns it.
  fs::permissions(open_runtime.path(), fs::perms::all, fs::perm_options::replace);
  brisko::testing::TempDir linked_runtime;
  // mkdir finds this name taken, and the check that follows sees a link and not a folder.
  fs::create_symlink(victim.path(), linked_runtime / "brisko-ravo-preview");

  struct Case {
    const char* what;
    std::optional<fs::path> runtime;
  };
  for (const Case& c : {Case{"no runtime folder", std::nullopt},
                        Case{"a runtime folder others can write", open_runtime.path()},
                        Case{"a link in the runtime folder", linked_runtime.path()}}) {
    SCOPED_TRACE(c.what);
    // Removes the link itself, not the folder it leads to; in the first round there is nothing to
    // remove.
    fs::remove(temp / "brisko-ravo-preview");
    fs::create_directory_symlink(victim.path(), temp / "brisko-ravo-preview");
    ScopedEnv tmp_env("TMPDIR", temp.path().c_str());
    // A null value unsets the variable for this round.
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    auto p = take_preview();
    // A refused folder must not fail the preview: each case falls back to a fresh folder inside
    // TMPDIR.
    ASSERT_TRUE(p) << p.error();
    const fs::path folder = fs::path(*p).parent_path();
    EXPECT_TRUE(is_private_folder(folder)) << folder;
    // Both paths are resolved through their links, so reaching the victim under another name would
    // be caught too.
    EXPECT_NE(fs::weakly_canonical(folder), fs::weakly_canonical(victim.path()));
    EXPECT_EQ(brisko::testing::read_text(victim / "photo.png"), "precious");
    EXPECT_EQ(brisko::testing::read_text(victim / "preview_20250307_140509_042.png"), "precious");
    // Only the picture is removed. The fresh folder stays, and later rounds use it again as long
    // as it is still private.
    fs::remove(*p);
  }
}

TEST(Screenshot, FolderThatCannotBeMadeIsReported) {
  BRISKO_REQUIRE_X11();
  brisko::testing::TempDir dir;
  // A regular file where a folder is needed stops create_directories for every user, also for
  // root, whom missing rights would not stop.
  std::ofstream(dir / "file") << "x";
  shot::ScreenshotRequest r{
      {{"variant", "screen"}, {"id", 0}}, (dir / "file").string(), "png", false, false};
  auto path = shot::resolve_screenshot_target({}, r);
  ASSERT_FALSE(path);
  // Only the beginning is compared; the rest is the system's own error text.
  EXPECT_TRUE(path.error().starts_with("创建截图目录失败: ")) << path.error();
}

// The picture of the screen's own rectangle, in place, as a JPEG file and the same bytes in the
// page's address; a link planted under the file's name is replaced, not written through.
TEST(CaptureBackground, IsTheScreensRectangleAsJpegFileAndDataAddress) {
  BRISKO_REQUIRE_X11();
  TestWindow blue(350, 250, 100, 80, 0x2080e0);
  ASSERT_TRUE(screen_shows(350, 250, 100, 80, 0x2080e0));
  brisko::testing::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::ofstream(dir / "victim") << "keep me";
  // The rename must replace this link; writing through it would overwrite "keep me".
  fs::create_symlink(dir / "victim", dir / "brisko_capture_bg.jpg");
  brisko::screens::ScreenInfo screen;
  // The captured rectangle starts at 300,200, so the window at 350,250 appears in the picture from
  // 50,50 up to 150,130.
  screen.x = 300;
  screen.y = 200;
  screen.width = 400;
  screen.height = 300;
  auto url = shot::take_capture_background(screen);
  // Asked while TMPDIR is still set, because the path is worked out on each call.
  const fs::path file = shot::capture_background_path();
  // Comes before the first ASSERT, since a failed ASSERT leaves the test at once and the variable
  // would stay set for later tests.
  unsetenv("TMPDIR");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(file, dir / "brisko_capture_bg.jpg");
  EXPECT_FALSE(fs::is_symlink(file));
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url->starts_with(prefix));
  EXPECT_EQ(url->substr(prefix.size()), brisko::base64_encode(bytes_of(file)));
  auto d = decode(file);
  ASSERT_EQ(d.width, 400u);
  ASSERT_EQ(d.height, 300u);
  // Does not check its range; the ASSERTs on the size above keep the points used below inside the
  // picture.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = d.rgba.data() + (size_t(y) * d.width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i) {
      // Allows for what JPEG loses, up to 12 in each channel.
      if (std::abs(got[i] - want[i]) > 12) return false;
    }
    return true;
  };
  const std::array<int, 3> colour{0x20, 0x80, 0xe0};
  EXPECT_TRUE(near(at(100, 90), colour)) << "the window's middle";
  EXPECT_TRUE(near(at(55, 55), colour)) << "just inside its corner";
  // This and the next line rely on the rest of the screen having another colour. Together with the
  // points inside, they show that the picture is neither shifted nor scaled.
  EXPECT_FALSE(near(at(40, 40), colour)) << "outside it";
  EXPECT_FALSE(near(at(200, 200), colour));
  fs::remove(file);
}

// Needs no display, because the size is checked before a capturer is built; one side of 0 is
// enough to be refused.
TEST(CaptureBackground, AScreenWithoutPixelsIsRefused) {
  brisko::screens::ScreenInfo screen;
  screen.width = 0;
  screen.height = 1080;
  EXPECT_EQ(shot::take_capture_background(screen).error(), "屏幕没有像素");
}
