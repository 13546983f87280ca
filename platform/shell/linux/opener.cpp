// xdg-open with an argv vector; GLib reaps the child.
#include "platform/shell/opener.h"

#include <glib.h>

#include <filesystem>
#include <string>

namespace brisko::shell {
namespace {

Result<void> xdg_open(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, &error);
  if (!ok) {
    std::string text = error != nullptr ? error->message : "xdg-open failed";
    g_clear_error(&error);
    return fail("cannot open " + target + ": " + text);
  }
  return {};
}

}  // namespace

Result<void> open_url(std::string_view url) {
  const bool allowed = url.starts_with("http://") || url.starts_with("https://") ||
                       url.starts_with("mailto:") || url.starts_with("tel:");
  if (!allowed) return fail("only http, https, mailto and tel addresses can be opened");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20) return fail("invalid address");
  }
  return xdg_open(std::string(url));
}

Result<void> open_path(std::string_view path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
    return fail("not an existing absolute path: " + std::string(path));
  }
  return xdg_open(p.lexically_normal().string());
}

Result<void> reveal_in_folder(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return fail("not an absolute path: " + std::string(path));
  return open_path(p.lexically_normal().parent_path().string());
}

}  // namespace brisko::shell
