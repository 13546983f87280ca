// Screenshots of a screen, a window or an area of a screen, written as PNG, JPEG or BMP into
// the sub-folder "截图" of the chosen folder (or, as a preview, as PNG into a folder of the
// temporary folder). Pictures come from the capture engine's single-frame grab (MIT-SHM of the
// root window, Composite for a window) or, where the engine is not used or the target is not
// found, from a copy of the first display that is cut to the area.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "src/capture_recording/screenshot/image_codec.h"
#include "src/screens/types.h"

namespace brisko::capture_recording::screenshot {

struct ScreenshotRequest {
  nlohmann::json capture_target;
  std::string output_dir;
  std::string format = "png";
  bool play_sound = true;
  bool preview = false;
};

// The whole command body after the defaults: resolves the target against `screens` (for their
// scale factors) and the engine's targets, takes the picture and answers the file's path.
Result<std::string> resolve_screenshot_target(const std::vector<screens::ScreenInfo>& screens,
                                              const ScreenshotRequest& request);

// An area of the captured picture, in its pixels.
struct CropArea {
  double x = 0, y = 0, width = 0, height = 0;
};

// The cut that the display-copy path makes of a W x H picture: none when it leaves no pixels.
struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> crop_rect(const CropArea& area, std::uint32_t width, std::uint32_t height);

// The file's extension for a format text (lower-cased first): jpg, jpeg, bmp, else png.
std::string extension_for(const std::string& format);
// "2025年03月07日_14时05分09秒042" and "20250307_140509_042" of the current local time.
std::string normal_file_stem();
std::string preview_file_stem();
// The folder preview pictures go to, private to the user (ours, mode 0700, never a link):
// `$XDG_RUNTIME_DIR/brisko-ravo-preview` when the session has a private runtime folder, else a
// fresh `brisko-ravo-preview-XXXXXX` of the temporary folder made once for the process.
Result<std::filesystem::path> preview_folder();

// The frozen picture of a screen that the capture-area window shows under the rectangle being
// drawn: the screen's pixels (without the pointer) as a JPEG, kept as
// `capture_background_path()` while that window is open (it is removed with the window), and
// answered as a "data:image/jpeg;base64," address the page shows. Taken before the window is
// mapped, so the window itself is not in it.
Result<std::string> take_capture_background(const screens::ScreenInfo& screen);
// "brisko_capture_bg.jpg" in the temporary folder.
std::filesystem::path capture_background_path();

}  // namespace brisko::capture_recording::screenshot
