#include "src/capture_recording/recorder/capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/numeric.h"
#include "src/capture_recording/encoder/frames.h"
#include "src/capture_recording/params/window_list.h"
#include "src/windows/capture_engine_gate.h"

namespace brisko::capture_recording::recorder {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

constexpr const char* kNotSupportedText =
    "❌ Graphics Capture API 不支持\n\n💡 这通常发生在:\n1. Windows 版本过旧（需要 Windows 10 1803 "
    "或更高版本）\n2. 系统缺少必要的组件\n\n✅ 解决方案:\n1. 更新 Windows 系统\n2. 或使用截图功能";

// What the toolbar shows beside the finished file when the recorded window was closed.
constexpr const char* kWindowClosedText = "录制的窗口已关闭，录制已结束，已录制的内容已保存";

// The frame-rate statistics are logged once per this many frames let through, so that a steady
// recording writes almost nothing to the log.
constexpr std::uint32_t kStatsEveryFrames = 10'000;

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
}

// The step times of the last capture that ended; guards nothing else (a leaf).
std::mutex g_last_times_mutex;
CaptureStepTimes g_last_times;
std::atomic<std::uint64_t> g_frames_handed_over{0};

// Frame slots of the recording's rate, from the capture's start until now, that ended without a
// frame.
std::uint64_t missed_slots(const CaptureContext& ctx) {
  const std::uint64_t slots = ctx.frame_scheduler.ended_slots();
  const std::uint64_t taken = ctx.frame_scheduler.stats().output_frames;
  return slots > taken ? slots - taken : 0;
}

// A capture that is a second of frames behind its rate is told to the log once, while it runs.
void report_if_behind(CaptureContext& ctx) {
  if (ctx.behind_reported) return;
  const std::uint64_t missed = missed_slots(ctx);
  const std::uint32_t fps = ctx.frame_scheduler.stats().target_fps;
  if (fps == 0 || missed < fps) return;
  ctx.behind_reported = true;
  log::warn(
      kTarget,
      "⚠️ [捕获性能] 屏幕捕获跟不上帧率: 目标 {}fps, 已有 {} 帧未能捕获 "
      "(机器负载过高)",
      fps, missed);
}

double ms_per(std::chrono::nanoseconds total, std::uint64_t count) {
  return count == 0 ? 0.0
                    : std::chrono::duration<double, std::milli>(total).count() /
                          static_cast<double>(count);
}

// Once at the end of a capture: where the capture thread's time went, per picture.
void log_step_times(const CaptureStepTimes& t, std::uint32_t fps) {
  log::info(kTarget,
            "📊 [捕获耗时] {} 张画面, {} 帧入队; 每张画面: 等待 {:.2f}ms, 抓取 {:.2f}ms; 每帧: 鼠标 "
            "{:.2f}ms, 转换 {:.2f}ms, 交付 {:.2f}ms",
            t.pictures, t.frames, ms_per(t.slot_wait, t.pictures), ms_per(t.grab, t.pictures),
            ms_per(t.cursor, t.frames), ms_per(t.convert, t.frames), ms_per(t.handover, t.frames));
  if (t.missed_slots > 1) {
    log::warn(
        kTarget,
        "⚠️ [捕获性能] 录制期间有 {} 帧未能按 {}fps 捕获 (机器跟不上)",
        t.missed_slots, fps);
  }
}

// Hands a finished frame to the encoder.
Status hand_over(CaptureContext& ctx, VideoFrame frame) {
  const auto handed = SteadyClock::now();
  auto sent = enqueue_video_frame(*ctx.video_queue, std::move(frame), *ctx.stop_flag);
  ctx.step_times.handover += since(handed);
  if (sent) {
    ++ctx.step_times.frames;
    g_frames_handed_over.fetch_add(1);
  }
  return sent;
}

