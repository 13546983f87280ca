// Leftovers of update packages: folders "<app>-<version>-updater-<...>" that an update leaves
// in the temporary folder are removed once per start, on a thread of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace brisko::fs {

inline constexpr std::string_view kUpdaterCleanupTarget = "brisko_fs::updater_cleanup";

bool is_plain_file_name(std::string_view name);
// Whether a name is one of our leftover update folders' names.
bool is_update_leftover_name(std::string_view name, std::string_view app_name);

// Removes the leftover folders of `app_name` in `temp_folder` (default: the system's temporary
// folder). Only folders owned by this user, on the temporary folder's own device, are removed,
// through calls relative to open folders that never follow links. Answers how many went, or
// the error of listing the folder.
Result<std::size_t> cleanup_updater_packages(std::string_view app_name,
                                             const std::filesystem::path& temp_folder = {});

// Starts the pass on the thread "updater-cleanup" and returns at once.
void start_updater_cleanup(std::string app_name);

}  // namespace brisko::fs
