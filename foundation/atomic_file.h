// Replacing a file so that readers and a crash see either the old or the new content, never a
// mix: the data goes to a temporary file in the same folder, is flushed to disk, and is renamed
// over the old file; the folder is then flushed so the rename itself survives a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/result.h"

namespace brisko {

enum class FileAccess {
  Shared,     // the user's mode for new files (0666 less the umask), or the old file's mode
  OwnerOnly,  // mode 0600 always: files that hold secrets
};

// Creates the folder when it is missing.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         FileAccess access = FileAccess::Shared);

}  // namespace brisko
