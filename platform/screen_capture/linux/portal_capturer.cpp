// The per-target capturer of a Wayland session: a screen cast of the desktop's portal, its
// pictures received over PipeWire.
//
// A PipeWire thread (`pipewire-cast`) takes each buffer the compositor sends, copies the part
// the recording wants (the whole picture, or an area of a monitor) into a back buffer and
// hands the buffer back at once, so the compositor never waits for the recorder. The capture
// thread paces itself as the X11 capturer does and takes the newest picture at each slot;
// screen casts send pictures only when something changed, so a slot without a new one repeats
// the last. A stream that sends nothing is a still screen, never an end: the recording ends
// only when the desktop ends the session or PipeWire loses the stream.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/linux/backends.h"
#include "platform/screen_capture/linux/pacer.h"
#include "platform/screen_capture/linux/portal_session.h"

namespace brisko::platform::screen_capture {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// The first picture normally comes within a tenth of a second of the start; a screen that does
// not change may send it late. Past this the recording starts on black until it comes.
constexpr std::chrono::seconds kFirstPictureWait{5};
// Largest picture side the stream accepts (a 16K desktop).
constexpr std::uint32_t kMaxSide = 16384;

// A picture as the PipeWire thread leaves it: packed rows of width × 4 bytes.
struct Picture {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One PipeWire stream of a screen-cast node, on a thread loop of its own.
// Lock order: the thread loop's lock, then `mutex_` (a leaf; the capture thread takes only it).
class CastStream {
 public:
  // `area` (optional) is the part of the stream to keep, in the stream's logical pixels from its
  // top-left corner; `logical` the stream's logical size, to scale the area to its pixels.
  CastStream(std::optional<Rect> area, std::optional<Rect> logical)
      : area_(area), logical_(logical) {}

  ~CastStream() { close(); }
  CastStream(const CastStream&) = delete;
  CastStream& operator=(const CastStream&) = delete;

  // Connects to the node through the portal's remote; takes `fd` whatever the outcome.
  Status open(int fd, std::uint32_t node) {
    init_pipewire_once();
    loop_ = pw_thread_loop_new("pipewire-cast", nullptr);
    if (loop_ == nullptr) {
      ::close(fd);
      return fail("PipeWire: 无法创建线程循环");
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) {
      ::close(fd);
      return fail("PipeWire: 无法创建上下文");
    }
    if (pw_thread_loop_start(loop_) < 0) {
      ::close(fd);
      return fail("PipeWire: 无法启动线程");
    }
    pw_thread_loop_lock(loop_);
    Status status = connect_locked(fd, node);
    pw_thread_loop_unlock(loop_);
    return status;
  }

  void close() {
    if (loop_ == nullptr) return;
    pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    stream_ = nullptr;
    registry_ = nullptr;
    core_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
  }

  // Waits up to `wait` for the first picture; true when one came.
  bool wait_first(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return sequence_ > 0 || !lost_.empty(); });
  }

  // Moves the newest picture into `into` when one came since the last call; true then.
  bool take_newest(Picture& into) {
    std::lock_guard lock(mutex_);
    if (sequence_ == taken_) return false;
    std::swap(into, back_);
    taken_ = sequence_;
    return true;
  }

  // Why the stream ended ("" while it lives).
  std::string lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

  // The negotiated size of the part kept (0 × 0 before the format is known).
  std::pair<std::int32_t, std::int32_t> kept_size() {
    std::lock_guard lock(mutex_);
    return {crop_.width, crop_.height};
  }

