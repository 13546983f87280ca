#include "src/capture_recording/recorder/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "src/capture_recording/audio/microphone_thread.h"
#include "src/capture_recording/audio/recording_audio.h"
#include "src/capture_recording/encoder/output_room.h"
#include "src/capture_recording/recorder/conversion.h"
#include "src/capture_recording/recorder/recording_thread.h"
#include "src/capture_recording/sound_effects/sound_effects.h"

namespace brisko::capture_recording::recorder {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// Pause after starting the mixer, so that it runs before the capture starts producing.
constexpr auto kMixerSettle = std::chrono::milliseconds(100);
// The capture handshake: up to 50 × 10 ms for the thread to run, then 200 + 300 ms for an early
// failure of the capturer to show.
constexpr int kStartPolls = 50;
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr auto kSettleFirst = std::chrono::milliseconds(200);
constexpr auto kSettleSecond = std::chrono::milliseconds(300);

// How the recording's encoding thread ended, written by that thread when its pipeline returns.
struct RecordingEnd {
  std::mutex mutex;
  bool done = false;
  // The pipeline ended before any stop asked it to (capture lost, disk full, a write failed,
  // the set-up failed).
  bool by_itself = false;
  // The pipeline's error: the file was not finished. A stop answers it, once.
  std::optional<std::string> failure;
  bool failure_answered = false;
  // A quick stop answered before the file was finished: the pipeline's failure, if any, is told
  // to the recording toolbar when it comes.
  bool quick_stopped = false;
};

constexpr const char* kUnfinishedPrefix = "录制文件未能完成: ";

struct RecordingState {
  bool is_recording = false;
  // A waiting stop has taken the handles and waits for the threads.
  bool stopping = false;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  RecordingThread capture_handle;
  RecordingThread encoding_handle;
  // The recording's sound: mixer, microphone and loopback threads (the mixer "handle").
  std::unique_ptr<RecordingAudio> audio;
  std::optional<std::string> recording_id;
  // After a quick stop: the end of the encoding thread, which a detached joiner joins.
  ThreadEndWatch finishing_encoder;
  std::shared_ptr<RecordingEnd> end;
};

struct Record {
  // Guards state; stopped_cv waits on it. Taken after start_guard; never held together with
  // slot_mutex (the slot is read first, then the record locked).
  std::mutex mutex;
  std::condition_variable stopped_cv;
  RecordingState state;
};

struct Globals {
  // Guards slot (the pointer only). Held for no more than a read or an exchange.
  std::mutex slot_mutex;
  std::shared_ptr<Record> slot;  // the current recording; empty before the first start
  // One start at a time: held (tried, never waited for) for a whole start.
  std::mutex start_guard;
  // Guards pipelines and timeouts.
  std::mutex config_mutex;
  Pipelines pipelines;
  StopTimeouts timeouts;
  std::atomic<bool> app_handle_present{false};
};

Globals& globals() {
  // Never destroyed: a recording's threads may still end (and report) while the process exits.
  static Globals* g = new Globals();
  return *g;
}

std::shared_ptr<Record> current_record() {
  std::lock_guard lock(globals().slot_mutex);
  return globals().slot;
}

struct Wait {
  RecordingThread RecordingState::*handle;
  std::chrono::milliseconds StopTimeouts::*timeout;
  const char* waiting;
  const char* timed_out;
  const char* fault;
  const char* done;
};

// Highest frame rate a recording takes: the capture cannot deliver more pictures than this.
constexpr std::uint32_t kMaxFps = 240;
// Sample rates the recording's sound may have: the AAC encoder takes up to 96 kHz, the MP3
// encoder (sound-only recordings) up to 48 kHz.
constexpr std::uint32_t kMinSampleRate = 8'000;
constexpr std::uint32_t kMaxSampleRate = 96'000;
constexpr std::uint32_t kMaxMp3SampleRate = 48'000;
// Audio bit rates the encoders take, kbit/s.
constexpr std::uint32_t kMinAudioBitrate = 32;
constexpr std::uint32_t kMaxAudioBitrate = 320;
// Gains, dB: below -60 dB a source is silent; above +30 dB it only clips.
constexpr float kMinGainDb = -60.0f;
constexpr float kMaxGainDb = 30.0f;

// The settings a recording cannot run with, refused before anything starts; the text names the
// field as the page sends it.
Status check_settings(const SessionInputs& in) {
  auto out_of_range = [](std::string_view field, auto value, auto low, auto high,
                         std::string_view unit) {
    return fail(
        fmt::format("录制设置超出范围: {} = {}（允许 {}–{}{}）", field, value, low, high, unit));
  };
  if (!in.audio_only && in.encoder.fps > kMaxFps)
    return out_of_range("frame_rate", in.encoder.fps, 1, kMaxFps, "");
  const std::uint32_t max_rate = in.audio_only ? kMaxMp3SampleRate : kMaxSampleRate;
  if (in.audio.sample_rate < kMinSampleRate || in.audio.sample_rate > max_rate) {
    return out_of_range("sample_rate", in.audio.sample_rate, kMinSampleRate, max_rate, " Hz");
  }
  if (in.encoder.audio_bitrate_kbps < kMinAudioBitrate ||
      in.encoder.audio_bitrate_kbps > kMaxAudioBitrate) {
    return out_of_range("bitrate", in.encoder.audio_bitrate_kbps, kMinAudioBitrate,
                        kMaxAudioBitrate, " kbps");
  }
  const std::pair<std::string_view, float> gains[] = {
      {"microphone_volume_db", in.audio.mic_gain_db},
      {"system_audio_volume_db", in.audio.system_gain_db}};
  for (const auto& [field, gain] : gains) {
    if (!std::isfinite(gain) || gain < kMinGainDb || gain > kMaxGainDb) {
      return out_of_range(field, gain, kMinGainDb, kMaxGainDb, " dB");
    }
  }
  return ok();
}

// The output must name a file in a folder the recording can write: found out now, not by the
// encoding thread after the start has answered.
Status check_output(const SessionInputs& in) {
  namespace fs = std::filesystem;
  const fs::path given(in.encoder.output_path);
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail("输出路径没有文件名: " + in.encoder.output_path);
  }
  const fs::path file =
      in.audio_only ? mp3_path_for(in.encoder.output_path) : mp4_path_for(in.encoder.output_path);
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建输出目录失败: " + folder.string() + ": " + ec.message());
  // A file made and removed again: the only sure answer (permissions, read-only mounts, /proc).
  std::string probe = (folder / ".brisko-write-check-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail("输出目录不可写入: " + folder.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ok();
}

// A recording whose encoding thread ended by itself is over: the state says so, the stop flag
// ends its other threads, and the next start may begin. Called by the encoding thread when it
// ends and by the start once it has published the record (whichever comes last acts).
void settle_ended_by_itself(const std::shared_ptr<Record>& record) {
  if (!record) return;
  {
    std::lock_guard lock(record->mutex);
    RecordingState& s = record->state;
    if (!s.end || !s.is_recording || s.stopping) return;
    {
      std::lock_guard end_lock(s.end->mutex);
      if (!s.end->by_itself) return;
    }
    s.stop_flag->store(true);
    s.is_recording = false;
  }
  record->stopped_cv.notify_all();
  log::info(kTarget, "⏹️ 录制已自行结束");
}

// The pipeline's failure, answered once by a stop: the file it names is not complete.
Status unanswered_failure(RecordingState& s) {
  if (!s.end) return ok();
  std::lock_guard lock(s.end->mutex);
  if (!s.end->failure || s.end->failure_answered) return ok();
  s.end->failure_answered = true;
  return fail(kUnfinishedPrefix + *s.end->failure);
}

// The encoding thread's last step: how the pipeline ended, and the recording's state when it
// ended by itself.
void report_end(const std::shared_ptr<RecordingEnd>& end, const Status& r,
                const std::atomic<bool>& stop) {
  std::optional<std::string> tell_toolbar;
  {
    std::lock_guard lock(end->mutex);
    end->done = true;
    end->by_itself = !stop.load();
    if (!r) end->failure = r.error();
    // The quick stop has answered long ago, and no later stop would see this recording: the
    // toolbar is the one left to tell that the file it shows was not finished.
    if (end->quick_stopped && end->failure && !end->failure_answered) {
      end->failure_answered = true;
      tell_toolbar = kUnfinishedPrefix + *end->failure;
    }
  }
  if (tell_toolbar) {
    log::error(kTarget, "❌ 快速停止后{}", *tell_toolbar);
    emit_auto_stopped("write_failed", *tell_toolbar);
  }
  settle_ended_by_itself(current_record());
}

constexpr Wait kThreadWaits[] = {
    {&RecordingState::encoding_handle, &StopTimeouts::encoding, "⏳ [停止录制] 等待编码线程完成...",
     "❌ [停止录制] 编码线程超时 (超过 {})，强制继续", "❌ 编码线程执行失败：{}",
     "✅ [停止录制] 编码线程已完成 (耗时：{})"},
    {&RecordingState::capture_handle, &StopTimeouts::capture, "⏳ [停止录制] 等待捕获线程完成...",
     "❌ [停止录制] 捕获线程超时 (超过 {})，强制继续", "❌ 捕获线程执行失败：{}",
     "✅ [停止录制] 捕获线程已完成 (耗时：{})"},
};

}  // namespace

