/*
 * Turns a JSON capture target into a picture file and answers the file's path. The target is first
 * resolved to an engine target and an optional crop; the file is then named, and one engine frame
 * or a copy of the first display is packed, made opaque RGBA and saved. The background for area
 * selection skips the resolving and goes from a screen's rectangle straight to JPEG bytes. Both
 * routes copy a frame's pixels out before they stop its capturer. The only state kept between
 * calls is the fresh preview folder, guarded by its mutex.
 */
#include "src/capture_recording/screenshot/screenshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/quoted.h"
#include "foundation/text.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/monitors.h"
#include "src/capture_recording/params/window_list.h"
#include "src/capture_recording/sound_effects/sound_effects.h"
#include "src/cursor/cursor.h"
#include "src/windows/capture_engine_gate.h"

namespace brisko::capture_recording::screenshot {
namespace {

namespace fs = std::filesystem;
namespace sc = brisko::platform::screen_capture;
using nlohmann::json;

// Resolving a target and the background picture log under the root target; the taking of a
// screenshot logs under the longer one.
constexpr const char* kRootTarget = "recorder_lib";
constexpr const char* kTarget = "recorder_lib::capture_recording";

// One of the engine's targets.
struct EngineTarget {
  // Decides which other field engine_path reads: `id` when true, `monitor` when false.
  bool window = false;
  std::uint32_t id = 0;
  std::string title;
  sc::Rect monitor;  // screens: the monitor's rectangle on the desktop
};

// What a request comes down to. No target means the first display, and no crop means the whole
// picture.
struct Resolved {
  std::optional<EngineTarget> target;
  // For an area this is relative to the screen's own corner. For a window it holds the window's
  // listed bounds, which only the display copy cuts by, because engine_path takes a window whole.
  std::optional<CropArea> crop;
};

// A missing key, a negative number, a fraction or a text reads as 0, which the callers then look
// up like any other id.
std::uint32_t read_id(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return 0;
  const json& v = object[key];
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // nlohmann::json stores a 7 parsed from text as unsigned but a 7 built from a C++ int as signed,
  // so both kinds have to be accepted.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return 0;
}

// The rectangle of an area screenshot. What the area picker sends: numbers, a positive size.
// Anything else (a size of 0 or below, a text, a missing field) names no area; it used to give
// a picture of the whole screen, which is not what was asked for.
Result<CropArea> read_bounds(const json& target) {
  if (!target.contains("bounds")) {
    log::warn(kRootTarget, "⚠️ 区域截图缺少bounds信息");
    return fail(std::string("区域截图缺少bounds信息"));
  }
  const json& b = target["bounds"];
  if (!b.is_object()) return fail("区域截图 bounds 无效: " + b.dump());
  // The X protocol's coordinates are 16-bit: no screen reaches past them.
  constexpr double kLimit = 32767;
  // `least` differs by field: an origin may be negative, for an area that begins left of or above
  // the screen, while a size starts at 1.
  struct Field {
    const char* key;
    double least;
  };
  double values[4] = {};
  const Field fields[] = {{"x", -kLimit}, {"y", -kLimit}, {"width", 1}, {"height", 1}};
  // The first bad field ends the loop, so the error names one field even when several are wrong.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const char* key = fields[i].key;
    if (!b.contains(key)) return fail(fmt::format("区域截图 bounds.{} 缺失", key));
    const json& v = b[key];
    // The order matters: get<double>() throws on a text, so is_number() comes first. The finite
    // test is needed because NaN compares false with both limits and would pass them.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < fields[i].least ||
        v.get<double>() > kLimit) {
      return fail(fmt::format("区域截图 bounds.{} 无效: {}（应为 {} 到 {} 的数）", key, v.dump(),
                              fields[i].least, kLimit));
    }
    values[i] = v.get<double>();
  }
  return CropArea{values[0], values[1], values[2], values[3]};
}

// An unknown id is not an error here; the callers log it and go on without a target.
std::optional<EngineTarget> find_screen(const std::vector<sc::Monitor>& monitors,
                                        std::uint32_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) {
      return EngineTarget{
          false,
          m.id,
          m.name,
          {m.x, m.y, static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)}};
    }
  }
  return std::nullopt;
}

