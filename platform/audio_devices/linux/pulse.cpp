// PulseAudio backend: one threaded main loop and context per object, synchronous queries.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "foundation/regular_file.h"
#include "platform/audio_devices/audio_devices.h"
#include "platform/audio_devices/capture_clock.h"

namespace brisko::platform::audio_devices {
namespace {

using Clock = std::chrono::steady_clock;

// A reader that falls further behind than this loses its oldest buffers, so a stalled consumer
// cannot grow memory without bound (the same span a device buffer would hold).
constexpr std::chrono::seconds kMaxQueued{2};
// Small fragments so the first buffer arrives within milliseconds and packets stay ~10 ms.
constexpr std::uint32_t kFragmentMs = 10;

// Maps the format a device reports to the module's own enum. Formats without a case here, the
// big-endian ones among them, become Other. 24-bit samples held in 32-bit words count as S32
// because they also take four bytes each.
SampleFormat from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
      return SampleFormat::S16;
    case PA_SAMPLE_S24LE:
      return SampleFormat::S24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S24_32LE:
      return SampleFormat::S32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    default:
      return SampleFormat::Other;
  }
}

// Kept in step with bytes_per_sample: the format requested here takes as many bytes as that
// function returns, so Other is requested as 32-bit float and counts four. A change to one needs
// the matching change in the other.
pa_sample_format_t to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::S16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::S24:
      return PA_SAMPLE_S24LE;
    case SampleFormat::S32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
    case SampleFormat::Other:
      return PA_SAMPLE_FLOAT32LE;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // point out an enumerator added without a case.
  return PA_SAMPLE_FLOAT32LE;
}

SampleSpec from_pa(const pa_sample_spec& s) {
  return SampleSpec{from_pa(s.format), s.rate, s.channels};
}

DeviceError device_gone() {
  return DeviceError{DeviceErrorKind::DeviceGone, std::string(kDeviceGoneText)};
}

// Sorts the server's error codes into the two kinds callers branch on. A missing entity, a killed
// stream and a terminated connection count as a lost device and get the fixed text; other codes
// keep the server's own text.
DeviceError device_gone_or(int error) {
  if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED || error == PA_ERR_CONNECTIONTERMINATED) {
    return device_gone();
  }
  return DeviceError{DeviceErrorKind::Other, pa_strerror(error)};
}

// A std::unexpected converts to a DeviceResult of whatever value type, so the open functions share
// these two overloads. The string overload sets the kind Other, so a lost device has to be passed
// as a DeviceError.
std::unexpected<DeviceError> open_failed(DeviceError error) {
  return std::unexpected(std::move(error));
}
std::unexpected<DeviceError> open_failed(std::string text) {
  return std::unexpected(DeviceError{DeviceErrorKind::Other, std::move(text)});
}