void set_pipelines(Pipelines p) {
  std::lock_guard lock(globals().config_mutex);
  globals().pipelines = std::move(p);
}

Pipelines pipelines() {
  std::lock_guard lock(globals().config_mutex);
  return globals().pipelines;
}

void set_stop_timeouts(StopTimeouts timeouts) {
  std::lock_guard lock(globals().config_mutex);
  globals().timeouts = timeouts;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  struct Unit {
    std::int64_t size;
    const char* name;
  } units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    if (ns >= u.size || u.size == 1) {
      std::string text = std::to_string(ns / u.size);
      std::int64_t rest = ns % u.size;
      if (rest != 0) {
        std::string fraction = std::to_string(rest);
        std::string digits = std::to_string(u.size - 1);  // as many digits as the unit has
        fraction.insert(0, digits.size() - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
      }
      return text + u.name;
    }
  }
  return "0ns";
}

bool is_recording() {
  auto record = current_record();
  if (!record) return false;
  std::lock_guard lock(record->mutex);
  return record->state.is_recording && !record->state.stopping;
}

std::optional<std::string> running_recording_id() {
  auto record = current_record();
  if (!record) return std::nullopt;
  std::lock_guard lock(record->mutex);
  if (!record->state.is_recording || record->state.stopping) return std::nullopt;
  return record->state.recording_id;
}