// The picture of a BGRA frame as RGBA. X pictures of a 24-bit screen carry no alpha (the byte
// is undefined, mostly 0), so every pixel is made opaque.
RgbaImage to_rgba(const sc::BgraFrame& frame, std::vector<std::uint8_t>& bgra) {
  // Only the size is taken from the frame. The pixels come from `bgra`, which must hold exactly
  // width * 4 bytes a row, as packed_with_cursor leaves them.
  RgbaImage image{
      static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height), {}};
  image.pixels.resize(std::size_t(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* s = bgra.data() + std::size_t(y) * image.width * 4;
    std::uint8_t* d = image.pixels.data() + std::size_t(y) * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, s += 4, d += 4) {
      // Blue and red change places: the bytes 10 20 30 0 become 30 20 10 255.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return image;
}

// A frame's rows packed into one buffer, with the cursor drawn in.
std::vector<std::uint8_t> packed_with_cursor(const sc::BgraFrame& frame, bool draw_cursor) {
  // The stride may be longer than the pixels of a row: with a width of 100 and a stride of 416,
  // 400 bytes are copied and 16 skipped. The frame must therefore hold stride * height bytes with
  // a stride of at least width * 4; engine_path and take_capture_background check that before they
  // call.
  const std::size_t row = std::size_t(frame.width) * 4;
  std::vector<std::uint8_t> bgra(row * frame.height);
  for (std::int32_t y = 0; y < frame.height; ++y) {
    std::copy_n(frame.data.data() + y * frame.stride_bytes, row, bgra.data() + y * row);
  }
  // A frame that already includes the cursor is left alone, or the pointer would appear twice.
  // When no cursor can be had, the picture goes without one and nothing fails.
  if (draw_cursor && !frame.cursor_included) {
    if (auto cursor = cursor::capture_cursor()) {
      cursor::blend_cursor_onto_frame(
          bgra, static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height),
          cursor::offset(std::move(*cursor), frame.origin_x, frame.origin_y));
    }
  }
  return bgra;
}

// A saturating conversion that drops the fraction: 101.5 gives 101, NaN and -5 give 0, and
// anything from 4294967295 up gives the maximum. A plain cast of a value outside the range would
// be undefined behaviour.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

Status save(const fs::path& path, const RgbaImage& image) {
  if (auto r = write_image(path, image); !r) return fail("保存截图失败: " + r.error());
  return {};
}

// The copy of the first display, cut to the crop area.
Status display_copy_path(const std::optional<CropArea>& crop, const fs::path& path) {
  log::debug(kTarget, "📸 使用 GDI 库进行截图");
  auto monitors = sc::list_monitors();
  if (!monitors) return fail("获取屏幕列表失败: " + monitors.error());
  if (monitors->empty()) return fail("没有找到任何屏幕");
  const auto& first = monitors->front();
  log::debug(kTarget, "📺 使用屏幕: {} ({}x{})", first.id, first.width, first.height);
  auto duplication = sc::DamageMonitorCapturer::start(0, 0);
  if (!duplication) return fail("截图失败: " + duplication.error());
  duplication->warm_up();
  auto frame = duplication->capture_frame();
  if (!frame) return fail("截图失败: 无法复制屏幕");
  // Unlike engine_path, the display copy does not ask for the cursor to be drawn in.
  std::vector<std::uint8_t> bgra = packed_with_cursor(*frame, false);
  RgbaImage copy = to_rgba(*frame, bgra);
  duplication->stop();
  auto png = encode_png(copy);
  if (!png) return fail("转换为PNG失败: " + png.error());
  auto image = decode_png(*png);
  if (!image) return fail("解码PNG失败: " + image.error());
  // crop() needs a rectangle inside the image, so the area goes through crop_rect with the decoded
  // picture's size first. An area that leaves no pixels is logged, and the whole picture is kept.
  if (crop) {
    log::debug(kTarget, "✂️ 应用裁剪区域: x={}, y={}, width={}, height={}", crop->x,
               crop->y, crop->width, crop->height);
    if (auto rect = crop_rect(*crop, image->width, image->height)) {
      *image = screenshot::crop(*image, rect->x, rect->y, rect->width, rect->height);
      log::debug(kTarget, "✅ 裁剪完成: 新尺寸={}x{}", image->width, image->height);
    } else {
      log::warn(kTarget, "⚠️ 裁剪区域无效，使用全屏截图");
    }
  }
  if (auto r = save(path, *image); !r) return r;
  log::debug(kTarget, "✅ 截图保存成功: {}", quoted(path.string()));
  return {};
}

