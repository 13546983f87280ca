// Reading a whole file through a close-on-exec descriptor (a std::ifstream's descriptor would
// be inherited by a child started meanwhile on another thread, and by the program's restart).
#pragma once

#include <filesystem>
#include <string>

#include "foundation/result.h"

namespace brisko {

// The file's bytes; the error names the file and the system's reason (e.g. "No such file or
// directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace brisko
