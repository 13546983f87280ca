// The editor's video address: a read-only HTTP server on 127.0.0.1 that serves one file, the
// video the editor was handed, under a random path, with range requests, so the page's video
// element streams it (seeking included) instead of reading it whole through a command.
//
// Threads: the server runs on a thread of its own (its own io_context), started by the first
// `serve` and ended with the process. `serve` may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace brisko::editor {

// Makes `path` the one file served and answers its address
// ("http://127.0.0.1:PORT/video/TOKEN/NAME"). A new call replaces the file and the token; the
// old address then answers 404.
Result<std::string> serve_editor_video(const std::string& path);

// A byte range of a request's Range header ("bytes=a-b", "bytes=a-", "bytes=-n") for a file
// of `size` bytes: first and last byte, or none when unsatisfiable (416); a missing or
// unreadable header means the whole file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool partial = false;
};
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

}  // namespace brisko::editor
