// How the editor's video server answers one request, decided from the request's head alone:
// no socket, no file, no clock. The server reads a head, asks `plan_answer` and carries out what
// it says; tests and fuzzing feed heads straight in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisko::editor {

// A byte range of a request's Range header for a file of `size` bytes: first and last byte,
// and whether it is a part (206) or the whole file (200).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool partial = false;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range, digits only, nothing around them. None when
// it cannot be satisfied (416). A header that is not such a range (absent, another unit,
// several ranges, stray characters or spaces) is ignored: the whole file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

// What is being served: the address's token, the server's port and the file's size.
struct ServedVideo {
  std::string_view token;  // empty: nothing served yet
  std::uint16_t port = 0;
  std::uint64_t size = 0;
};

enum class AnswerKind {
  Preflight,         // 204 with the methods and headers pages may use
  Video,             // 200 or 206: `range` of the file, with a body for GET only
  Forbidden,         // 403: a Host that is not this server (another name resolving here)
  NotFound,          // 404: a path that is not the served video's
  MethodNotAllowed,  // 405
  NotSatisfiable,    // 416: a range past the file's end
  BadRequest,        // 400: a head that does not read as HTTP/1.x
};

struct AnswerPlan {
  AnswerKind kind = AnswerKind::BadRequest;
  ByteRange range;
  bool body = false;
};

// The answer to a request of `method` for `target`, with its Host and Range headers.
AnswerPlan plan_answer(std::string_view method, std::string_view target, std::string_view host,
                       std::string_view range, const ServedVideo& served);

// The answer to a raw request head (request line and header fields up to the empty line), read
// as the server reads it: heads over 8 KiB, bodies, malformed lines and a Host missing or given
// twice are bad requests.
AnswerPlan plan_answer_to_head(std::string_view head, const ServedVideo& served);

// The most a request head may take.
inline constexpr std::size_t kMaxRequestHeadBytes = 8 * 1024;

}  // namespace brisko::editor