// One connection to the server.
class Connection {
 public:
  // Returns once the context is ready, or with an error text when a step fails. The object lives
  // on the heap from the start because the state callback keeps its raw pointer, which stays valid
  // when the unique_ptr moves to the caller. An early return destroys the half-built object, so
  // the destructor checks which parts exist.
  static Result<std::unique_ptr<Connection>> open(const char* client_name) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("cannot create the sound server main loop");
    // The loop's own thread, named like the program's threads.
    pa_threaded_mainloop_set_name(c->loop_, "pulse-loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "brisko-ravo");
    pa_proplist_setf(props, PA_PROP_APPLICATION_PROCESS_ID, "%d", static_cast<int>(getpid()));
    c->ctx_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), client_name, props);
    // The context has its own copy of the properties, so the list is freed here whether or not the
    // context was created.
    pa_proplist_free(props);
    if (!c->ctx_) return fail("cannot create the sound server context");
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    // With NOAUTOSPAWN, connecting fails when no server runs instead of starting one. The loop's
    // thread does not exist yet, so the calls up to here need no lock.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(pa_strerror(pa_context_errno(c->ctx_)));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return fail("cannot start the sound server main loop");
    c->started_ = true;
    // Holding the lock between reading the state and waiting keeps a state change from slipping in
    // unnoticed. The lock is declared after `c`, so on failure it is released before the
    // destructor stops the loop.
    Lock lock(*c);
    while (true) {
      const pa_context_state_t st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return fail(pa_strerror(pa_context_errno(c->ctx_)));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  // Must run without the loop's lock held, because stopping waits for the loop thread to end.
  // After that no callback can run and the context is taken down without the lock. The state
  // callback is cleared first since disconnecting changes the state, and the loop is freed last
  // since the context works through its API.
  ~Connection() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Keeps the loop thread, and with it the callbacks, out while it lives. It stores the loop
  // pointer rather than the Connection, so unlocking still works after the owning unique_ptr has
  // been moved from, as at the end of open().
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits (lock held) until the operation ends; false when the connection broke.
  bool wait(pa_operation* op) {
    if (!op) return false;
    // Waiting gives up the lock while asleep and takes it back on waking. A signal does not say
    // what happened, so the operation and the connection are both checked again each time.
    // on_state signals too, so a connection that breaks ends this loop instead of leaving it
    // asleep.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) break;
      pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // The state is read before this line because giving up the reference may free the operation.
    pa_operation_unref(op);
    return done;
  }
  // Called from callbacks, which run on the loop thread with the lock held. The 0 means the loop
  // thread does not pause until a waiter has reacted.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }
  int error_code() const { return pa_context_errno(ctx_); }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return ctx_; }

  // Lock held by the caller.
  struct ServerDefaults {
    std::string sink;
    std::string source;
  };
  // The queries below follow the same pattern: the callback fills a struct on this stack frame
  // through `u` and signals, while wait() keeps the frame alive. Strings are copied inside the
  // callback because the server's info is valid only during it. A reply without info leaves
  // `value` empty, and a missing name becomes an empty string.
  std::optional<ServerDefaults> defaults() {
    struct Out {
      Connection* self;
      std::optional<ServerDefaults> value;
    } out{this, std::nullopt};
    auto cb = [](pa_context*, const pa_server_info* i, void* u) {
      auto* o = static_cast<Out*>(u);
      if (i) {
        o->value = ServerDefaults{i->default_sink_name ? i->default_sink_name : "",
                                  i->default_source_name ? i->default_source_name : ""};
      }
      o->self->signal();
    };
    if (!wait(pa_context_get_server_info(ctx_, cb, &out))) return std::nullopt;
    return out.value;
  }

  std::optional<std::vector<OutputDevice>> sinks() {
    struct Out {
      Connection* self;
      std::vector<OutputDevice> list;
      std::vector<std::string> monitors;
    } out{this, {}, {}};
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
      auto* o = static_cast<Out*>(u);
      // The callback runs once per sink and a last time with `eol` set and no info, so this test
      // has to come before `i` is read.
      if (eol) {
        o->self->signal();
        return;
      }
      OutputDevice d;
      d.id = i->name ? i->name : "";
      d.name = i->description ? i->description : "";
      d.spec = from_pa(i->sample_spec);
      o->list.push_back(d);
      o->monitors.push_back(i->monitor_source_name ? i->monitor_source_name : "");
    };
    if (!wait(pa_context_get_sink_info_list(ctx_, cb, &out))) return std::nullopt;
    // Stored in the same order as the returned list: last_monitors()[i] belongs to entry i of the
    // latest successful sinks() call. A failed call leaves the earlier names in place.
    monitors_ = out.monitors;
    return out.list;
  }
  const std::vector<std::string>& last_monitors() const { return monitors_; }

  struct SourceEntry {
    InputDevice device;
    bool is_monitor = false;
  };
  std::optional<std::vector<SourceEntry>> sources() {
    struct Out {
      Connection* self;
      std::vector<SourceEntry> list;
    } out{this, {}};
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      auto* o = static_cast<Out*>(u);
      if (eol) {
        o->self->signal();
        return;
      }
      SourceEntry e;
      e.device.id = i->name ? i->name : "";
      e.device.name = i->description ? i->description : "";
      e.device.spec = from_pa(i->sample_spec);
      // A source that monitors no sink carries the invalid index here, which marks it as a real
      // input.
      e.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      o->list.push_back(e);
    };
    if (!wait(pa_context_get_source_info_list(ctx_, cb, &out))) return std::nullopt;
    return out.list;
  }

  std::optional<std::vector<PlayingStream>> sink_inputs() {
    struct Out {
      Connection* self;
      std::vector<PlayingStream> list;
    } out{this, {}};
    auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
      auto* o = static_cast<Out*>(u);
      if (eol) {
        o->self->signal();
        return;
      }
      PlayingStream s;
      s.index = i->index;
      s.output_index = i->sink;
      if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(pid, &end, 10);
        // The property is text from the client, so it counts only if it is a number to its end and
        // fits 32 bits: "4242" gives 4242, while "42x" stops at the x and "4294967296" is one too
        // large, and both leave process_id empty.
        if (end && *end == '\0' && v <= 0xffffffffUL) s.process_id = static_cast<std::uint32_t>(v);
      }
      if (const char* n = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME))
        s.application_name = n;
      if (const char* b = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
        s.binary = b;
      o->list.push_back(s);
    };
    if (!wait(pa_context_get_sink_input_info_list(ctx_, cb, &out))) return std::nullopt;
    return out.list;
  }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* u) { static_cast<Connection*>(u)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::vector<std::string> monitors_;
};