namespace {

// Refuses a second recording; waits for one that is being stopped.
Status check_not_recording() {
  if (auto record = current_record()) {
    std::unique_lock lock(record->mutex);
    record->stopped_cv.wait(lock, [&] { return !record->state.stopping; });
    if (record->state.is_recording) return fail("已经在录制中，请先停止当前录制");
  }
  return ok();
}

void log_target(const SessionInputs& in) {
  if (in.audio_only) {
    log::debug(kTarget, "🎵 仅录音模式：跳过视频捕获");
  } else if (in.target.kind == kTargetWindow) {
    log::debug(kTarget, "🪟 窗口录制: ID={}", in.target.window_id);
  } else if (in.target.kind == kTargetScreen) {
    log::debug(kTarget, "🖥️ 屏幕录制: ID={}",
               in.target.monitor ? in.target.monitor->name : "");
  } else {
    log::debug(kTarget, "📐 区域录制: 屏幕={}", in.target.monitor ? in.target.monitor->name : "");
  }
}

RecordingAudioParams audio_params_for(const SessionInputs& in) {
  RecordingAudioParams a = in.audio;
  a.audio_only = in.audio_only;
  return a;
}

// What the per-target capture engine is asked for.
std::shared_ptr<sc::CaptureOptions> capture_options_for(const SessionInputs& in) {
  auto options = std::make_shared<sc::CaptureOptions>();
  options->kind = in.target.kind == kTargetWindow ? sc::TargetKind::Window
                  : in.target.kind == kTargetArea ? sc::TargetKind::Area
                                                  : sc::TargetKind::Screen;
  options->window_id = in.target.window_id;
  options->rect = in.target.root_rect;
  options->frame_rate = in.encoder.fps;
  return options;
}

// What the capture thread needs of a video recording.
Result<CaptureContext> capture_context_for(const SessionInputs& in,
                                           std::chrono::system_clock::time_point capture_start,
                                           std::shared_ptr<VideoQueue> video_queue,
                                           std::shared_ptr<std::atomic<bool>> stop_flag,
                                           const Pipelines& p) {
  if (in.encoder.fps == 0) return fail("FPS必须大于0");
  if (in.target.video_width == 0 || in.target.video_height == 0) {
    return fail("未找到对应的捕获目标");
  }
  CaptureContext ctx;
  ctx.cursor_cache =
      cursor::CursorCache::create(std::filesystem::temp_directory_path() / "brisko_cursor_cache");
  ctx.frame_scheduler = FrameScheduler(in.encoder.fps);
  log::debug(kTarget, "🖥️ 输出分辨率设置: {}", resolution_name(in.encoder.resolution));
  log::debug(kTarget, "✅ 屏幕捕获源初始化成功，视频尺寸: {}x{} (已优化为偶数)",
             in.target.video_width, in.target.video_height);
  ctx.target = in.target;
  ctx.capture_options = capture_options_for(in);
  ctx.remove_yellow_border = in.yellow_border;
  ctx.start_time = capture_start;
  ctx.video_queue = std::move(video_queue);
  ctx.stop_flag = std::move(stop_flag);
  ctx.engine_unsupported = p.engine_unsupported;
  return ctx;
}

// Starts the capture thread and waits (bounded) until it reports that it runs. False when the
// capture failed to start; the thread is then let go of to a joiner.
bool start_capture(CaptureContext context, RecordingThread& capture_handle,
                   const std::shared_ptr<std::atomic<bool>>& capture_failed) {
  log::debug(kTarget, "🎬 启动屏幕捕获线程...");
  auto capture_started = std::make_shared<std::atomic<bool>>(false);
  capture_handle =
      RecordingThread::start("capture", [ctx = std::make_shared<CaptureContext>(std::move(context)),
                                         capture_started, capture_failed]() mutable {
        capture_thread(std::move(*ctx), capture_started, capture_failed);
      });
  int polls = 0;
  while (!capture_started->load() && polls < kStartPolls) {
    std::this_thread::sleep_for(kStartPoll);
    ++polls;
  }
  if (!capture_started->load()) {
    log::warn(kTarget, "⚠️ 屏幕捕获线程启动超时，继续启动编码线程");
  }
  std::this_thread::sleep_for(kSettleFirst);
  std::this_thread::sleep_for(kSettleSecond);
  return !capture_failed->load();
}

RecordingThread start_video_encoding(const SessionInputs& in, const Pipelines& p,
                                     std::shared_ptr<VideoQueue> video_queue, RecordingAudio& audio,
                                     std::shared_ptr<std::atomic<bool>> stop_flag,
                                     std::shared_ptr<std::atomic<bool>> capture_failed,
                                     std::shared_ptr<RecordingEnd> end,
                                     std::chrono::system_clock::time_point capture_start) {
  log::debug(kTarget, "🎬 启动视频编码线程...");
  auto stop = stop_flag;
  EncodingInputs e;
  e.video_frames = std::move(video_queue);
  e.mixed_audio = audio.take_mixed();
  e.stop_flag = std::move(stop_flag);
  e.capture_failed = std::move(capture_failed);
  e.config = in.encoder;
  // The sound the encoder takes is the one the recording's audio makes.
  e.config.sample_rate = in.audio.sample_rate;
  e.config.capture_system_audio = in.audio.capture_system_audio;
  e.config.capture_microphone = in.audio.capture_microphone;
  e.config.start_time = capture_start;
  auto body = p.encoding;
  return RecordingThread::start(
      "encoding", [body, end, stop, e = std::make_shared<EncodingInputs>(std::move(e))]() mutable {
        Status r = ok();
        if (body) {
          r = body(std::move(*e));
        } else {
          auto summary = run_encoding_pipeline(*e->video_frames, &e->mixed_audio, *e->stop_flag,
                                               *e->capture_failed, e->config);
          if (summary) {
            // Still on this thread: the stop waits for the conversion as for the finish.
            convert_after_recording(e->config, *summary);
          } else {
            r = fail(summary.error());
          }
        }
        if (!r) log::error(kTarget, "❌ 音视频编码管道失败: {}", r.error());
        report_end(end, r, *stop);
      });
}

RecordingThread start_audio_only_encoding(const SessionInputs& in, const Pipelines& p,
                                          RecordingAudio& audio,
                                          std::shared_ptr<std::atomic<bool>> stop_flag,
                                          std::shared_ptr<RecordingEnd> end) {
  log::debug(kTarget, "🎵 启动纯音频录制流程...");
  auto stop = stop_flag;
  AudioOnlyInputs a;
  a.output_path = in.encoder.output_path;
  a.mixed_audio = audio.take_mixed();
  a.stop_flag = std::move(stop_flag);
  a.sample_rate = in.audio.sample_rate;
  a.audio_bitrate_kbps = in.encoder.audio_bitrate_kbps;
  a.capture_system_audio = in.audio.capture_system_audio;
  a.capture_microphone = in.audio.capture_microphone;
  auto body = p.audio_only;
  return RecordingThread::start(
      "audio-encoding",
      [body, end, stop, a = std::make_shared<AudioOnlyInputs>(std::move(a))]() mutable {
        Status r = ok();
        if (body) {
          r = body(std::move(*a));
        } else {
          auto summary = run_audio_only_pipeline(a->output_path, a->mixed_audio, *a->stop_flag,
                                                 a->sample_rate, a->audio_bitrate_kbps,
                                                 a->capture_system_audio, a->capture_microphone);
          if (!summary) r = fail(summary.error());
        }
        if (!r) log::error(kTarget, "❌ 纯音频编码管道失败: {}", r.error());
        report_end(end, r, *stop);
      });
}

// Makes the started recording the current one.
void publish(RecordingState state) {
  auto record = std::make_shared<Record>();
  record->state = std::move(state);
  std::shared_ptr<Record> previous;
  {
    std::lock_guard lock(globals().slot_mutex);
    previous = std::exchange(globals().slot, record);
  }
  // The pipeline may have ended already (a set-up failure, a capture lost at once).
  settle_ended_by_itself(record);
  // A finished record may still hold the sound of a quickly stopped recording, whose release
  // waits for its threads: release it away from the caller.
  if (previous) {
    threads::start("record-release", [old = std::move(previous)]() mutable {
      old.reset();
    }).detach();
  }
}

}  // namespace