// Logs a frame that could not be handled, as the frame step does; true (the loop ends).
bool frame_failed(const CaptureContext& ctx, const std::string& error) {
  // After the stop the encoder closes the queue once it has drained it: the capture just
  // ends. Without a stop, a closed queue means the encoder was lost.
  if (ctx.stop_flag && ctx.stop_flag->load()) {
    log::debug(kTarget, "录制已停止，捕获结束: {}", error);
  } else {
    log::error(kTarget, "处理视频帧失败: {}", error);
  }
  return true;
}

Result<sc::DamageMonitorCapturer> create_desktop_duplication_capturer(
    const std::optional<sc::MonitorHandle>& monitor, bool app_handle_present) {
  Result<sc::DamageMonitorCapturer> capturer = fail("");
  if (monitor) {
    log::debug(kTarget, "🖥️ 按 HMONITOR={:?} 创建 Desktop Duplication 捕获器",
               monitor->name);
    capturer = sc::DamageMonitorCapturer::start_for_monitor(*monitor);
  } else {
    log::warn(
        kTarget,
        "⚠️ 未获取到目标显示器 HMONITOR，使用 Desktop Duplication 默认输出");
    capturer = sc::DamageMonitorCapturer::start(0, 0);
  }
  if (!capturer) emit_capture_init_failed(capturer.error(), app_handle_present);
  return capturer;
}

void emit_window_closed(bool app_handle_present) {
  if (!app_handle_present) return;
  events::emit_to("recording-toolbar", "recording-auto-stopped-degraded",
                  {{"reason", "window_closed"}, {"message", kWindowClosedText}});
  log::debug(kTarget, "📤 已发送 recording-auto-stopped-degraded (window_closed)");
}

Status graphics_capture_path(CaptureContext& ctx) {
  // A screen cast comes started (the recording's start ran the desktop's picker).
  if (!ctx.capturer) {
    auto built = sc::build_capturer(*ctx.capture_options);
    if (built) {
      if (auto started = (*built)->start(); !started) built = fail(started.error());
    }
    if (!built) {
      if (built.error().find(sc::kNotSupported) != std::string::npos) {
        return fail(kNotSupportedText);
      }
      return fail("创建 Graphics Capture API 捕获器失败: " + built.error());
    }
    log::debug(kTarget, "✅ Graphics Capture API 捕获器创建成功");
    ctx.capturer = std::move(*built);
  }
  bool ended_without_stop = false;
  for (;;) {
    if (ctx.stop_flag->load()) break;
    if (handle_capture_frame(ctx)) {
      ended_without_stop = !ctx.stop_flag->load();
      break;
    }
  }
  if (ctx.capturer) ctx.capturer->stop();
  const auto stats = ctx.frame_scheduler.stats();
  log::debug(kTarget, "📊 [帧率调度] 输入 {} 帧, 输出 {} 帧", stats.input_frames,
             stats.output_frames);
  // The recorded window was closed: the recording ends with what it holds (the encoder finishes
  // the file when the channel closes), and the toolbar is told why it stopped by itself.
  if (ended_without_stop && ctx.window_closed) {
    emit_window_closed(ctx.app_handle_present);
    return ok();
  }
  // The pictures stopped coming otherwise (the display went away): the recording cannot go
  // on, which its owner must learn.
  if (ended_without_stop) return fail("屏幕捕获中断");
  return ok();
}

