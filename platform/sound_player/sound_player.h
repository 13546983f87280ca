// Sound player layer: plays one in-memory Ogg Vorbis clip on the default audio output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::sound_player {

struct Decoded {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Interleaved signed 16-bit samples.
  std::vector<std::int16_t> samples;
};

// Decodes a whole Ogg Vorbis clip; the error is the decoder's text.
Result<Decoded> decode_ogg(std::span<const std::uint8_t> clip);

enum class PlayOutcome { Played, NoOutputDevice, DecodeFailed, SinkFailed };

// Decodes and plays the clip to its end on the calling thread (it blocks for the clip's length).
// A decoder failure is logged as "解码音频文件失败: {}", a stream that cannot be opened on a
// reachable server as "创建音频sink失败: {}"; without a sound server nothing is logged.
PlayOutcome play_blocking(std::span<const std::uint8_t> clip, const std::string& media_name);

}  // namespace brisko::platform::sound_player
