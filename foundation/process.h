// Child processes. A program is started from an argv vector, never through a shell: argv[0] is
// an absolute path (or a path with a slash) or a name looked up in PATH. Every descriptor of
// ours is closed in the child; the child gets its standard streams only. A child ends with the
// program (SpawnOptions::stop_with_program): it gets SIGTERM when the program's process ends,
// also when it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/result.h"

namespace brisko::process {

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended the process; 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Where a child's standard output or error goes.
struct Inherit {};  // our own stream
struct Null {};     // /dev/null
struct Pipe {};     // kept in memory; read with Child::take_stdout / take_stderr
// Called on the child's reader thread with each chunk as it arrives.
struct Chunks {
  std::function<void(std::string_view chunk)> on_chunk;
};
// Called on the child's reader thread with each line, without its "\n"; a last line without
// "\n" comes when the stream ends.
struct Lines {
  std::function<void(std::string_view line)> on_line;
};
// Written to a file, created or truncated.
struct ToFile {
  std::filesystem::path path;
};
using OutputTarget = std::variant<Inherit, Null, Pipe, Chunks, Lines, ToFile>;

enum class StdinMode { Null, Pipe };

struct SpawnOptions {
  OutputTarget stdout_to = Pipe{};
  OutputTarget stderr_to = Pipe{};
  StdinMode stdin_mode = StdinMode::Null;
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing in) our environment.
  std::vector<std::pair<std::string, std::string>> env_add;
  // The child gets SIGTERM when the program ends, however it ends (killed included), so no
  // work of ours runs on as an orphan. False for programs the user keeps (a file manager, a
  // settings window).
  bool stop_with_program = true;
};

// A running child. Destroying it (or a moved-from shell of it) kills the child if it still
// runs and reaps it, so no zombie is left.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& argv, SpawnOptions options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Queues bytes for the child's standard input (StdinMode::Pipe); never blocks. Bytes the
  // child no longer reads are dropped.
  Status write_stdin(std::string_view data);
  // Closes the standard input once the queued bytes are written.
  void close_stdin();

  // Waits up to `timeout` for the child to end. When it ended, waits briefly for its output to
  // drain and answers its status; otherwise nullopt.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();

  // Sends SIGKILL (or another signal) if the child has not been reaped yet.
  void kill(int signal_number = 9);
  // Like kill, and says when the signal could not be sent; a child that has already ended
  // counts as signalled.
  Status signal(int signal_number);
  // Whether the child has ended, without waiting: its status, nullopt while it runs, or the
  // system's error when it cannot be asked.
  Result<std::optional<ExitStatus>> check_exit();

  // Output collected so far from a Pipe target; each call takes what came since the last.
  std::string take_stdout();
  std::string take_stderr();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Options {
  std::optional<std::chrono::milliseconds> timeout;
  std::string stdin_data;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_add;
};

struct Output {
  int exit_code = -1;  // -1 when a signal ended the process
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// Runs the program to its end with captured output. A child still running at the timeout is
// killed and the run fails with a text saying so; a child that ends with a non-zero code is
// not a failure of run (see Output::exit_code).
Result<Output> run(const std::vector<std::string>& argv, Options options = {});

// The full path that argv[0] names: itself when it contains "/", else the first executable
// file of that name in PATH.
Result<std::filesystem::path> find_program(std::string_view name);

// The line of a tool's error output that a user can read: the last line that is not blank,
// passing over FFmpeg's closing "Conversion failed!" when a line comes before it; trimmed. The
// banner and everything else belong in the log.
std::string last_error_line(std::string_view output);

// The line of FFmpeg's error output saying that its output file was left unfinished, or empty.
// FFmpeg ends with exit status 0 when the disk fills after the file's header was written: it
// only reports "Error writing trailer of <file>: …" or "Error closing file <file>: …" (the last
// such line is answered), and the file does not play.
std::string ffmpeg_unfinished_output(std::string_view output);

}  // namespace brisko::process
