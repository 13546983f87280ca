/*
 * Finds helper programs by trying places relative to the running executable and then the PATH; the
 * first hit wins. `look_up_tool_from` reports a miss as an empty `found`, which `tool_path` turns
 * into an error naming `expected`.
 */
#include "foundation/program_folder.h"

#include <sys/stat.h>

#include <system_error>

#include "foundation/process.h"

namespace brisko::program_folder {

namespace {

// Only asks whether something stands under the name (following links), as a user may replace
// the program with a link or wrapper.
bool stands(const std::filesystem::path& path) {
  // A dangling link answers false; file type and execute permission are not looked at.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::filesystem::path> tool_path(std::string_view name) {
  auto lookup = look_up_tool(name);
  if (!lookup) return fail(lookup.error());
  if (!lookup->found) return fail("briskoenc 未找到，路径: " + lookup->expected.string());
  return *lookup->found;
}

}  // namespace

Result<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to get current_exe path: " + ec.message());
  // The root is its own parent, hence the second test.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return fail("Failed to get parent directory of current_exe");
  }
  return exe.parent_path();
}

std::filesystem::path installed_tools_folder(const std::filesystem::path& exe_folder) {
  // /usr/bin gives /usr/libexec/brisko-ravo. `exe_folder` must not end in a slash: parent_path()
  // would then strip only that.
  return (exe_folder.parent_path() / "libexec" / "brisko-ravo").lexically_normal();
}

ToolLookup look_up_tool_from(const std::filesystem::path& exe_folder, std::string_view name,
                             const std::filesystem::path& beside) {
  ToolLookup lookup;
  // Set before any check, so a miss can still name it. `beside` changes this place only; the later
  // ones use `name`.
  lookup.expected = exe_folder / (beside.empty() ? std::filesystem::path(name) : beside);
  if (stands(lookup.expected)) {
    lookup.found = lookup.expected;
    return lookup;
  }
  if (auto installed = installed_tools_folder(exe_folder) / name; stands(installed)) {
    lookup.found = installed;
    return lookup;
  }
  // Not being in the PATH is no error here; `found` just stays empty.
  if (auto on_path = process::find_program(name)) lookup.found = *on_path;
  return lookup;
}

Result<ToolLookup> look_up_tool(std::string_view name, const std::filesystem::path& beside) {
  auto folder = executable_folder();
  if (!folder) return fail(folder.error());
  return look_up_tool_from(*folder, name, beside);
}

Result<std::filesystem::path> find_in(const std::filesystem::path& folder, const char* name) {
  auto path = folder / name;
  if (!stands(path)) return fail("briskoenc 未找到，路径: " + path.string());
  return path;
}

Result<std::filesystem::path> ffmpeg_path() {
  return tool_path("ffmpeg");
}

Result<std::filesystem::path> ffprobe_path() {
  return tool_path("ffprobe");
}

}  // namespace brisko::program_folder