// The steps of a start, in order: refuse a second recording, reset the microphone switch,
// start the sound (mixer and sources), prepare and start the capture with its handshake, start
// the encoding thread, publish the recording. A failure stops what already runs.
Status start_recording_session(const SessionInputs& in) {
  auto& g = globals();
  std::unique_lock guard(g.start_guard, std::try_to_lock);
  if (!guard.owns_lock()) return fail("已经在录制中，请先停止当前录制");
  if (auto s = check_not_recording(); !s) return s;
  if (auto st = check_settings(in); !st) return st;
  if (auto st = check_output(in); !st) return st;

  microphone_muted().store(false);
  log::debug(kTarget, "🎤 麦克风静音状态已重置为正常模式");
  g.app_handle_present.store(true);
  log_target(in);
  const Pipelines p = pipelines();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  log::debug(kTarget, "📊 视频缓冲容量: {} 帧", kVideoQueueFrames);
  auto video_queue = std::make_shared<VideoQueue>(kVideoQueueFrames);

  // On a Wayland session the screen cast starts before the recording's clock: the desktop's
  // picker may stay open for a while, its answer (a choice, a cancel) is the start's answer, and
  // the file does not begin with the time the picker was open.
  std::unique_ptr<sc::Capturer> screen_cast;
  if (!in.audio_only && sc::capture_backend() == sc::CaptureBackend::Portal &&
      in.encoder.fps != 0 && in.target.video_width != 0 && in.target.video_height != 0) {
    auto built = sc::build_capturer(*capture_options_for(in));
    if (built) {
      if (auto started = (*built)->start(); !started) built = fail(started.error());
    }
    if (!built) {
      log::error(kTarget, "❌ 屏幕共享未能开始: {}", built.error());
      emit_capture_init_failed(built.error());
      return fail(built.error());
    }
    screen_cast = std::move(*built);
  }

  // The mixer and the sound sources.
  const auto capture_start = std::chrono::system_clock::now();
  if (in.audio_only && !in.audio.capture_system_audio &&
      !(in.audio.capture_microphone && in.audio.microphone_device)) {
    // Nothing would ever reach the file; refuse before anything runs or is published.
    return fail("未启用任何音频源，无法开始录音");
  }
  auto audio = RecordingAudio::start(audio_params_for(in), stop_flag, capture_start);
  if (!audio) return fail(audio.error());
  if (in.audio_only && (*audio)->source_count() == 0) {
    stop_flag->store(true);
    return fail("未启用任何音频源，无法开始录音");
  }

  // The capture side.
  std::optional<CaptureContext> context;
  if (in.audio_only) {
    log::debug(kTarget, "🎵 仅录音模式：跳过视频捕获源初始化");
  } else {
    auto ctx = capture_context_for(in, capture_start, video_queue, stop_flag, p);
    if (!ctx) {
      stop_flag->store(true);
      return fail(ctx.error());
    }
    context.emplace(std::move(*ctx));
    context->capturer = std::move(screen_cast);
  }

  // The mixer runs when the recording has a sound source.
  const bool has_audio = (*audio)->source_count() > 0;
  log::debug(kTarget, "🎵 音频源数量: {}", has_audio ? "有音频源" : "无音频源");
  if (has_audio) std::this_thread::sleep_for(kMixerSettle);

  RecordingThread capture_handle;
  RecordingThread encoding_handle;
  auto capture_failed = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<RecordingEnd>();
  if (!in.audio_only) {
    const bool started = start_capture(std::move(*context), capture_handle, capture_failed);
    context.reset();
    if (!started) {
      log::error(kTarget, "❌ 捕获线程启动失败，录制无法继续");
      stop_flag->store(true);
      emit_capture_init_failed(kCaptureStartFailed);
      capture_handle.detach_joiner("屏幕捕获线程join失败: {}");
      // The sound threads end on the stop flag; they are joined away from the caller.
      threads::start("audio-release", [a = std::move(*audio)]() mutable { a.reset(); }).detach();
      return fail(kCaptureStartFailed);
    }
    encoding_handle = start_video_encoding(in, p, video_queue, **audio, stop_flag, capture_failed,
                                           end, capture_start);
  } else {
    encoding_handle = start_audio_only_encoding(in, p, **audio, stop_flag, end);
  }

  RecordingState state;
  state.is_recording = true;
  state.stop_flag = stop_flag;
  state.capture_handle = std::move(capture_handle);
  state.encoding_handle = std::move(encoding_handle);
  state.audio = std::move(*audio);
  state.recording_id = in.recording_id;
  state.end = end;
  publish(std::move(state));
  if (in.audio_only) log::debug(kTarget, "✅ 纯音频录制已启动");
  return ok();
}