// Starts the capturer and takes its first frame; the capturer is stopped when that fails.
Result<sc::BgraFrame> first_frame(sc::Capturer& capturer) {
  if (auto r = capturer.start(); !r) {
    capturer.stop();
    return fail("捕获帧失败: " + r.error());
  }
  auto frame = capturer.next_frame();
  if (!frame) {
    capturer.stop();
    return fail("捕获帧失败: " + frame.error());
  }
  // On success the capturer is still running; the caller must stop it once the pixels are copied
  // out.
  return frame;
}

// One frame of the engine.
Status engine_path(const EngineTarget& target, const std::optional<CropArea>& crop,
                   const fs::path& path) {
  sc::CaptureOptions options;
  options.frame_rate = 1;
  if (target.window) {
    options.kind = sc::TargetKind::Window;
    // The crop is not consulted for a window.
    options.window_id = target.id;
  } else {
    options.kind = sc::TargetKind::Screen;
    options.rect = target.monitor;
    if (crop) {
      // The engine delivers only the area of the screen; an area that leaves no pixels of the
      // screen takes the whole screen.
      if (auto rect = crop_rect(*crop, static_cast<std::uint32_t>(target.monitor.width),
                                static_cast<std::uint32_t>(target.monitor.height))) {
        options.kind = sc::TargetKind::Area;
        // crop_rect counts from the screen's own corner, while the engine's rectangle lies on the
        // desktop. On a monitor whose x is 1920, an area at 100 therefore starts at 2020.
        options.rect = {target.monitor.x + static_cast<std::int32_t>(rect->x),
                        target.monitor.y + static_cast<std::int32_t>(rect->y),
                        static_cast<std::int32_t>(rect->width),
                        static_cast<std::int32_t>(rect->height)};
      }
    }
  }
  auto capturer = sc::build_capturer(options);
  if (!capturer) return fail("捕获引擎 捕获器创建失败");
  auto frame = first_frame(**capturer);
  if (!frame) return fail(frame.error());
  // packed_with_cursor reads width * 4 bytes at every stride, so a frame with too few bytes or too
  // short a stride would be read past its end.
  if (frame->data.size() < frame->stride_bytes * std::size_t(frame->height) ||
      frame->stride_bytes < std::size_t(frame->width) * 4) {
    (*capturer)->stop();
    return fail("创建图像缓冲区失败");
  }
  // This copies the pixels while the capturer is still running; to_rgba below needs only the
  // frame's width and height.
  std::vector<std::uint8_t> bgra = packed_with_cursor(*frame, true);
  (*capturer)->stop();
  return save(path, to_rgba(*frame, bgra));
}

// strftime has no field for milliseconds, so they are appended here, padded to three digits so
// that names have a fixed length and sort by time within a second. 42 ms becomes "042" directly
// after the text, or "_042" without `chinese_millis`.
std::string local_time(const char* format, bool chinese_millis) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  // The longer of the two formats in use needs 33 bytes of UTF-8 for a four-digit year: 14 digits,
  // one underscore and six characters of three bytes.
  char buffer[128];
  std::strftime(buffer, sizeof buffer, format, &tm);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  return chinese_millis ? fmt::format("{}{:03}", buffer, ms) : fmt::format("{}_{:03}", buffer, ms);
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A folder that no one else can write to or plant names in: a real folder (not a link), ours,
// with no rights for the group or others.
bool is_private_folder(const fs::path& folder) {
  struct stat st {};
  // lstat looks at a link itself and not at its goal, so a link fails S_ISDIR. The mask takes the
  // rights of the group and others: 0700 passes, 0750 does not.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The runtime folder's own preview folder, made when missing; none when the session has no
// private runtime folder or the name there is not a private folder of ours.
std::optional<fs::path> runtime_preview_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would depend on the working directory, so it counts as no runtime folder.
  if (runtime == nullptr || runtime[0] != '/' || !is_private_folder(runtime)) return std::nullopt;
  fs::path folder = fs::path(runtime) / "brisko-ravo-preview";
  // A name that already exists is let through here because the check below decides about it: our
  // own folder from an earlier run passes, while a link, a file or a folder open to others does
  // not.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_folder(folder)) return std::nullopt;
  return folder;
}

