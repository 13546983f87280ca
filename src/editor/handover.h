// Hand-over of a video to the editor window: the window is opened (or focused) and the page
// learns the path either from the event "editor://open-video" (window already open) or by
// taking the pending path once it has loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::editor {

inline constexpr const char* kEditorLabel = "editor";
inline constexpr const char* kOpenVideoEvent = "editor://open-video";

// The one process-wide pending path (storing replaces, taking empties).
void set_pending_editor_video(std::string path);
std::optional<std::string> take_pending_editor_video();

// Opens or focuses the editor window and hands `video_path` (trimmed) to it.
Status open_editor(const std::string& video_path);

// Where the editor window goes on a monitor of W x H physical pixels at (X, Y) with scale s:
// centred, in logical pixels.
struct LogicalPoint {
  double x = 0;
  double y = 0;
};
LogicalPoint editor_position(int width, int height, int x, int y, double scale);

// The largest file read_file_binary hands to a page as a list of numbers; larger files (videos)
// are read by the editor through its video address.
inline constexpr std::uintmax_t kReadFileBinaryLimitBytes = 32u * 1024 * 1024;
Result<std::vector<std::uint8_t>> read_file_binary(const std::string& path);

}  // namespace brisko::editor