Status desktop_duplication_path(CaptureContext& ctx) {
  log::info(kTarget, "🔄 降级方案：Desktop Duplication API + WASAPI 系统音频");
  switch (ctx.target.kind) {
    case kTargetScreen:
      log::debug(kTarget, "🖥️ Desktop Duplication: 全屏录制模式");
      break;
    case kTargetArea:
      log::debug(kTarget, "📐 Desktop Duplication: 区域录制模式（先合成鼠标，后裁剪）");
      break;
    default:
      log::debug(kTarget,
                 "🪟 Desktop Duplication: 窗口录制模式（先合成鼠标，后裁剪）");
  }
  if (ctx.target.kind == kTargetWindow) {
    // The window may have moved since the start looked: take its place now, once. The crop is
    // relative to the monitor's top-left corner.
    const sc::Rect monitor = ctx.target.monitor ? ctx.target.monitor->bounds : sc::Rect{};
    // The client area, as the window capture shows it.
    if (auto client = window_client_rect(ctx.target.window_id)) {
      ctx.target.capture_rect.x = client->x - monitor.x;
      ctx.target.capture_rect.y = client->y - monitor.y;
      log::debug(kTarget, "🪟 Desktop Duplication 窗口位置: x={}, y={}, {}x{}",
                 ctx.target.capture_rect.x, ctx.target.capture_rect.y,
                 ctx.target.capture_rect.width, ctx.target.capture_rect.height);
    }
  }
  auto capturer = create_desktop_duplication_capturer(ctx.target.monitor, ctx.app_handle_present);
  if (!capturer) return fail(capturer.error());
  capturer->warm_up();
  ctx.desktop_duplication.emplace(std::move(*capturer));
  log::debug(kTarget, "✅ Desktop Duplication 捕获器已启动，使用统一的捕获循环");
  bool ended_without_stop = false;
  while (!ctx.stop_flag->load()) {
    if (handle_capture_frame(ctx)) {
      ended_without_stop = !ctx.stop_flag->load();
      break;
    }
  }
  if (ctx.desktop_duplication) ctx.desktop_duplication->stop();
  if (ended_without_stop) return fail("Desktop Duplication 捕获失败");
  return ok();
}

// The cursor as it lies in a picture that shows the desktop from (origin_x, origin_y) on;
// nothing when it is not drawn or cannot be read.
std::optional<cursor::CursorImage> cursor_in_picture(const CaptureContext& ctx,
                                                     const sc::BgraFrame& frame,
                                                     std::int32_t origin_x, std::int32_t origin_y) {
  // A screen cast's pictures carry the desktop's own cursor.
  if (!ctx.draw_cursor || !ctx.cursor_cache || frame.cursor_included) return std::nullopt;
  auto image = cursor::capture_cursor();
  if (!image || !image->visible || !image->pixels) return std::nullopt;
  return cursor::offset(*image, origin_x, origin_y);
}

// The BGRA picture of the output size: the part of the captured picture from (x0, y0) on that
// it covers, black where the capture does not reach (never left-over memory), the cursor drawn
// in. Rows are packed (output width × 4 bytes).
void compose_bgra(const CaptureContext& ctx, const sc::BgraFrame& frame, std::size_t stride,
                  std::int64_t x0, std::int64_t y0, FrameBuffer& out) {
  const std::size_t want = static_cast<std::size_t>(frame.width) * 4;
  const std::size_t line = std::size_t{ctx.target.video_width} * 4;
  const std::uint8_t* src = frame.data.data();
  const auto out_w = static_cast<std::int64_t>(ctx.target.video_width);
  const auto out_h = static_cast<std::int64_t>(ctx.target.video_height);
  const std::int64_t fw = frame.width;
  const std::int64_t fh = frame.height;
  if (fw == out_w && fh == out_h && x0 == 0 && y0 == 0) {
    if (stride == want) {
      out.assign(src, src + want * static_cast<std::size_t>(fh));
    } else {
      out.resize(line * static_cast<std::size_t>(out_h));
      for (std::int64_t y = 0; y < out_h; ++y) {
        std::memcpy(out.data() + line * static_cast<std::size_t>(y),
                    src + stride * static_cast<std::size_t>(y), want);
      }
    }
  } else {
    out.assign(line * static_cast<std::size_t>(out_h), 0);
    const std::int64_t cols = std::min(out_w, fw - x0);
    if (x0 >= 0 && y0 >= 0 && cols > 0) {
      for (std::int64_t i = 0; i < out_h && y0 + i < fh; ++i) {
        std::memcpy(
            out.data() + line * static_cast<std::size_t>(i),
            src + stride * static_cast<std::size_t>(y0 + i) + static_cast<std::size_t>(x0) * 4,
            static_cast<std::size_t>(cols) * 4);
      }
    }
  }
  // The cursor goes in after the copy, at its place in the part of the desktop the picture
  // shows: the same pixels as drawing into the whole capture and cropping after, so a cursor
  // outside a cropped window does not appear and one at its edge is clipped.
  if (auto image = cursor_in_picture(ctx, frame, frame.origin_x + static_cast<std::int32_t>(x0),
                                     frame.origin_y + static_cast<std::int32_t>(y0))) {
    cursor::blend_cursor_onto_frame({out.data(), out.size()}, ctx.target.video_width,
                                    ctx.target.video_height, *image, line);
  }
}

