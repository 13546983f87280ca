// Describing files for the pages: name, extension, size and content hash; a file's size as a
// short text; and the folder-pick dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "foundation/runtime.h"

namespace brisko::file_info {

struct FileInfo {
  std::string file_name;  // the last path component up to its last dot
  std::string file_type;  // after the last dot, without it
  std::uint64_t file_size = 0;
  std::string file_hash;  // BLAKE3, 64 lower-case hexadecimal digits
};

// Command `get_file_info` (inputPath).
Result<FileInfo> get_file_info(const std::string& input_path);

// BLAKE3 of the whole file as 64 lower-case hexadecimal digits.
Result<std::string> compute_file_hash(const std::filesystem::path& path);

// "1023 B", "1.12 KB", "1024.00 KB", "1.00 MB", "1.00 GB"; "0 B" for a file that cannot be
// read. Never fails.
std::string format_file_size(const std::filesystem::path& path);
std::string format_size_bytes(std::uint64_t size_bytes);

// The desktop's folder-pick dialog. `done` receives the chosen folder's path in bytes, or
// nullopt when the user cancelled; it may run on any thread.
using FolderPicker = std::function<void(const std::string& title,
                                        std::function<void(std::optional<std::string>)> done)>;

// Replaces the dialog facility (tests install a scripted one). With none installed, the
// shell's dialog is used while the shell runs.
void set_folder_picker(FolderPicker picker);

// Command `select_directory`: the chosen folder, or "未选择目录" when the user cancelled.
runtime::awaitable<Result<std::string>> select_directory();

}  // namespace brisko::file_info

template <>
struct brisko::json::Record<brisko::file_info::FileInfo> {
  static constexpr std::string_view expecting = "struct FileInfo";
  static constexpr auto fields =
      std::make_tuple(brisko::json::field("file_name", &brisko::file_info::FileInfo::file_name),
                      brisko::json::field("file_type", &brisko::file_info::FileInfo::file_type),
                      brisko::json::field("file_size", &brisko::file_info::FileInfo::file_size),
                      brisko::json::field("file_hash", &brisko::file_info::FileInfo::file_hash));
};