 private:
  Status connect_locked(int fd, std::uint32_t node) {
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_ == nullptr)
      return fail("PipeWire: 无法连接屏幕共享: " + std::string(strerror(errno)));
    core_events_.version = PW_VERSION_CORE_EVENTS;
    core_events_.error = &CastStream::on_core_error;
    pw_core_add_listener(core_, &core_hook_, &core_events_, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
    registry_events_.global_remove = &CastStream::on_global_remove;
    pw_registry_add_listener(registry_, &registry_hook_, &registry_events_, this);
    node_ = node;

    stream_ = pw_stream_new(core_, "brisko-ravo",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) return fail("PipeWire: 无法创建视频流");
    stream_events_.version = PW_VERSION_STREAM_EVENTS;
    stream_events_.state_changed = &CastStream::on_state_changed;
    stream_events_.param_changed = &CastStream::on_param_changed;
    stream_events_.process = &CastStream::on_process;
    pw_stream_add_listener(stream_, &stream_hook_, &stream_events_, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_rectangle size_default{1920, 1080};
    spa_rectangle size_min{1, 1};
    spa_rectangle size_max{kMaxSide, kMaxSide};
    spa_fraction rate_default{0, 1};
    spa_fraction rate_min{0, 1};
    spa_fraction rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (connected < 0)
      return fail("PipeWire: 无法连接视频流: " + std::string(strerror(-connected)));
    return ok();
  }

  void mark_lost(std::string why) {
    {
      std::lock_guard lock(mutex_);
      if (lost_.empty()) lost_ = std::move(why);
    }
    cv_.notify_all();
  }

  static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<CastStream*>(data);
    // Errors of single objects come here too; only the connection's own end loses the stream.
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->mark_lost(std::string("PipeWire 连接已断开: ") + (message ? message : ""));
    }
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<CastStream*>(data);
    if (id == self->node_) self->mark_lost("屏幕共享已被桌面结束");
  }

  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
    auto* self = static_cast<CastStream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->mark_lost(std::string("PipeWire 视频流出错: ") + (error ? error : ""));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      self->mark_lost("屏幕共享已被桌面结束");
    }
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CastStream*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->set_size(static_cast<std::int32_t>(info.size.width),
                   static_cast<std::int32_t>(info.size.height));

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[2];
    // Shared memory, and DMA-BUF where the sender offers it (PipeWire maps it for us).
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(static_cast<int>((1u << SPA_DATA_MemPtr) | (1u << SPA_DATA_MemFd) |
                                                  (1u << SPA_DATA_DmaBuf)))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    pw_stream_update_params(self->stream_, params, 2);
  }

  // The picture's size is known: the part to keep, in its pixels.
  void set_size(std::int32_t width, std::int32_t height) {
    Rect crop{0, 0, width, height};
    if (area_) {
      const double sx =
          logical_ && logical_->width > 0 ? double(width) / double(logical_->width) : 1.0;
      const double sy =
          logical_ && logical_->height > 0 ? double(height) / double(logical_->height) : 1.0;
      const auto x0 = std::clamp<std::int32_t>(static_cast<std::int32_t>(area_->x * sx), 0, width);
      const auto y0 = std::clamp<std::int32_t>(static_cast<std::int32_t>(area_->y * sy), 0, height);
      const auto x1 = std::clamp<std::int32_t>(
          static_cast<std::int32_t>((area_->x + area_->width) * sx), 0, width);
      const auto y1 = std::clamp<std::int32_t>(
          static_cast<std::int32_t>((area_->y + area_->height) * sy), 0, height);
      crop = Rect{x0, y0, x1 - x0, y1 - y0};
    }
    std::lock_guard lock(mutex_);
    frame_width_ = width;
    frame_height_ = height;
    crop_ = crop;
  }

  static void on_process(void* data) {
    auto* self = static_cast<CastStream*>(data);
    // Only the newest buffer matters; older ones go back at once.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
      if (newest != nullptr) pw_stream_queue_buffer(self->stream_, newest);
      newest = next;
    }
    if (newest == nullptr) return;
    self->copy_out(newest->buffer);
    pw_stream_queue_buffer(self->stream_, newest);
  }

  void copy_out(spa_buffer* buffer) {
    if (buffer == nullptr || buffer->n_datas == 0) return;
    const spa_data& d = buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return;
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if ((header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return;
    }
    std::unique_lock lock(mutex_);
    const Rect crop = crop_;
    if (crop.width <= 0 || crop.height <= 0) return;
    const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                                   : std::size_t(frame_width_) * 4;
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    const std::size_t row = static_cast<std::size_t>(crop.width) * 4;
    const std::size_t first =
        offset + stride * static_cast<std::size_t>(crop.y) + static_cast<std::size_t>(crop.x) * 4;
    const std::size_t end = first + stride * static_cast<std::size_t>(crop.height - 1) + row;
    if (end > d.maxsize) return;  // a buffer smaller than its format says: not ours to read
    back_.pixels.resize(row * static_cast<std::size_t>(crop.height));
    const auto* src = static_cast<const std::uint8_t*>(d.data) + first;
    for (std::int32_t y = 0; y < crop.height; ++y) {
      std::memcpy(back_.pixels.data() + row * static_cast<std::size_t>(y),
                  src + stride * static_cast<std::size_t>(y), row);
    }
    back_.width = crop.width;
    back_.height = crop.height;
    ++sequence_;
    lock.unlock();
    cv_.notify_all();
  }

  std::optional<Rect> area_;
  std::optional<Rect> logical_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::uint32_t node_ = 0;
  spa_hook core_hook_{};
  spa_hook registry_hook_{};
  spa_hook stream_hook_{};
  pw_core_events core_events_{};
  pw_registry_events registry_events_{};
  pw_stream_events stream_events_{};

  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::int32_t frame_width_ = 0;
  std::int32_t frame_height_ = 0;
  Rect crop_;
  Picture back_;
  std::uint64_t sequence_ = 0;
  std::uint64_t taken_ = 0;
  std::string lost_;
};