Status stop_recording_session(const std::optional<std::string>& recording_id) {
  auto record = current_record();
  if (!record) return ok();
  RecordingState taken;
  {
    std::lock_guard lock(record->mutex);
    RecordingState& s = record->state;
    if (recording_id) {
      if (!s.recording_id) {
        log::warn(kTarget, "⚠️ 当前没有指定 recording_id 的录制，跳过停止操作");
        return ok();
      }
      if (*s.recording_id != *recording_id) {
        log::warn(kTarget,
                  "⚠️ recording_id 不匹配，跳过停止操作: 期望 {}, 实际 {}",
                  *recording_id, *s.recording_id);
        return ok();
      }
      log::debug(kTarget, "✅ recording_id 匹配，停止指定的录制: {}", *recording_id);
    }
    if (s.stopping) return ok();
    // Ended by itself before this stop: its failure, if the file was not finished.
    if (!s.is_recording) return unanswered_failure(s);
    s.stop_flag->store(true);
    s.stopping = true;
    taken.audio = std::move(s.audio);
    taken.encoding_handle = std::move(s.encoding_handle);
    taken.capture_handle = std::move(s.capture_handle);
  }
  StopTimeouts timeouts;
  {
    std::lock_guard lock(globals().config_mutex);
    timeouts = globals().timeouts;
  }
  if (taken.audio && taken.audio->has_mixer()) {
    log::debug(kTarget, "⏳ [停止录制] 等待音频混合器线程完成...");
    const auto started = std::chrono::steady_clock::now();
    if (taken.audio->join(timeouts.mixer)) {
      log::debug(kTarget, "✅ [停止录制] 音频混合器线程已完成 (耗时：{})",
                 format_duration(std::chrono::steady_clock::now() - started));
    } else {
      log::error(kTarget, "❌ [停止录制] 音频混合器线程超时 (超过 {})，强制继续",
                 format_duration(timeouts.mixer));
    }
  }
  for (const Wait& w : kThreadWaits) {
    RecordingThread& handle = taken.*(w.handle);
    if (!handle) continue;
    log::debug(kTarget, "{}", w.waiting);
    const auto started = std::chrono::steady_clock::now();
    const auto limit = timeouts.*(w.timeout);
    const JoinOutcome outcome = handle.wait_for(limit);
    if (outcome == JoinOutcome::TimedOut) {
      log::error(kTarget, "{}", fmt::format(fmt::runtime(w.timed_out), format_duration(limit)));
      continue;
    }
    if (outcome == JoinOutcome::Fault) {
      log::error(kTarget, "{}", fmt::format(fmt::runtime(w.fault), kFaultMarker));
    }
    log::debug(kTarget, "{}",
               fmt::format(fmt::runtime(w.done),
                           format_duration(std::chrono::steady_clock::now() - started)));
  }
  Status answer = ok();
  {
    std::lock_guard lock(record->mutex);
    record->state.is_recording = false;
    record->state.stopping = false;
    answer = unanswered_failure(record->state);
  }
  record->stopped_cv.notify_all();
  play_sound_effect(SoundEffect::RecordingStopped);
  if (recording_id) {
    log::info(kTarget, "✅ 录制已停止: {}", *recording_id);
    events::emit("recording-stopped", *recording_id);
    log::debug(kTarget, "📢 已发送 recording-stopped 事件，recording_id: {}", *recording_id);
  }
  return answer;
}