// Two threads meet here: the loop thread gathers bytes in on_read and queues packets through push,
// and read() takes them off on the caller's thread. The sample counters count frames, one value
// per channel: for 48 kHz stereo S16 a frame is 4 bytes and a 10 ms fragment is 480 frames, or
// 1920 bytes.
class PulseCaptureStream final : public CaptureStream {
  // A packet waits here unstamped: it is stamped when it is read, once its burst has come.
  struct Queued {
    Packet packet;
    // Counted from the start of the stream, not of the queue, so the stamps of the remaining
    // packets stay right when older ones are dropped.
    std::uint64_t first_sample = 0;
    std::chrono::nanoseconds arrival{0};
  };

 public:
  // The callbacks are cleared before the disconnect, so the stream's own end is not reported as a
  // failure. The connection is reset after the lock's scope because its destructor needs the lock
  // free, and in the body because conn_, declared first, would otherwise outlive the mutex and the
  // queue.
  ~PulseCaptureStream() override {
    if (conn_ && stream_) {
      Connection::Lock lock(*conn_);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    conn_.reset();
  }

  // `monitor_of` set: capture that sink input from `source`.
  static DeviceResult<std::unique_ptr<CaptureStream>> open(
      std::unique_ptr<Connection> conn, const std::string& source, const SampleSpec& spec,
      std::optional<std::uint32_t> monitor_of) {
    auto s = std::unique_ptr<PulseCaptureStream>(new PulseCaptureStream());
    s->conn_ = std::move(conn);
    s->spec_ = spec;
    pa_sample_spec ss{to_pa(spec.format), spec.rate, spec.channels};
    // Checked before the size functions below, which need a valid specification. No stream exists
    // yet at this point, and the destructor allows for that.
    if (!pa_sample_spec_valid(&ss)) return open_failed("invalid sample format");
    s->frame_bytes_ = pa_frame_size(&ss);
    s->bytes_per_second_ = pa_bytes_per_second(&ss);
    // The conversion rounds down to whole frames: 44100 Hz gives 441 frames, and a rate under 100
    // Hz gives none. One frame is the minimum because on_read takes a remainder by this value.
    s->fragment_bytes_ =
        std::max(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &ss), s->frame_bytes_);
    s->clock_ = CaptureClock(spec.rate);
    Connection::Lock lock(*s->conn_);
    pa_channel_map map;
    // Windows order (front left, front right, centre, LFE, rear ...): the first two channels
    // of a surround device are its front pair.
    pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    s->stream_ = pa_stream_new(s->conn_->context(), "brisko-ravo capture", &ss, &map);
    if (!s->stream_) return open_failed(s->conn_->error());
    if (monitor_of && pa_stream_set_monitor_stream(s->stream_, *monitor_of) < 0) {
      return open_failed(s->conn_->error());
    }
    // Both callbacks are in place before the stream connects, so no state change or data goes
    // unseen. The state callback is also what wakes the wait at the end of this function.
    pa_stream_set_state_callback(s->stream_, &PulseCaptureStream::on_state, s.get());
    pa_stream_set_read_callback(s->stream_, &PulseCaptureStream::on_read, s.get());
    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. Recording uses maxlength and fragsize; the
    // other three concern playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(s->fragment_bytes_);
    // DONT_MOVE keeps the server from moving the stream to another device when its own goes away:
    // the stream ends and on_state reports it. ADJUST_LATENCY lets the server fit the source's
    // latency to fragsize, so small fragments also arrive early.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(s->stream_, source.c_str(), &attr, flags) < 0) {
      return open_failed(device_gone_or(s->conn_->error_code()));
    }
    while (true) {
      const pa_stream_state_t st = pa_stream_get_state(s->stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return open_failed(device_gone_or(s->conn_->error_code()));
      pa_threaded_mainloop_wait(s->conn_->loop());
    }
    return std::unique_ptr<CaptureStream>(std::move(s));
  }

