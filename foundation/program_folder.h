// The outside programs the recorder starts (ffmpeg, ffprobe, our untrunc) and where they are
// found. Every call repeats the lookup, so a program added or removed while the application runs
// is seen by the next call.
//
// The places, in order: beside the running executable (the build folder links or builds them
// there; an installed /usr/bin/brisko_ravo finds Debian's /usr/bin/ffmpeg the same way), the
// installed program's helper folder `<prefix>/libexec/brisko-ravo` (found from the executable's
// own folder, so a relocated or DESTDIR installation works too), then the PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/result.h"

namespace brisko::program_folder {

// The folder of the running executable.
Result<std::filesystem::path> executable_folder();

// The installed helper folder that belongs to an executable in `exe_folder`:
// `exe_folder/../libexec/brisko-ravo`.
std::filesystem::path installed_tools_folder(const std::filesystem::path& exe_folder);

// One lookup's outcome: where the program was found, if anywhere, and the place beside the
// executable that error texts name (the place a user of the build folder looks at).
struct ToolLookup {
  std::filesystem::path expected;
  std::optional<std::filesystem::path> found;
};

// Looks `name` up from an executable in `exe_folder`: `exe_folder / beside` (default: `name`),
// then the installed helper folder, then the PATH.
ToolLookup look_up_tool_from(const std::filesystem::path& exe_folder, std::string_view name,
                             const std::filesystem::path& beside = {});

// The same from the running executable's folder.
Result<ToolLookup> look_up_tool(std::string_view name, const std::filesystem::path& beside = {});

// The absolute path of `ffmpeg` / `ffprobe`, or "briskoenc 未找到，路径: <path beside the
// executable>" when none is found anywhere.
Result<std::filesystem::path> ffmpeg_path();
Result<std::filesystem::path> ffprobe_path();

// The lookup in one given folder only (no other places): for callers told where to look.
Result<std::filesystem::path> find_in(const std::filesystem::path& folder, const char* name);

}  // namespace brisko::program_folder