// Converts `rows` (with `band` standing in for its rows under the cursor) into `out`, in bands
// of rows shared between the capture thread and the conversion threads, and hands it over.
Status convert_and_hand_over(CaptureContext& ctx, const BgraRows& rows,
                             const std::optional<BgraBand>& band, VideoFrame out) {
  if (auto prepared = Yuv420Converter::prepare(rows, band, out); !prepared) return prepared;
  if (!ctx.conversion_workers) {
    ctx.conversion_workers = std::make_unique<ConversionWorkers>(conversion_thread_count());
  }
  const auto started = SteadyClock::now();
  // Two parts a thread, so that a thread the machine holds back does not hold up the picture.
  const unsigned parts = (ctx.conversion_workers->threads() + 1) * 2;
  ctx.conversion_workers->run(
      [&](unsigned part) { Yuv420Converter::convert_part(rows, band, out, part, parts); }, parts);
  ctx.step_times.convert += since(started);
  return hand_over(ctx, std::move(out));
}

// The yuv420p frame straight from the captured picture, which covers the whole output from
// (x0, y0) on: only the rows under the cursor are copied (to draw it in), the rest is converted
// where the capture left it.
Status convert_in_place(CaptureContext& ctx, const sc::BgraFrame& frame, std::size_t stride,
                        std::int64_t x0, std::int64_t y0, VideoFrame out) {
  const BgraRows rows{
      frame.data.data() + stride * static_cast<std::size_t>(y0) + static_cast<std::size_t>(x0) * 4,
      stride, ctx.target.video_width, ctx.target.video_height};
  std::optional<BgraBand> band;
  const auto cursor_start = SteadyClock::now();
  if (auto image = cursor_in_picture(ctx, frame, frame.origin_x + static_cast<std::int32_t>(x0),
                                     frame.origin_y + static_cast<std::int32_t>(y0))) {
    const std::int64_t top = saturating_i32(image->y - image->hotspot_y);
    if (auto span = even_rows_covering(top, image->height, ctx.target.video_height)) {
      const std::size_t line = std::size_t{ctx.target.video_width} * 4;
      ctx.cursor_band.resize(line * span->rows);
      for (std::uint32_t i = 0; i < span->rows; ++i) {
        std::memcpy(ctx.cursor_band.data() + line * i, rows.data + stride * (span->top + i), line);
      }
      cursor::blend_cursor_onto_frame(
          ctx.cursor_band, ctx.target.video_width, span->rows,
          cursor::offset(*image, 0, static_cast<std::int32_t>(span->top)), line);
      band = BgraBand{ctx.cursor_band.data(), line, span->top, span->rows};
    }
  }
  ctx.step_times.cursor += since(cursor_start);
  return convert_and_hand_over(ctx, rows, band, std::move(out));
}

}  // namespace

void emit_capture_init_failed(const std::string& message, bool app_handle_present) {
  if (!app_handle_present) return;
  events::emit_to("recording-toolbar", "recording-capture-init-failed", {{"message", message}});
  log::debug(kTarget, "📤 已发送 recording-capture-init-failed 到 recording-toolbar");
}