class PortalCapturer final : public Capturer {
 public:
  explicit PortalCapturer(const CaptureOptions& options)
      : options_(options), pacer_(options.frame_rate) {}

  ~PortalCapturer() override { stop(); }

  Status start() override {
    const auto begun = std::chrono::steady_clock::now();
    const auto type = options_.kind == TargetKind::Window ? portal::SourceType::Window
                                                          : portal::SourceType::Monitor;
    auto session = portal::ScreenCastSession::start(type);
    if (!session) return fail(session.error());
    const portal::CastStream& cast = session->stream();
    // An area is a part of the monitor's pictures: its place relative to the stream's corner.
    std::optional<Rect> area;
    if (options_.kind == TargetKind::Area) {
      const Rect at = cast.logical.value_or(Rect{});
      area = Rect{options_.rect.x - at.x, options_.rect.y - at.y, options_.rect.width,
                  options_.rect.height};
    }
    origin_x_ = options_.kind == TargetKind::Area ? options_.rect.x
                                                  : cast.logical.value_or(options_.rect).x;
    origin_y_ = options_.kind == TargetKind::Area ? options_.rect.y
                                                  : cast.logical.value_or(options_.rect).y;
    cursor_included_ = cast.cursor_included;
    auto stream = std::make_unique<CastStream>(area, cast.logical);
    if (auto opened = stream->open(session->take_pipewire_fd(), cast.node_id); !opened) {
      return fail(opened.error());
    }
    session_.emplace(std::move(*session));
    stream_ = std::move(stream);
    const auto asked = std::chrono::steady_clock::now();
    if (stream_->wait_first(kFirstPictureWait)) {
      const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      const auto now = std::chrono::steady_clock::now();
      // The whole start (the portal's handshake and picker included) and the stream's part.
      log::info(kTarget, "📹 屏幕共享首帧用时 {}ms (PipeWire 流 {}ms)", ms(now - begun),
                ms(now - asked));
    } else {
      log::warn(
          kTarget,
          "⚠️ 屏幕共享 {} 秒内没有画面 (画面静止?)，先以黑色画面开始",
          kFirstPictureWait.count());
    }
    if (auto lost = stream_->lost(); !lost.empty()) {
      stop();
      return fail(lost);
    }
    pacer_.start();
    return ok();
  }

  Result<BgraFrame> next_frame() override {
    if (!stream_ || !session_) return fail("capturer is not started");
    const auto waited = pacer_.wait();
    if (session_->ended()) return fail("屏幕共享已被桌面结束");
    if (auto lost = stream_->lost(); !lost.empty()) return fail(lost);
    const auto asked = std::chrono::steady_clock::now();
    stream_->take_newest(front_);
    if (front_.pixels.empty()) {
      // Nothing has come yet: black of the size the stream will send.
      auto [w, h] = stream_->kept_size();
      if (w <= 0 || h <= 0) {
        w = std::max(options_.rect.width, 2);
        h = std::max(options_.rect.height, 2);
      }
      front_.width = w;
      front_.height = h;
      front_.pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    }
    BgraFrame frame;
    frame.data = front_.pixels;
    frame.width = front_.width;
    frame.height = front_.height;
    frame.stride_bytes = static_cast<std::size_t>(front_.width) * 4;
    frame.display_time = std::chrono::system_clock::now();
    frame.origin_x = origin_x_;
    frame.origin_y = origin_y_;
    frame.slot_wait = waited;
    frame.grab_time = std::chrono::steady_clock::now() - asked;
    frame.cursor_included = cursor_included_;
    return frame;
  }

  void stop() override {
    // The stream goes before the session: closing the session removes the node under it.
    stream_.reset();
    session_.reset();
  }

 private:
  CaptureOptions options_;
  Pacer pacer_;
  std::optional<portal::ScreenCastSession> session_;
  std::unique_ptr<CastStream> stream_;
  Picture front_;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_y_ = 0;
  bool cursor_included_ = false;
};

}  // namespace

Result<std::unique_ptr<Capturer>> build_portal_capturer(const CaptureOptions& options) {
  if (options.kind != TargetKind::Window && (options.rect.width <= 0 || options.rect.height <= 0)) {
    return fail("捕获区域不在屏幕内");
  }
  return std::make_unique<PortalCapturer>(options);
}

}  // namespace brisko::platform::screen_capture