// Without a runtime folder, one fresh folder of the temporary folder serves the whole process:
// a fixed name there could be made or linked by anyone beforehand.
std::mutex g_fresh_folder_mutex;
std::optional<fs::path> g_fresh_folder;  // guarded by g_fresh_folder_mutex

Result<fs::path> fresh_preview_folder() {
  // Held for the whole function, so two threads cannot each make a folder.
  std::lock_guard lock(g_fresh_folder_mutex);
  // Checked again on each call: if the folder was deleted or its rights were widened in the
  // meantime, a new one is made.
  if (g_fresh_folder && is_private_folder(*g_fresh_folder)) return *g_fresh_folder;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string tmpl = (temp / "brisko-ravo-preview-XXXXXX").string();
  // mkdtemp creates the folder with mode 0700 and overwrites the six X in place, so `tmpl` holds
  // the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_text(errno));
  g_fresh_folder = fs::path(tmpl);
  return *g_fresh_folder;
}

bool is_preview_name(std::string_view name) {
  // The prefix has 8 characters and the suffix 4, so a size above 12 demands something between
  // them; "preview_.png" alone does not match. Case counts, so a ".PNG" is left in place.
  return name.starts_with("preview_") && name.ends_with(".png") && name.size() > 12;
}

// Removes the pictures earlier previews left: only files of the previews' own names, never
// through a link; what cannot be listed or removed stays.
void remove_old_previews(const fs::path& folder) {
  // O_NOFOLLOW refuses a folder that is a link. The calls below work relative to this descriptor,
  // so they stay in the opened folder even if its path comes to name something else.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only a failure
  // leaves it to be closed by hand.
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_preview_name(entry->d_name)) continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass as one. Links, folders and
    // other kinds of entry are skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

Result<std::string> take_screenshot(const Resolved& resolved, const ScreenshotRequest& request) {
  // Comes before the steps that can fail, so the sound is asked for even when no picture results.
  if (request.play_sound) play_sound_effect(SoundEffect::Screenshot);
  if (resolved.crop) {
    log::debug(kTarget, "📐 裁剪区域: x={}, y={}, width={}, height={}", resolved.crop->x,
               resolved.crop->y, resolved.crop->width, resolved.crop->height);
  }
  std::error_code ec;
  fs::path path;
  // A preview ignores both the request's folder and its format.
  if (request.preview) {
    auto folder = preview_folder();
    if (!folder) return fail("创建临时目录失败: " + folder.error());
    // The old previews go before the new picture is taken, so a capture that then fails leaves
    // none behind.
    remove_old_previews(*folder);
    path = *folder / ("preview_" + preview_file_stem() + ".png");
  } else {
    const fs::path folder = fs::path(request.output_dir) / "截图";
    // create_directories returns false for a folder that already exists, so the error code is
    // tested and not the result.
    if (fs::create_directories(folder, ec); ec) return fail("创建截图目录失败: " + ec.message());
    path = folder / (normal_file_stem() + "." + extension_for(request.format));
  }
  // The answered path has to hold for a caller with another working directory, also when
  // output_dir is relative.
  path = fs::absolute(path, ec);
  Status taken;
  if (sc::capture_backend() == sc::CaptureBackend::Portal) {
    // A Wayland session offers one way to its pictures, the desktop's screen cast: one frame of
    // it is the screenshot (the first screen when no target was given).
    std::optional<EngineTarget> target = resolved.target;
    if (!target) {
      auto monitors = sc::list_monitors();
      if (!monitors || monitors->empty()) return fail(std::string("没有找到任何屏幕"));
      const auto& m = monitors->front();
      // `window` keeps its default of false, so engine_path captures this monitor's rectangle.
      target = EngineTarget{.monitor = {m.x, m.y, static_cast<std::int32_t>(m.width),
                                        static_cast<std::int32_t>(m.height)}};
    }
    taken = engine_path(*target, resolved.crop, path);
  } else if (windows::is_capture_engine_unsupported()) {
    log::debug(kTarget, "📊 基于 Windows 版本判断，使用 GDI 库进行截图");
    // A window that was found can still be cut out of the display copy, because its bounds travel
    // as the crop.
    taken = display_copy_path(resolved.crop, path);
  } else {
    log::debug(kTarget, "📊 基于 Windows 版本判断，使用 捕获引擎 进行截图");
    taken = resolved.target ? engine_path(*resolved.target, resolved.crop, path)
                            : display_copy_path(resolved.crop, path);
  }
  if (!taken) return fail(taken.error());
  return path.string();
}

