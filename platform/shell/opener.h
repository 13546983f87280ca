// Opens addresses and files with the desktop's default handler (xdg-open, started with an argv
// vector, never through a shell).
#pragma once

#include <string_view>

#include "foundation/result.h"

namespace brisko::shell {

// Only http:, https:, mailto: and tel: addresses are opened.
Result<void> open_url(std::string_view url);
// An absolute path of an existing file or folder.
Result<void> open_path(std::string_view path);
// Opens the folder holding `path`.
Result<void> reveal_in_folder(std::string_view path);

}  // namespace brisko::shell
