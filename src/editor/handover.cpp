/*
 * Opens or focuses the editor window, gets a video path to its page, and reads small regular files
 * into memory. open_editor has two routes: if the window exists it emits an event carrying the
 * path, otherwise it parks the path in a mutex-guarded slot and then creates the window.
 * take_pending_editor_video empties that slot. Failures come back as error results.
 */
#include "src/editor/handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"
#include "foundation/text.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"

namespace brisko::editor {
namespace {

constexpr const char* kTarget = "editor::commands";
constexpr int kEditorWidth = 1275;
constexpr int kEditorHeight = 800;

struct PendingSlot {
  // Guards path.
  std::mutex mutex;
  std::optional<std::string> path;
};
// The slot is built on the first call, which C++ makes thread-safe, so it does not depend on the
// order in which globals are initialised.
PendingSlot& pending() {
  static PendingSlot slot;
  return slot;
}

}  // namespace

void set_pending_editor_video(std::string path) {
  std::lock_guard lock(pending().mutex);
  pending().path = std::move(path);
}

std::optional<std::string> take_pending_editor_video() {
  std::lock_guard lock(pending().mutex);
  // Moving out of the optional alone would leave it engaged with a moved-from string, and a second
  // take would return that instead of nullopt.
  return std::exchange(pending().path, std::nullopt);
}

LogicalPoint editor_position(int width, int height, int x, int y, double scale) {
  // Monitor size and origin are physical, the editor size logical, so both are divided by the
  // scale first. 2560x1440 at (0, 0) with scale 1.25 is 2048x1152 logical, giving (386.5, 176). A
  // monitor smaller than the editor gives a negative offset.
  return {(width / scale - kEditorWidth) * 0.5 + x / scale,
          (height / scale - kEditorHeight) * 0.5 + y / scale};
}

Status open_editor(const std::string& video_path) {
  log::debug(kTarget, "📂 打开编辑器: {}", video_path);
  const std::string path(text::trim(video_path));
  if (shell::window_exists(kEditorLabel)) {
    log::debug(kTarget, "⚠️ 剪辑窗口已存在，聚焦现有窗口");
    if (auto r = shell::show_window(kEditorLabel); !r) return fail(r.error());
    if (auto r = shell::focus_window(kEditorLabel); !r) return fail(r.error());
    if (!path.empty()) events::emit(kOpenVideoEvent, {{"videoPath", path}});
    return {};
  }
  log::debug(kTarget, "📝 创建新的剪辑窗口");
  // Stored before the window is created, so a page that loads quickly already finds it. It stays
  // stored if creation fails.
  if (!path.empty()) set_pending_editor_video(path);
  shell::WindowOptions o;
  o.label = kEditorLabel;
  o.url = "/editor";
  o.title = "Ravo Editor";
  // emplace returns a reference to the value just stored, so one statement sets both the minimum
  // and the initial size.
  o.width = o.min_width.emplace(kEditorWidth);
  o.height = o.min_height.emplace(kEditorHeight);
  o.centered = true;
  // Without a monitor list x and y stay unset, and only the centered flag asks for a position.
  if (auto monitors = shell::monitors(); monitors && !monitors->empty()) {
    // The toolkit lists the primary monitor first.
    const auto& m = monitors->front();
    const auto p = editor_position(m.width, m.height, m.x, m.y, m.scale);
    o.x = static_cast<int>(p.x);
    o.y = static_cast<int>(p.y);
    log::debug(kTarget, "🎯 窗口居中位置: x={:.1f}, y={:.1f} (逻辑屏幕 {}x{}, scale={:.2f})", p.x,
               p.y, m.width / m.scale, m.height / m.scale, m.scale);
  }
  // Built with the text-scale compensation applied to it.
  if (auto r = textscale::build_with_text_scale(o); !r) return fail("创建窗口失败: " + r.error());
  log::debug(kTarget, "✅ 剪辑窗口创建成功");
  return {};
}

Result<std::vector<std::uint8_t>> read_file_binary(const std::string& path) {
  // Opened before its size is looked at, so a name swapped for a FIFO or a device in between is
  // refused rather than waited on or read without end.
  auto fd = open_regular_file(path);
  if (!fd) return fail("读取文件失败: " + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return fail("读取文件失败: " + std::error_code(errno, std::generic_category()).message());
  }
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // Checked before the buffer is allocated. A file of exactly the limit is still read.
  if (size > kReadFileBinaryLimitBytes) {
    return fail(fmt::format("读取文件失败: 文件过大（{} 字节，超过 {} MB 的上限）", size,
                            kReadFileBinaryLimitBytes / (1024 * 1024)));
  }
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  // read may deliver fewer bytes than asked, so it goes on from got. A return of 0 means the file
  // shrank after fstat, which is an error rather than a tail of zeros.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("读取文件失败: 读取不完整");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace brisko::editor