Status capture_loop(CaptureContext& ctx) {
  // A Wayland session has one capture engine, the desktop's screen cast; the whole-monitor
  // engine needs an X server.
  if (sc::capture_backend() == sc::CaptureBackend::Portal) return graphics_capture_path(ctx);
  const bool unsupported =
      ctx.engine_unsupported ? ctx.engine_unsupported() : windows::is_capture_engine_unsupported();
  if (unsupported || ctx.remove_yellow_border) {
    log::debug(kTarget, "📊 使用 Desktop Duplication API（版本要求或用户关闭黄色边框）");
    return desktop_duplication_path(ctx);
  }
  log::debug(kTarget, "📊 使用 Graphics Capture API");
  return graphics_capture_path(ctx);
}

bool handle_capture_frame(CaptureContext& ctx) {
  if (ctx.stop_flag->load()) return true;
  sc::BgraFrame frame;
  if (ctx.capturer) {
    Result<sc::BgraFrame> next = fail("");
    try {
      next = ctx.capturer->next_frame();
    } catch (...) {
      log::warn(kTarget,
                "⚠️ "
                "捕获帧时发生严重错误（可能是音频设备断开），跳过并继续");
      return false;
    }
    if (!next) {
      const std::string& text = next.error();
      if (text.find("audio") != std::string::npos || text.find("Audio") != std::string::npos) {
        log::warn(kTarget, "⚠️ 音频捕获错误，跳过该帧: {}", text);
        return false;
      }
      if (text == sc::kWindowClosed) {
        log::info(kTarget, "🪟 录制的窗口已关闭，录制结束");
        ctx.window_closed = true;
        return true;
      }
      log::error(kTarget, "❌ 视频捕获错误: {}", text);
      return true;
    }
    frame = std::move(*next);
  } else if (ctx.desktop_duplication) {
    auto next = ctx.desktop_duplication->capture_frame();
    if (!next) return true;  // logged by the capturer; the frames have stopped
    frame = std::move(*next);
  } else {
    return true;
  }

  ++ctx.step_times.pictures;
  ctx.step_times.slot_wait += frame.slot_wait;
  ctx.step_times.grab += frame.grab_time;

  if (!ctx.frame_scheduler.should_output()) return false;
  report_if_behind(ctx);
  ++ctx.video_frame_count;
  if (ctx.video_frame_count % kStatsEveryFrames == 0) {
    const auto s = ctx.frame_scheduler.stats();
    log::debug(
        kTarget,
        "📊 [帧率调度] 目标: {}fps, 输入: {:.1}fps, 输出: {:.1}fps, 丢帧率: {:.1}%, 性能: {:.2}x",
        s.target_fps, s.input_fps, s.output_fps, s.drop_rate * 100, s.performance_ratio);
  }
  if (frame.width == 0 || frame.height == 0) {
    log::warn(kTarget, "跳过无效帧: {}x{}", frame.width, frame.height);
    return false;
  }
  if (auto processed = process_video_frame(ctx, std::move(frame)); !processed) {
    return frame_failed(ctx, processed.error());
  }
  return false;
}

