// The FFmpeg audio filter graph that mixes the sources of one recording: per source
// abuffer -> aresample (to float stereo at the output rate, following the time stamps) -> optional
// volume, all summed by amix without normalisation, then aformat -> abuffersink. Used by the mixer
// thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "libs/media/data.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace brisko::media {

class FFmpegMixer {
 public:
  // One entry per source in `infos`; `is_system[i]` picks the system gain (true) or the
  // microphone gain (false); a source without an entry gets 0 dB.
  static Result<FFmpegMixer> create(const std::vector<AudioInfo>& infos, std::uint32_t output_rate,
                                    float mic_gain_db, float system_gain_db,
                                    const std::vector<bool>& is_system);

  FFmpegMixer(FFmpegMixer&& other) noexcept;
  FFmpegMixer& operator=(FFmpegMixer&& other) noexcept;
  FFmpegMixer(const FFmpegMixer&) = delete;
  FFmpegMixer& operator=(const FFmpegMixer&) = delete;
  ~FFmpegMixer();

  // Hands the frame's data to input `index`; refusals and unknown indices are ignored.
  void push(std::size_t index, AVFrame* frame);
  // Tells input `index` that it will get no more frames, so the mix goes on without it.
  void end_input(std::size_t index);
  // The next mixed frame with its pts in microseconds, or none.
  FramePtr pull();

  std::size_t input_count() const { return inputs_.size(); }
  // The filter arguments, in creation order, for diagnostics: (instance name, arguments).
  const std::vector<std::pair<std::string, std::string>>& filters() const { return filters_; }

 private:
  FFmpegMixer() = default;
  void release();

  AVFilterGraph* graph_ = nullptr;
  std::vector<AVFilterContext*> inputs_;
  std::vector<AVFilterContext*> resamplers_;
  std::vector<AVFilterContext*> volumes_;  // null where no gain is applied
  AVFilterContext* mixer_ = nullptr;
  AVFilterContext* format_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  AVFrame* scratch_ = nullptr;
  std::uint32_t output_rate_ = 0;
  std::vector<bool> ended_;
  std::vector<std::pair<std::string, std::string>> filters_;
};

// "time_base=1/1000000:sample_rate=44100:sample_fmt=s16:channel_layout=0x4"; fails for channel
// counts other than 1 and 2.
Result<std::string> abuffer_arguments(const AudioInfo& info);

}  // namespace brisko::media
