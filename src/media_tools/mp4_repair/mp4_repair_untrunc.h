// Repair of a damaged MP4 by the outside repair program `untrunc` (REFERENCE DAMAGED, writing
// <damaged stem>_fixed.mp4 beside the damaged file, or the next free <stem>_fixed_<n>.mp4 it
// names on its "output: " line), found in untrunc/ beside the executable and then on the PATH.
// The result is renamed to <damaged stem>_已修复.mp4, or to <stem>_已修复_2.mp4, _3, … when
// that name is taken: an earlier repair is never replaced. Neither input file is changed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"

namespace brisko::media_tools::mp4_repair {

inline constexpr const char* kRepairCompleteEvent = "mp4-repair-complete";

// `program_folder`: the folder whose untrunc/ sub-folder is looked in first; none: the
// executable's folder. A repair still running after `time_limit` (none: repair_time_limit of
// the damaged file's size) is stopped and fails.
Result<std::string> run_untrunc_repair(
    const std::string& reference_path, const std::string& broken_path,
    const std::optional<std::filesystem::path>& program_folder = {},
    std::optional<std::chrono::milliseconds> time_limit = {});

// How long the repair of a damaged file of that size may take.
std::chrono::milliseconds repair_time_limit(std::uint64_t damaged_bytes);

// The command body: checks both files, repairs, announces the result.
Result<std::string> repair_mp4_untrunc(
    const std::string& broken_path, const std::string& reference_path,
    const std::optional<std::filesystem::path>& program_folder = {});

// "Some(1)" for an exit code, "None" for a process ended by a signal.
std::string exit_code_text(int exit_code, int signal);

void register_mp4_repair_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::media_tools::mp4_repair