  // Packets queued before a failure are still handed out, and Failed comes once the queue is
  // empty. A packet that is there in time is returned as Data even if the deadline cuts its
  // settling short: one that arrived at 100 ms with a deadline of 110 ms leaves at 110 ms, not 120
  // ms, stamped from the arrivals known by then. Meant for one reader at a time.
  ReadStatus read(Packet& packet, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || failed_; });
    if (queue_.empty()) return failed_ ? ReadStatus::Failed : ReadStatus::TimedOut;
    // The rest of the piece's burst comes within the settle time; its last arrival tells best
    // when the burst's sound was captured.
    const auto settled = Clock::time_point(queue_.front().arrival) + CaptureClock::kSettle;
    // After a failure no further arrivals can improve the stamp, so the wait ends at once.
    while (!failed_ && Clock::now() < std::min(settled, deadline))
      cv_.wait_until(lock, std::min(settled, deadline));
    // The front is looked up again because the wait releases the mutex and push may meanwhile have
    // dropped the packet seen before. The queue still holds something, as push leaves at least one
    // packet in it.
    Queued& q = queue_.front();
    packet = std::move(q.packet);
    // on_read reports an arrival to the clock before it queues the packet, so the clock has an
    // origin by now; the packet's own arrival is the fallback.
    packet.capture_time = clock_.time_of(q.first_sample).value_or(q.arrival);
    // The size comes from `packet` because the bytes have already been moved out of `q`.
    queued_bytes_ -= packet.bytes.size();
    queue_.pop_front();
    return ReadStatus::Data;
  }
  std::string error() const override {
    std::lock_guard lock(mutex_);
    return error_.text;
  }
  DeviceErrorKind error_kind() const override {
    std::lock_guard lock(mutex_);
    return error_.kind;
  }
  SampleSpec spec() const override { return spec_; }
  std::uint64_t dropped() const override { return dropped_.load(); }

 private:
  PulseCaptureStream() = default;

  // The first failure wins: a later state change does not replace the kind and text the reader may
  // already have seen.
  void set_failed(DeviceError error) {
    {
      std::lock_guard lock(mutex_);
      if (failed_) return;
      failed_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }

  // Runs on the loop thread. The two wake-ups serve different waiters: set_failed wakes a reader
  // on cv_, while the signal wakes open(), which waits on the main loop.
  static void on_state(pa_stream* stream, void* u) {
    auto* self = static_cast<PulseCaptureStream*>(u);
    const pa_stream_state_t st = pa_stream_get_state(stream);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      self->set_failed(device_gone_or(self->conn_->error_code()));
    }
    self->conn_->signal();
  }

  // The server hands over whatever chunks its source produced, down to single frames (a
  // remapped or filtered source passes its master's chunks on). They are gathered into packets
  // of whole fragments, so readers see 10 ms buffers (or a few at once after a delay).
  static void on_read(pa_stream* stream, std::size_t, void* u) {
    auto* self = static_cast<PulseCaptureStream*>(u);
    // One time stands for the whole drain below: whatever the server has ready counts as arrived
    // now. It is the same steady clock that read() measures its deadlines with.
    const auto now = Clock::now().time_since_epoch();
    std::vector<std::uint8_t>& pending = self->pending_;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream, &data, &n) < 0) break;
      // A length of 0 means there is nothing to read and nothing to drop. A hole differs: it has a
      // length but no data, must be dropped like other chunks, and its length counts so that later
      // samples keep their index.
      if (n == 0) break;
      if (data) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        pending.insert(pending.end(), bytes, bytes + n);
      } else {
        pending.resize(pending.size() + n, 0);  // a hole in the stream is silence
      }
      pa_stream_drop(stream);
    }
    // Whole fragments: 10 ms steps, so per-10-ms processing downstream finds no ragged tails.
    const std::size_t whole = pending.size() - pending.size() % self->fragment_bytes_;
    // Everything received so far, the part still held included, had been captured by now.
    const std::uint64_t received = self->emitted_samples_ + pending.size() / self->frame_bytes_;
    {
      std::lock_guard lock(self->mutex_);
      self->clock_.arrived(now, received);
    }
    // The clock has already learned of the arrival even if no fragment is complete. Example with
    // 8-byte frames, 3840-byte fragments, emitted_samples_ at 960 and 5000 bytes pending:
    // `received` is 960 + 625 = 1585, a packet of 3840 bytes leaves with first_sample 960,
    // emitted_samples_ becomes 1440 and 1160 bytes wait for the next call.
    if (whole == 0) return;
    Queued q;
    q.packet.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(whole));
    q.first_sample = self->emitted_samples_;
    q.arrival = now;
    self->emitted_samples_ += whole / self->frame_bytes_;
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole));
    self->push(std::move(q));
  }

  void push(Queued q) {
    {
      std::lock_guard lock(mutex_);
      queued_bytes_ += q.packet.bytes.size();
      queue_.push_back(std::move(q));
      const std::size_t limit = bytes_per_second_ * static_cast<std::size_t>(kMaxQueued.count());
      // Whole packets go, oldest first, and each adds one to dropped_. At 384000 bytes per second
      // the limit is 768000 bytes, or 200 packets of 3840 bytes, so the 201st pushes out the
      // first. The newest stays even if it exceeds the limit alone, which read() relies on after
      // its settle wait.
      while (queued_bytes_ > limit && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().packet.bytes.size();
        queue_.pop_front();
        dropped_.fetch_add(1);
      }
    }
    cv_.notify_one();
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  SampleSpec spec_;
  std::size_t frame_bytes_ = 1;
  std::size_t bytes_per_second_ = 1;
  std::size_t fragment_bytes_ = 1;
  std::vector<std::uint8_t> pending_;  // main-loop thread only
  std::uint64_t emitted_samples_ = 0;  // main-loop thread only
  // Guards queue_, queued_bytes_, clock_, failed_ and error_ between the main-loop thread (which
  // fills them) and the reader; cv_ waits on it. Taken inside the main loop's own lock, never
  // around it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  CaptureClock clock_{48000};
  std::size_t queued_bytes_ = 0;
  bool failed_ = false;
  DeviceError error_;
  // Atomic, so dropped() can be called without taking mutex_.
  std::atomic<std::uint64_t> dropped_{0};
};

