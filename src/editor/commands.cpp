/*
 * Registers the editor's commands in the table through which they are called by name. Each entry
 * pairs a handler with descriptors that name its JSON arguments, matched to the handler's
 * parameters by position. The export, the two probes and the file read are handed to
 * `run_blocking` and awaited, while the remaining handlers call their function directly.
 */
#include "src/editor/commands.h"

#include "foundation/runtime.h"
#include "src/editor/export.h"
#include "src/editor/handover.h"
#include "src/editor/probes.h"
#include "src/editor/video_server.h"

namespace brisko::editor {

// Handlers capture nothing, so they can safely outlive this call. A parameter added to one needs
// its descriptor at the same position.
void register_editor_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async(
      "trim_and_concat_video",
      [](std::string video_path, std::vector<PlaybackRange> ranges, std::string output_path,
         double video_fps, std::string /*format: the container follows the output's extension*/,
         std::optional<AdvancedSettingsInput> advanced_settings,
         std::optional<std::uint32_t> output_width,
         std::optional<std::uint32_t> output_height) -> runtime::awaitable<Status> {
        // Filled by position in the field order of `ExportRequest`. `format` is accepted as an
        // argument but not passed on.
        ExportRequest request{
            std::move(video_path),        std::move(ranges), std::move(output_path), video_fps,
            std::move(advanced_settings), output_width,      output_height};
        // `request` lives in the coroutine's frame, which survives the suspension, so the job can
        // capture it by reference.
        co_return co_await runtime::run_blocking([&] { return trim_and_concat_video(request); });
      },
      Json<json::FilePath>{"videoPath"}, Json<std::vector<PlaybackRange>>{"ranges"},
      Json<json::FilePath>{"outputPath"}, Json<double>{"videoFps"}, Json<std::string>{"format"},
      OptionalJson<AdvancedSettingsInput>{"advancedSettings"},
      OptionalJson<std::uint32_t>{"outputWidth"}, OptionalJson<std::uint32_t>{"outputHeight"});
  t.add_async(
      "open_editor",
      [](std::string video_path) -> runtime::awaitable<Status> {
        // Called without `run_blocking`, so slow work in `open_editor` would hold up the thread
        // running this coroutine.
        co_return open_editor(video_path);
      },
      Json<json::FilePath>{"videoPath"});
  // Takes no arguments, hence no descriptors.
  t.add_sync("take_pending_editor_video", [] { return take_pending_editor_video(); });
  t.add_async(
      "get_video_frame_rate",
      [](std::string video_path) -> runtime::awaitable<Result<double>> {
        // The path is a by-value parameter and so is kept in the coroutine frame; a reference
        // parameter could dangle while the job runs.
        co_return co_await runtime::run_blocking([&] { return get_video_frame_rate(video_path); });
      },
      Json<json::FilePath>{"videoPath"});
  t.add_async(
      "get_keyframe_timestamps",
      [](std::string video_path) -> runtime::awaitable<Result<std::vector<double>>> {
        co_return co_await runtime::run_blocking(
            [&] { return get_keyframe_timestamps(video_path); });
      },
      Json<json::FilePath>{"videoPath"});
  // The editor page's read-only address of the video it was handed (streamed with ranges).
  t.add_sync(
      "get_editor_video_url", [](std::string video_path) { return serve_editor_video(video_path); },
      Json<json::FilePath>{"videoPath"});
  t.add_async(
      "read_file_binary",
      [](std::string path) -> runtime::awaitable<Result<std::vector<std::uint8_t>>> {
        // The content comes back as one vector, so memory use grows with the file's size.
        co_return co_await runtime::run_blocking([&] { return read_file_binary(path); });
      },
      Json<json::FilePath>{"path"});
}

}  // namespace brisko::editor