Status quick_stop_recording() {
  auto record = current_record();
  if (!record) return fail("没有正在进行的录制");
  std::lock_guard lock(record->mutex);
  RecordingState& s = record->state;
  if (!s.is_recording || s.stopping) return fail("没有正在进行的录制");
  s.stop_flag->store(true);
  s.is_recording = false;
  // From here on, how the file ends is told when the encoding thread has finished it; one that
  // already ended by itself (its state not yet settled) is answered now.
  Status answer = ok();
  if (s.end) {
    std::lock_guard end_lock(s.end->mutex);
    s.end->quick_stopped = true;
    if (s.end->done && s.end->failure && !s.end->failure_answered) {
      s.end->failure_answered = true;
      answer = fail(kUnfinishedPrefix + *s.end->failure);
    }
  }
  play_sound_effect(SoundEffect::RecordingStopped);
  s.capture_handle.detach_joiner("屏幕捕获线程join失败: {}");
  s.finishing_encoder = s.encoding_handle.end_watch();
  s.encoding_handle.detach_joiner("屏幕编码线程join失败: {}");
  return answer;
}

void wait_stopped_recording_finished() {
  auto record = current_record();
  if (!record) return;
  std::unique_ptr<RecordingAudio> audio;
  ThreadEndWatch encoder;
  {
    std::unique_lock lock(record->mutex);
    // A waiting stop under way finishes the file itself, within its own bounds.
    record->stopped_cv.wait(lock, [&] { return !record->state.stopping; });
    RecordingState& s = record->state;
    if (s.is_recording) return;
    audio = std::move(s.audio);
    encoder = std::exchange(s.finishing_encoder, ThreadEndWatch{});
  }
  StopTimeouts timeouts;
  {
    std::lock_guard lock(globals().config_mutex);
    timeouts = globals().timeouts;
  }
  // The same order and bounds as the waiting stop: the mixer, then the encoder.
  if (audio && audio->has_mixer()) {
    log::debug(kTarget, "⏳ [停止录制] 等待音频混合器线程完成...");
    if (!audio->join(timeouts.mixer)) {
      log::error(kTarget, "❌ [停止录制] 音频混合器线程超时 (超过 {})，强制继续",
                 format_duration(timeouts.mixer));
    }
  }
  if (encoder) {
    log::debug(kTarget, "⏳ [停止录制] 等待编码线程完成...");
    if (!encoder.wait_for(timeouts.encoding)) {
      log::error(kTarget, "❌ [停止录制] 编码线程超时 (超过 {})，强制继续",
                 format_duration(timeouts.encoding));
    }
  }
}

void finish_recording_before_exit() {
  if (is_recording()) {
    log::info(kTarget, "⏹️ 程序即将退出，停止正在进行的录制");
    if (auto r = stop_recording_session(std::nullopt); !r) log::error(kTarget, "❌ {}", r.error());
  }
  wait_stopped_recording_finished();
}

}  // namespace brisko::capture_recording::recorder