// Turns server events into one flag: on_event raises it on the loop thread and wait_for_change
// lowers it. Kinds of events are not told apart and several between two calls count as one, so a
// caller has to query the lists again to learn what changed.
class PulseChangeWatch final : public ChangeWatch {
 public:
  static Result<std::unique_ptr<ChangeWatch>> open() {
    auto conn = Connection::open("brisko-ravo device watch");
    if (!conn) return fail(conn.error());
    auto w = std::unique_ptr<PulseChangeWatch>(new PulseChangeWatch());
    w->conn_ = std::move(*conn);
    Connection::Lock lock(*w->conn_);
    // Set before subscribing, so the first event already finds its handler.
    pa_context_set_subscribe_callback(w->conn_->context(), &PulseChangeWatch::on_event, w.get());
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_SINK_INPUT);
    auto cb = [](pa_context*, int, void* u) { static_cast<PulseChangeWatch*>(u)->conn_->signal(); };
    if (!w->conn_->wait(pa_context_subscribe(w->conn_->context(), mask, cb, w.get()))) {
      return fail(w->conn_->error());
    }
    return std::unique_ptr<ChangeWatch>(std::move(w));
  }
  // conn_ is declared first and therefore destroyed last, so its loop thread still runs while
  // mutex_ and cv_ are destroyed. Clearing the callback under the lock keeps on_event from
  // touching them.
  ~PulseChangeWatch() override {
    if (conn_) {
      Connection::Lock lock(*conn_);
      pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    }
  }
  bool wait_for_change(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // The predicate lets a change from before the call return at once and ignores wake-ups without
    // one. Reading and resetting the flag happen under the same mutex, so an event arriving in
    // between is kept for the next call.
    cv_.wait_for(lock, timeout, [&] { return changed_; });
    return std::exchange(changed_, false);
  }

 private:
  PulseChangeWatch() = default;
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* u) {
    auto* self = static_cast<PulseChangeWatch*>(u);
    {
      std::lock_guard lock(self->mutex_);
      self->changed_ = true;
    }
    self->cv_.notify_all();
  }
  std::unique_ptr<Connection> conn_;
  // Guards changed_ between the main-loop thread and the waiter; cv_ waits on it.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool changed_ = false;
};

