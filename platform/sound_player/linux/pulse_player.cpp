// Decoding with libvorbisfile from memory, playback with the PulseAudio simple API.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "foundation/log.h"
#include "platform/sound_player/sound_player.h"

namespace brisko::platform::sound_player {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// Gives libvorbisfile stdio-like access to a clip in memory; `self` is the reader passed to
// ov_open_callbacks. It does not own the bytes, so the clip must outlive the decoding.
struct MemoryReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  static size_t read(void* ptr, size_t size, size_t count, void* self) {
    auto* r = static_cast<MemoryReader*>(self);
    const std::size_t want = size * count;
    // pos never passes data.size(), because this clamps and seek refuses targets outside the clip,
    // so the subtraction cannot wrap. At the end n is 0, which the decoder takes as end of file.
    const std::size_t n = std::min(want, r->data.size() - r->pos);
    std::memcpy(ptr, r->data.data() + r->pos, n);
    r->pos += n;
    // Counts whole items, as fread does: with 10 bytes left, size 4 and count 3, it copies 10
    // bytes and returns 2.
    return size == 0 ? 0 : n / size;
  }
  static int seek(void* self, ogg_int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(self);
    // Zero serves SEEK_SET. In a 100-byte clip at pos 40, SEEK_CUR with -50 gives -10 and is
    // refused with pos unchanged; SEEK_END with 0 gives 100, which is allowed.
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(r->pos);
    if (whence == SEEK_END) base = static_cast<std::int64_t>(r->data.size());
    const std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(r->data.size())) return -1;
    r->pos = static_cast<std::size_t>(target);
    return 0;
  }
  static long tell(void* self) { return static_cast<long>(static_cast<MemoryReader*>(self)->pos); }
};

std::string vorbis_error(int code) {
  switch (code) {
    case OV_ENOTVORBIS:
      return "not a Vorbis stream";
    case OV_EBADHEADER:
      return "bad Vorbis header";
    case OV_EVERSION:
      return "Vorbis version mismatch";
    case OV_EREAD:
      return "read error";
    case OV_EFAULT:
      return "decoder fault";
    case OV_HOLE:
      return "interruption in the data";
    case OV_EBADLINK:
      return "invalid stream section";
    default:
      return "Vorbis error " + std::to_string(code);
  }
}

}  // namespace

Result<Decoded> decode_ogg(std::span<const std::uint8_t> clip) {
  MemoryReader reader{clip};
  OggVorbis_File file;
  // The null entry is the close callback: the memory belongs to the caller, so ov_clear has
  // nothing to close.
  ov_callbacks callbacks{&MemoryReader::read, &MemoryReader::seek, nullptr, &MemoryReader::tell};
  // A failed open cleans up `file` by itself, so this path needs no ov_clear; every later exit
  // does.
  if (const int rc = ov_open_callbacks(&reader, &file, nullptr, 0, callbacks); rc != 0) {
    return fail(vorbis_error(rc));
  }
  Decoded out;
  const vorbis_info* info = ov_info(&file, -1);
  out.sample_rate = static_cast<std::uint32_t>(info->rate);
  out.channels = static_cast<std::uint16_t>(info->channels);
  char buffer[8192];
  int section = 0;
  for (;;) {
    // Returns a byte count, often less than the buffer holds. The arguments ask for little-endian
    // signed 16-bit samples, the format play_blocking declares to the server.
    const long n = ov_read(&file, buffer, sizeof buffer, /*bigendian=*/0, /*word=*/2,
                           /*signed=*/1, &section);
    if (n == 0) break;
    if (n < 0) {
      // A hole is a gap in the data, not the end: decoding goes on behind it, and the clip is
      // merely shorter.
      if (n == OV_HOLE) continue;
      ov_clear(&file);
      return fail(vorbis_error(static_cast<int>(n)));
    }
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer);
    // n is in bytes: 4096 bytes give 2048 samples, which is 1024 frames in stereo.
    out.samples.insert(out.samples.end(), samples, samples + n / 2);
  }
  ov_clear(&file);
  return out;
}

PlayOutcome play_blocking(std::span<const std::uint8_t> clip, const std::string& media_name) {
  // Decoding comes first, so a clip that cannot be decoded never opens a stream, and the stream
  // can take its rate and channels from the result.
  auto decoded = decode_ogg(clip);
  if (!decoded) {
    log::warn(kTarget, "解码音频文件失败: {}", decoded.error());
    return PlayOutcome::DecodeFailed;
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, decoded->sample_rate,
                      static_cast<std::uint8_t>(decoded->channels)};
  // A short target buffer (50 ms) so the stream ends with its clip instead of after the
  // server's default two-second buffer.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Example: 44,100 Hz stereo has 4-byte frames, so 50 ms is 2,205 frames or 8,820 bytes. The
  // fields set to -1 are left to the server's defaults.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "brisko_ravo", PA_STREAM_PLAYBACK, nullptr,
                                    media_name.c_str(), &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    // No reachable sound server is "no output device": silent. A server that refuses the
    // stream is worth a line.
    if (error != PA_ERR_CONNECTIONREFUSED && error != PA_ERR_ACCESS &&
        error != PA_ERR_INVALIDSERVER) {
      log::warn(kTarget, "创建音频sink失败: {}", pa_strerror(error));
      return PlayOutcome::SinkFailed;
    }
    return PlayOutcome::NoOutputDevice;
  }
  const std::size_t bytes = decoded->samples.size() * sizeof(std::int16_t);
  // Write returns once the data is handed over; drain waits until it has been played. Without the
  // drain, freeing the stream would cut off the end of the clip. If the write fails the drain is
  // skipped, and `error` belongs to the call that failed.
  if (pa_simple_write(stream, decoded->samples.data(), bytes, &error) < 0 ||
      pa_simple_drain(stream, &error) < 0) {
    log::warn(kTarget, "创建音频sink失败: {}", pa_strerror(error));
    pa_simple_free(stream);
    return PlayOutcome::SinkFailed;
  }
  pa_simple_free(stream);
  return PlayOutcome::Played;
}

}  // namespace brisko::platform::sound_player
