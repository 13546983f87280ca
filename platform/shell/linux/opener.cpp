// xdg-open with an argv vector, through the process runner. xdg-open answers through its exit
// status: 3 when no program is there to open the target (no file manager for a folder), 4 when
// the one it found failed. Its handler may also run in the foreground for as long as it is open
// (a file manager started anew), so the status is waited for only a short while; an xdg-open
// still running by then has found its program.
#include "platform/shell/opener.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/threads.h"

namespace brisko::shell {
namespace {

constexpr std::string_view kTarget = "recorder_lib::opener";

// How long xdg-open may take to find that nothing can open the target: it is a shell script that
// asks xdg-mime and tries a few fallbacks, well under a second on an idle machine.
constexpr auto kAnswerWithin = std::chrono::milliseconds(2500);

enum class Kind { Folder, File, Address };

std::string failure_text(int code, Kind kind, const std::string& target) {
  if (code == 3) {
    return kind == Kind::Folder ? "未找到可以打开文件夹的文件管理器: " + target
                                : "未找到可以打开它的程序: " + target;
  }
  if (code == 4) return "打开它的程序未能打开: " + target;
  return "xdg-open 未能打开（退出码 " + std::to_string(code) + "）: " + target;
}

Result<void> xdg_open(const std::string& target, Kind kind) {
  process::SpawnOptions options;
  options.stdout_to = process::Null{};
  options.stderr_to = process::Pipe{};
  // The file manager or viewer it starts is the user's: it stays when the program ends.
  options.stop_with_program = false;
  auto child = process::Child::spawn({"xdg-open", target}, options);
  if (!child) return fail("无法启动 xdg-open: " + child.error());
  const auto status = child->wait_for(kAnswerWithin);
  if (!status) {
    // The handler runs in the foreground of xdg-open: it opened. Its end is waited for away from
    // the caller, so nothing is left unreaped.
    threads::start("xdg-open-wait", [c = std::make_shared<process::Child>(std::move(*child)),
                                     target] {
      const auto end = c->wait();
      if (!end.success()) {
        log::warn(kTarget, "⚠️ xdg-open 结束（退出码 {}）: {}", end.code, target);
      }
    }).detach();
    return {};
  }
  if (status->success()) return {};
  const std::string err = process::last_error_line(child->take_stderr());
  const std::string text =
      status->signal != 0 ? "xdg-open 被信号 " + std::to_string(status->signal) + " 终止: " + target
                          : failure_text(status->code, kind, target);
  log::error(kTarget, "❌ {}{}", text, err.empty() ? "" : " (" + err + ")");
  return fail(text);
}

}  // namespace

Result<void> open_url(std::string_view url) {
  const bool allowed = url.starts_with("http://") || url.starts_with("https://") ||
                       url.starts_with("mailto:") || url.starts_with("tel:");
  if (!allowed) return fail("only http, https, mailto and tel addresses can be opened");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20) return fail("invalid address");
  }
  return xdg_open(std::string(url), Kind::Address);
}

Result<void> open_path(std::string_view path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
    return fail("not an existing absolute path: " + std::string(path));
  }
  const Kind kind = std::filesystem::is_directory(p, ec) ? Kind::Folder : Kind::File;
  return xdg_open(p.lexically_normal().string(), kind);
}

Result<void> reveal_in_folder(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return fail("not an absolute path: " + std::string(path));
  return open_path(p.lexically_normal().parent_path().string());
}

}  // namespace brisko::shell