Result<std::unique_ptr<Connection>> connect(const char* name) {
  return Connection::open(name);
}

}  // namespace

// The size of one channel's sample; a frame is this times the channel count.
std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return 1;
    case SampleFormat::S16:
      return 2;
    case SampleFormat::S24:
      return 3;
    case SampleFormat::S32:
    case SampleFormat::F32:
    case SampleFormat::Other:
      return 4;
  }
  return 4;
}

Result<std::vector<OutputDevice>> list_output_devices() {
  auto conn = connect("brisko-ravo query");
  if (!conn) return fail(conn.error());
  // Declared after `conn`, so it is released before the connection is destroyed, as the Connection
  // destructor requires. The queries below depend on the same order.
  Connection::Lock lock(**conn);
  // A failed lookup of the defaults does not fail the list; no device is then marked as the
  // default.
  auto defaults = (*conn)->defaults();
  auto sinks = (*conn)->sinks();
  if (!sinks) return fail((*conn)->error());
  for (auto& s : *sinks)
    s.is_default = defaults && !defaults->sink.empty() && s.id == defaults->sink;
  return *sinks;
}

Result<std::vector<InputDevice>> list_input_devices() {
  auto conn = connect("brisko-ravo query");
  if (!conn) return fail(conn.error());
  Connection::Lock lock(**conn);
  auto defaults = (*conn)->defaults();
  auto sources = (*conn)->sources();
  if (!sources) return fail((*conn)->error());
  std::vector<InputDevice> out;
  for (auto& s : *sources) {
    if (s.is_monitor) continue;
    s.device.is_default = defaults && s.device.id == defaults->source;
    out.push_back(s.device);
  }
  return out;
}

