/*
 * Registers the screenshot command, which gathers its arguments into a request, copies out the
 * cached screen list and hands both to the resolving function on a blocking task. The coroutine
 * waits for that task and passes its result on.
 */
#include "src/capture_recording/screenshot/commands.h"

#include "foundation/runtime.h"
#include "src/capture_recording/screenshot/screenshot.h"
#include "src/screens/manager.h"

namespace brisko::capture_recording::screenshot {

void register_screenshot_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  using screens::ScreenManager;
  t.add_async(
      "capture_screenshot",
      [](ScreenManager& manager, nlohmann::json capture_target, std::string output_dir,
         std::optional<std::string> format, std::optional<bool> play_sound,
         std::optional<bool> is_preview) -> runtime::awaitable<Result<std::string>> {
        // Left-out options mean PNG, with sound and no preview.
        ScreenshotRequest request{std::move(capture_target), std::move(output_dir),
                                  format.value_or("png"), play_sound.value_or(true),
                                  is_preview.value_or(false)};
        // A list that was never filled counts as empty; nothing is reported.
        std::vector<screens::ScreenInfo> screens;
        if (auto cached = manager.get_cached_screens()) screens = std::move(*cached);
        try {
          // Capturing by reference works because request and screens live in the coroutine's
          // frame, which stays alive while it waits here.
          co_return co_await runtime::run_blocking(
              [&] { return resolve_screenshot_target(screens, request); });
        } catch (const std::exception& e) {
          // Only exceptions get this prefix; a failure returned as a Result reaches the caller
          // unchanged.
          co_return fail(std::string("截图任务执行失败: ") + e.what());
        }
      },
      State<ScreenManager>{"screenManager"}, Json<nlohmann::json>{"captureTarget"},
      Json<json::FilePath>{"outputDir"}, OptionalJson<std::string>{"format"},
      OptionalJson<bool>{"playSound"}, OptionalJson<bool>{"isPreview"});
}

}  // namespace brisko::capture_recording::screenshot
