// The MP4 repair's own parsing of hostile bytes: the reference's H.264 parameters (avcC), then
// the damaged file's media data walked sample by sample as the repair does, with the picture
// order counted. Input: one byte N, N bytes of avcC, the media data.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/media_tools/mp4_repair/untrunc_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace repair = brisko::media_tools::mp4_repair;
  if (size < 1) return 0;
  const std::size_t avcc_size = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> avcc(data + 1, avcc_size);
  std::span<const std::uint8_t> media(data + 1 + avcc_size, size - 1 - avcc_size);
  auto params = repair::parse_avcc(avcc);
  if (!params) return 0;
  repair::PocCounter poc(params->log2_max_poc_lsb);
  while (!media.empty()) {
    repair::SliceInfo slice;
    auto length = repair::video_sample_length(media, *params, &slice);
    if (!length) {
      media = media.subspan(1);  // as if an audio frame of one byte stood here
      continue;
    }
    if (*length == 0 || *length > media.size()) std::abort();
    if (params->poc_type == 0) poc.next(slice);
    media = media.subspan(*length);
  }
  return 0;
}
