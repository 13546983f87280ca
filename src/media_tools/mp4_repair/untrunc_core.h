// The repair of an MP4 recording whose index (moov) was never written: the program was killed
// or the power went while it recorded, so the file holds its media data (mdat) but nothing that
// says where each sample lies. The stream parameters (H.264 parameter sets, AAC configuration,
// frame rate, time bases) are taken from a good reference file of the same settings, the sample
// boundaries are found again in the media data, and a new MP4 is written. The damaged and the
// reference file are only read.
//
// How samples are told apart: a video sample is a run of NAL units, each behind a 4-byte
// big-endian length, that ends with the slices of one picture; an AAC frame has no length of
// its own, so its end is the shortest prefix the AAC decoder reads as a whole frame. A stereo
// AAC frame starts with a channel-pair or fill element, whose first byte (0x2_, 0xd_) makes any
// 4-byte length far larger than the file, so the two are never confused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::media_tools::mp4_repair {

// What a slice header says, as far as the picture order needs it.
struct H264Params {
  int nal_length_size = 4;
  bool separate_colour_plane = false;
  int log2_max_frame_num = 4;
  int poc_type = 0;
  int log2_max_poc_lsb = 4;
  bool frame_mbs_only = true;
};

// Reads the parameters of the first SPS of an avcC record.
Result<H264Params> parse_avcc(std::span<const std::uint8_t> avcc);

struct SliceInfo {
  bool first_mb_zero = true;  // first_mb_in_slice == 0: the first slice of a picture
  bool idr = false;
  int nal_ref_idc = 0;
  std::uint32_t poc_lsb = 0;
};
// The header of a slice NAL unit (header byte included).
std::optional<SliceInfo> parse_slice(std::span<const std::uint8_t> nal, const H264Params& params);

// The picture order count of poc type 0 across pictures in decode order.
class PocCounter {
 public:
  explicit PocCounter(int log2_max_poc_lsb) : max_lsb_(1 << log2_max_poc_lsb) {}
  std::int64_t next(const SliceInfo& slice);

 private:
  std::int64_t max_lsb_;
  std::int64_t prev_msb_ = 0;
  std::int64_t prev_lsb_ = 0;
};

// The length of the video sample at the start of `data`, or none when it is not one: NAL units
// of known types ending with the slices of one picture. `slice` receives the first slice.
std::optional<std::size_t> video_sample_length(std::span<const std::uint8_t> data,
                                               const H264Params& params, SliceInfo* slice);

struct RepairReport {
  std::uint64_t video_samples = 0;
  std::uint64_t audio_samples = 0;
  std::uint64_t bytes_recovered = 0;
  std::uint64_t bytes_skipped = 0;  // what was left at the end that is no whole sample
  std::string output;               // the file written
};

// Repairs `damaged` into `output` with the parameters of `reference`. A file that already has
// that name is kept: the repair goes to the first free name `<stem>_2<ext>`, `<stem>_3<ext>`, …
// (`RepairReport::output`). The file is written under a fresh name `<output>.<random>.part`
// first, which a failure removes.
Result<RepairReport> repair(const std::string& reference, const std::string& damaged,
                            const std::string& output);

}  // namespace brisko::media_tools::mp4_repair
