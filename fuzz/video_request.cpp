// A request head for the editor's video server as any bytes: the decision never crashes, and a
// range it serves always lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "src/editor/video_request.h"

namespace {

using brisko::editor::AnswerKind;
using brisko::editor::ByteRange;

// A range the server would send must be first <= last inside a file of `size` bytes; the whole
// file starts at 0.
void check(const ByteRange& r, std::uint64_t size) {
  if (r.first > r.last) std::abort();
  if (size > 0 && r.last >= size) std::abort();
  if (!r.partial && (r.first != 0 || r.last != (size == 0 ? 0 : size - 1))) std::abort();
  if (r.partial && size == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                  std::numeric_limits<std::uint64_t>::max()}) {
    // The bytes as a Range header's value.
    if (auto r = brisko::editor::parse_range(text, file_size)) check(*r, file_size);
    // The bytes as a whole request head.
    const brisko::editor::ServedVideo served{"0123456789abcdef", 4321, file_size};
    const auto plan = brisko::editor::plan_answer_to_head(text, served);
    if (plan.kind == AnswerKind::Video) {
      check(plan.range, file_size);
      if (plan.body && file_size == 0) std::abort();
    }
  }
  return 0;
}
