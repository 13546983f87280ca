// The running processes, as the kernel shows them under /proc. Any process may end at any moment
// while it is being read: its folder and files vanish, or answer ESRCH, half way through. Every
// reading here treats that as "no such process" and goes on; nothing here throws.
//
// Thread contract: plain functions without shared state; call them from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisko::platform::processes {

inline const std::filesystem::path kProcRoot = "/proc";

struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::string name;  // executable file name (argv[0] without its folder, else the kernel's name)
  std::optional<std::uint32_t> parent_id;
};

// The whole text of a small file of /proc (or /sys), at most `limit_bytes`; empty when it cannot
// be opened or read (a process that ended meanwhile, a folder, no right to read it).
std::optional<std::string> read_text(const std::filesystem::path& path,
                                     std::size_t limit_bytes = 1 << 20);

// Ids of the processes listed under `root` at the moment of reading.
std::vector<std::uint32_t> process_ids(const std::filesystem::path& root = kProcRoot);

// Every process that could be read, with its name and parent. A process that ends while it is
// read is left out.
std::vector<ProcessEntry> snapshot(const std::filesystem::path& root = kProcRoot);

// The one process `pid`, read like a snapshot's entry; none when it is not (or no longer) there.
// Costs two small reads, however many processes run.
std::optional<ProcessEntry> entry(std::uint32_t pid, const std::filesystem::path& root = kProcRoot);

// `pid` itself, and with `with_descendants` every process below it.
std::vector<std::uint32_t> tree(std::uint32_t pid, bool with_descendants,
                                const std::filesystem::path& root = kProcRoot);

// The executable of a process (the target of /proc/<pid>/exe) and its kernel name
// (/proc/<pid>/comm); empty when the process is gone or cannot be read.
std::string executable(std::uint32_t pid, const std::filesystem::path& root = kProcRoot);
std::string command_name(std::uint32_t pid, const std::filesystem::path& root = kProcRoot);

}  // namespace brisko::platform::processes
