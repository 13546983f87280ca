// The outside programs shipped beside the executable: ffmpeg and ffprobe. Every call repeats the
// lookup, so a program added or removed while the application runs is seen by the next call.
#pragma once

#include <filesystem>

#include "foundation/result.h"

namespace brisko::program_folder {

// The folder of the running executable.
Result<std::filesystem::path> executable_folder();

// The absolute path of `ffmpeg` beside the running executable, or
// "briskoenc 未找到，路径: <path>" when nothing stands there.
Result<std::filesystem::path> ffmpeg_path();
Result<std::filesystem::path> ffprobe_path();

// The lookup itself, for a given folder.
Result<std::filesystem::path> find_in(const std::filesystem::path& folder, const char* name);

}  // namespace brisko::program_folder