Status process_video_frame(CaptureContext& ctx, sc::BgraFrame frame) {
  if (ctx.video_frame_count == 1) {
    log::debug(kTarget, "📹 收到第一帧: 数据大小: {} 字节", frame.data.size());
  }
  if (frame.display_time < ctx.start_time) {
    log::warn(kTarget, "Skipping video frame {} as elapsed time is invalid", ctx.video_frame_count);
    return ok();
  }
  const auto elapsed = frame.display_time - ctx.start_time;

  const std::size_t stride = frame.data.size() / static_cast<std::size_t>(frame.height);
  const std::size_t want = static_cast<std::size_t>(frame.width) * 4;
  if (stride < want) {
    log::warn(kTarget, "源步长过小: 期望 {} 字节，实际 {} 字节", want, stride);
    return ok();
  }
  const auto out_w = static_cast<std::int64_t>(ctx.target.video_width);
  const auto out_h = static_cast<std::int64_t>(ctx.target.video_height);
  const std::int64_t fw = frame.width;
  const std::int64_t fh = frame.height;
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  if (fw != out_w || fh != out_h) {
    // Only a whole-monitor picture is cropped at the target's place; pictures the engine has
    // already cut to the target keep their top-left corner.
    const bool crop = ctx.desktop_duplication.has_value() && ctx.target.kind != kTargetScreen;
    x0 = crop ? ctx.target.capture_rect.x : 0;
    y0 = crop ? ctx.target.capture_rect.y : 0;
    if (ctx.video_frame_count == 1 && !crop) {
      log::debug(kTarget, "📝 帧尺寸差异: 实际 {}x{} vs 配置 {}x{}，已智能处理", fw, fh, out_w,
                 out_h);
    }
  }

  const auto taken = SteadyClock::now();
  VideoFrame out = VideoFrame::from_pool(ctx.frame_pool);
  ctx.step_times.handover += since(taken);
  out.time_s = std::chrono::duration<double>(elapsed).count();
  // The encoder's format is made here, on the capture thread, from the capture's own memory:
  // the queue then holds pictures of 12 bits a pixel instead of 32, and the encoding thread only
  // encodes. An odd output size (not from a recording's targets) stays BGRA for the encoder.
  const bool yuv = out_w % 2 == 0 && out_h % 2 == 0;
  if (x0 >= 0 && y0 >= 0 && x0 + out_w <= fw && y0 + out_h <= fh && yuv) {
    return convert_in_place(ctx, frame, stride, x0, y0, std::move(out));
  }
  const auto composed = SteadyClock::now();
  if (!yuv) {
    compose_bgra(ctx, frame, stride, x0, y0, out.pixels);
    out.width = ctx.target.video_width;
    out.height = ctx.target.video_height;
    out.format = FrameFormat::Bgra;
    out.stride_bytes = ctx.target.video_width * 4;
    ctx.step_times.cursor += since(composed);
  } else {
    compose_bgra(ctx, frame, stride, x0, y0, ctx.picture_scratch);
    ctx.step_times.cursor += since(composed);
    const BgraRows rows{ctx.picture_scratch.data(), std::size_t{ctx.target.video_width} * 4,
                        ctx.target.video_width, ctx.target.video_height};
    return convert_and_hand_over(ctx, rows, std::nullopt, std::move(out));
  }
  return hand_over(ctx, std::move(out));
}

void capture_thread(CaptureContext context, std::shared_ptr<std::atomic<bool>> started,
                    std::shared_ptr<std::atomic<bool>> failed) {
  g_frames_handed_over.store(0);
  started->store(true);
  try {
    if (auto result = capture_loop(context); result) {
      log::debug(kTarget, "✅ 屏幕捕获正常结束");
    } else {
      log::error(kTarget, "❌ 屏幕捕获失败: {}", result.error());
      failed->store(true);
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "❌ 捕获线程发生严重错误: {}", e.what());
    log::error(kTarget, "❌ 屏幕捕获线程发生严重错误（可能是设备断开导致的访问冲突）");
    failed->store(true);
  } catch (...) {
    log::error(kTarget, "❌ 捕获线程发生严重错误: {}", "Any { .. }");
    log::error(kTarget, "❌ 屏幕捕获线程发生严重错误（可能是设备断开导致的访问冲突）");
    failed->store(true);
  }
  context.conversion_workers.reset();
  context.step_times.missed_slots = missed_slots(context);
  log_step_times(context.step_times, context.frame_scheduler.stats().target_fps);
  {
    std::lock_guard lock(g_last_times_mutex);
    g_last_times = context.step_times;
  }
  // The encoding thread sees the end of the capture as a closed video channel.
  if (context.video_queue) context.video_queue->close();
}

unsigned conversion_thread_count() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 4, 1u, 4u);
}

CaptureStepTimes last_capture_step_times() {
  std::lock_guard lock(g_last_times_mutex);
  return g_last_times;
}

std::uint64_t frames_handed_over() {
  return g_frames_handed_over.load();
}

}  // namespace brisko::capture_recording::recorder