Result<std::optional<std::string>> default_output_id() {
  auto conn = connect("brisko-ravo query");
  if (!conn) return fail(conn.error());
  Connection::Lock lock(**conn);
  auto defaults = (*conn)->defaults();
  if (!defaults) return fail((*conn)->error());
  if (defaults->sink.empty()) return std::optional<std::string>();
  // A default naming a sink that no longer exists counts as none.
  auto sinks = (*conn)->sinks();
  if (!sinks) return fail((*conn)->error());
  for (const auto& s : *sinks) {
    if (s.id == defaults->sink) return std::optional<std::string>(s.id);
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> default_input_id() {
  auto conn = connect("brisko-ravo query");
  if (!conn) return fail(conn.error());
  Connection::Lock lock(**conn);
  auto defaults = (*conn)->defaults();
  // An error here, unlike in list_input_devices, because returning none would claim that there is
  // no default input.
  if (!defaults) return fail((*conn)->error());
  auto sources = (*conn)->sources();
  if (!sources) return fail((*conn)->error());
  for (const auto& s : *sources) {
    if (s.device.id == defaults->source && !s.is_monitor)
      return std::optional<std::string>(s.device.id);
  }
  return std::optional<std::string>();
}

Result<std::uint32_t> default_output_rate() {
  auto devices = list_output_devices();
  if (!devices) return fail(devices.error());
  for (const auto& d : *devices) {
    if (d.is_default) return d.spec.rate;
  }
  // Also reached when the defaults could not be read or name a sink that is not in the list, since
  // no device is flagged then either.
  return fail("no default output device");
}

Result<std::vector<PlayingStream>> list_playing_streams() {
  auto conn = connect("brisko-ravo query");
  if (!conn) return fail(conn.error());
  Connection::Lock lock(**conn);
  auto inputs = (*conn)->sink_inputs();
  if (!inputs) return fail((*conn)->error());
  return *inputs;
}

DeviceResult<std::unique_ptr<CaptureStream>> open_input(const std::string& id,
                                                        const SampleSpec& spec) {
  auto conn = connect("brisko-ravo microphone");
  if (!conn) return open_failed(conn.error());
  {
    // The lock has to end with this block: PulseCaptureStream::open takes the connection over,
    // locks it itself and destroys it if opening fails.
    Connection::Lock lock(**conn);
    auto sources = (*conn)->sources();
    if (!sources) return open_failed((*conn)->error());
    // Turns an unknown id into DeviceGone before a stream is created. The list holds monitors as
    // well, so the id of a monitor source passes too.
    const bool present = std::any_of(sources->begin(), sources->end(),
                                     [&](const auto& s) { return s.device.id == id; });
    if (!present) return open_failed(device_gone());
  }
  return PulseCaptureStream::open(std::move(*conn), id, spec, std::nullopt);
}

DeviceResult<std::unique_ptr<CaptureStream>> open_output_monitor(
    const std::optional<std::string>& id, const std::optional<SampleSpec>& spec) {
  auto conn = connect("brisko-ravo loopback");
  if (!conn) return open_failed(conn.error());
  std::string monitor;
  SampleSpec chosen;
  {
    Connection::Lock lock(**conn);
    std::string wanted;
    if (id) {
      wanted = *id;
    } else {
      auto defaults = (*conn)->defaults();
      if (!defaults) return open_failed((*conn)->error());
      wanted = defaults->sink;
    }
    auto sinks = (*conn)->sinks();
    if (!sinks) return open_failed((*conn)->error());
    for (std::size_t i = 0; i < sinks->size(); ++i) {
      if ((*sinks)[i].id == wanted) {
        // The index matches because last_monitors() comes from the sinks() call just above;
        // another sinks() call in between could break the pairing. Without a requested format, a
        // 44100 Hz sink with 6 channels is captured at that rate and channel count in float.
        monitor = (*conn)->last_monitors()[i];
        chosen = (*sinks)[i].spec;
        chosen.format = SampleFormat::F32;
      }
    }
    // Covers an id that matches no sink as well as a sink without a monitor name.
    if (monitor.empty()) return open_failed(device_gone());
  }
  return PulseCaptureStream::open(std::move(*conn), monitor, spec.value_or(chosen), std::nullopt);
}

DeviceResult<std::unique_ptr<CaptureStream>> open_playing_stream(std::uint32_t index,
                                                                 const SampleSpec& spec) {
  auto conn = connect("brisko-ravo application loopback");
  if (!conn) return open_failed(conn.error());
  std::string monitor;
  {
    Connection::Lock lock(**conn);
    auto inputs = (*conn)->sink_inputs();
    if (!inputs) return open_failed((*conn)->error());
    auto it = std::find_if(inputs->begin(), inputs->end(),
                           [&](const auto& s) { return s.index == index; });
    if (it == inputs->end()) return open_failed(device_gone());
    const std::uint32_t sink = it->output_index;
    struct Out {
      Connection* self;
      std::string monitor;
    } out{conn->get(), {}};
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
      auto* o = static_cast<Out*>(u);
      if (eol) {
        o->self->signal();
        return;
      }
      if (i->monitor_source_name) o->monitor = i->monitor_source_name;
    };
    // A sink that has gone still completes the operation, but with `eol` set and no info, so the
    // empty name has to be checked in addition to the result of wait().
    if (!(*conn)->wait(pa_context_get_sink_info_by_index((*conn)->context(), sink, cb, &out)) ||
        out.monitor.empty()) {
      return open_failed(device_gone());
    }
    monitor = out.monitor;
  }
  // The source is the monitor of the whole sink; passing `index` narrows the capture to this one
  // stream.
  return PulseCaptureStream::open(std::move(*conn), monitor, spec, index);
}

Result<std::unique_ptr<ChangeWatch>> watch_changes() {
  return PulseChangeWatch::open();
}

std::vector<ProcessEntry> process_snapshot() {
  return processes::snapshot();
}

// The result follows the order of `ids`; an id without a running process is left out, so the two
// lists may differ in length.
std::vector<ProcessEntry> processes_of(const std::vector<std::uint32_t>& ids) {
  std::vector<ProcessEntry> out;
  for (const std::uint32_t id : ids) {
    if (auto p = processes::entry(id)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::uint32_t> process_tree(std::uint32_t pid, bool with_descendants) {
  return processes::tree(pid, with_descendants);
}

std::uint32_t own_process_id() {
  return static_cast<std::uint32_t>(getpid());
}

}  // namespace brisko::platform::audio_devices

// libpulse narrows the process's umask around making its runtime folder and its cookie's
// folder: umask(077), mkdir, umask(old), on every connection. The umask is the process's, so
// meanwhile every other thread's new files (recordings, screenshots, exports) come out
// owner-only, and two connections opened at once on two threads leave it at 077 for good (the
// second saves the first one's 077 and puts it back last). libpulse creates those folders with
// mode 0700 and its cookie with 0600 anyway, so its calls are answered with the mask as it is
// and change nothing; every other caller gets the real umask.
namespace {

// Finds the shared object that contains the address and compares the start of its file name
// without the folder, so companions such as libpulsecommon match too. This needs libpulse to be
// loaded as a shared library.
bool called_from_libpulse(const void* return_address) {
  Dl_info info{};
  if (::dladdr(return_address, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::string_view(slash != nullptr ? slash + 1 : info.dli_fname).starts_with("libpulse");
}

// umask() can report the mask only by replacing it, which other threads would notice, so the value
// is read from the kernel's status text instead.
mode_t umask_as_it_is() {
  const auto status = brisko::read_regular_file("/proc/self/status", std::size_t{64} << 10);
  if (status) {
    // The leading newline ties the match to the start of a line. The searched text is 7 characters
    // long, so parsing starts right after the colon, skips the white space and reads octal: "0022"
    // gives 022.
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  // The common default, returned when the status text cannot be read or has no such line.
  return 022;
}

}  // namespace

// Defined in the program, so it takes the place of the C library's function for calls from shared
// libraries too. The return address must be taken here: inside a helper it would point into this
// program instead of at the caller.
extern "C" mode_t umask(mode_t mask) noexcept {
  if (called_from_libpulse(__builtin_return_address(0))) return umask_as_it_is();
  // Goes straight to the kernel, because calling umask() by name would end up in this function
  // again.
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}