// Writes the bytes under `path` through a fresh file of the same folder (created, never
// followed through a link) that is renamed over it once whole.
Status write_bytes_replacing(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary file sits beside the final one because rename cannot move a file from one file
  // system to another.
  std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`; a call interrupted
  // by a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close and unlink, either of which may overwrite errno.
      const std::string error = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error may show up only at close, and in that case the rename is not attempted.
  // rename replaces a link that stands under the final name and leaves the link's goal untouched.
  if (::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    ::unlink(tmpl.c_str());
    return fail(error);
  }
  return {};
}

}  // namespace

// Worked out anew on each call, so it follows a change of the temporary folder; the writer and the
// remover of the file must see the same one.
fs::path capture_background_path() {
  std::error_code ec;
  return fs::temp_directory_path(ec) / "brisko_capture_bg.jpg";
}

Result<std::string> take_capture_background(const screens::ScreenInfo& screen) {
  if (screen.width == 0 || screen.height == 0) return fail("屏幕没有像素");
  sc::CaptureOptions options;
  options.kind = sc::TargetKind::Screen;
  options.frame_rate = 1;
  // The unsigned sizes are capped before they become signed: a width of 40000 is asked for as
  // 32767.
  options.rect = {screen.x, screen.y,
                  static_cast<std::int32_t>(std::min<std::uint32_t>(screen.width, 32767)),
                  static_cast<std::int32_t>(std::min<std::uint32_t>(screen.height, 32767))};
  auto capturer = sc::build_capturer(options);
  if (!capturer) return fail("捕获引擎 捕获器创建失败: " + capturer.error());
  auto frame = first_frame(**capturer);
  if (!frame) return fail(frame.error());
  // The signs are tested first because a negative height turned into size_t would be a huge
  // number.
  if (frame->width <= 0 || frame->height <= 0 ||
      frame->data.size() < frame->stride_bytes * std::size_t(frame->height) ||
      frame->stride_bytes < std::size_t(frame->width) * 4) {
    (*capturer)->stop();
    return fail("创建图像缓冲区失败");
  }
  // The pointer stays live above the picture, so it is not drawn into it.
  std::vector<std::uint8_t> bgra = packed_with_cursor(*frame, false);
  (*capturer)->stop();
  auto jpeg = encode_jpeg(to_rgba(*frame, bgra));
  if (!jpeg) return fail("保存截图失败: " + jpeg.error());
  const fs::path path = capture_background_path();
  // The file and the answer are made from the same encoded bytes, and a failed write fails the
  // call, so no address is returned without its file.
  if (auto r = write_bytes_replacing(path, *jpeg); !r) {
    return fail("保存截图失败: " + r.error());
  }
  log::debug(kRootTarget, "✅ 背景图片已保存: {} ({}x{})", path.string(), frame->width,
             frame->height);
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

// Clips an area to the picture: {1800, 1000, 300, 200} in 1920 x 1080 has room for 120 columns and
// 80 rows and becomes {1800, 1000, 120, 80}. A negative origin moves to 0 without shortening the
// size.
std::optional<PixelRect> crop_rect(const CropArea& area, std::uint32_t width,
                                   std::uint32_t height) {
  const std::uint32_t x = to_u32(area.x);
  const std::uint32_t y = to_u32(area.y);
  // Subtracted as doubles, because an origin beyond the edge would wrap around in unsigned
  // numbers. Here the room turns negative, to_u32 makes it 0 and the result is empty.
  const double room_x = double(width) - double(x);
  const double room_y = double(height) - double(y);
  const std::uint32_t w = to_u32(std::isnan(area.width) ? room_x : std::min(area.width, room_x));
  const std::uint32_t h = to_u32(std::isnan(area.height) ? room_y : std::min(area.height, room_y));
  if (w == 0 || h == 0) return std::nullopt;
  const std::uint32_t cx = std::min(x, width);
  const std::uint32_t cy = std::min(y, height);
  return PixelRect{cx, cy, std::min(w, width - cx), std::min(h, height - cy)};
}

std::string extension_for(const std::string& format) {
  const std::string f = text::lower(format);
  if (f == "jpg" || f == "jpeg" || f == "bmp") return f;
  return "png";
}

std::string normal_file_stem() {
  return local_time("%Y年%m月%d日_%H时%M分%S秒", true);
}
std::string preview_file_stem() {
  return local_time("%Y%m%d_%H%M%S", false);
}

Result<fs::path> preview_folder() {
  // Tried on each call, so the process's fresh folder serves only while the runtime folder is not
  // usable.
  if (auto runtime = runtime_preview_folder()) return *runtime;
  return fresh_preview_folder();
}

Result<std::string> resolve_screenshot_target(const std::vector<screens::ScreenInfo>& screens,
                                              const ScreenshotRequest& request) {
  const json& target = request.capture_target;
  // The tests run in this order because indexing a const json by a missing key is undefined; a
  // target that passes has a text as its variant.
  if (!target.is_object() || !target.contains("variant") || !target["variant"].is_string()) {
    return fail("无效的捕获目标");
  }
  const std::string variant = target["variant"].get<std::string>();
  if (variant != "screen" && variant != "window" && variant != "area") {
    return fail("不支持的捕获目标类型: " + variant);
  }
  std::vector<sc::Monitor> monitors;
  // A failed listing leaves the list empty, so screen ids then count as unknown and the request
  // goes on.
  if (auto listed = sc::list_monitors()) monitors = std::move(*listed);
  Resolved resolved;
  if (variant == "screen") {
    const std::uint32_t id = read_id(target, "id");
    resolved.target = find_screen(monitors, id);
    if (!resolved.target) {
      log::warn(kRootTarget, "⚠️ 未找到ID为 {} 的屏幕，将降级到 GDI 库", id);
    }
  } else if (variant == "window") {
    const std::uint32_t id = read_id(target, "id");
    for (const auto& [window, library] : list_capture_windows()) {
      if (window.id != id) continue;
      resolved.target = EngineTarget{true, id, window.name, {}};
      log::debug(kRootTarget, "🪟 窗口截图边界: x={}, y={}, width={}, height={}",
                 window.bounds.x, window.bounds.y, window.bounds.width, window.bounds.height);
      resolved.crop = CropArea{double(window.bounds.x), double(window.bounds.y),
                               double(window.bounds.width), double(window.bounds.height)};
      break;
    }
    if (!resolved.target) {
      log::warn(kRootTarget, "⚠️ 未找到ID为 {} 的窗口，将降级到 GDI 库", id);
    }
  } else {
    const std::uint32_t screen_id = read_id(target, "screen");
    resolved.target = find_screen(monitors, screen_id);
    if (!resolved.target) {
      log::warn(kRootTarget, "⚠️ 未找到ID为 {} 的屏幕，将降级到 GDI 库",
                screen_id);
    }
    {
      auto bounds = read_bounds(target);
      if (!bounds) return fail(bounds.error());
      const double x = bounds->x, y = bounds->y, w = bounds->width, h = bounds->height;
      log::debug(kRootTarget, "📐 区域截图边界（原始）: x={}, y={}, width={}, height={}", x, y, w,
                 h);
      // Stays 1.0 when `screens` does not list the id.
      double s = 1.0;
      for (const auto& info : screens) {
        if (info.id == screen_id) s = info.dpi;
      }
      log::debug(kRootTarget, "📐 区域截图偏移: DPI={}, x_offset={}, y_offset={}", s, s, s);
      resolved.crop = CropArea{x + s, y + s, w, h};
      log::debug(kRootTarget, "📐 区域截图边界（调整后）: x={}, y={}, width={}, height={}", x + s,
                 y + s, w, h);
    }
  }
  return take_screenshot(resolved, request);
}

}  // namespace brisko::capture_recording::screenshot
