/*
 * Lists and opens Linux cameras through the V4L2 kernel interface and puts the test-pattern
 * cameras beside them. Device calls go through a `V4l2Io` object, so the logic does not depend on
 * the real system calls. Opening a node checks its capabilities, then either sets the exact format
 * or just records the fastest one. After that `open_stream` maps and queues the driver's buffers,
 * and each grab takes one out, copies the picture and hands the buffer back. The index of a
 * camera, a node path or "generator:N", decides which kind of device is opened.
 */
#include "platform/camera/linux/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/camera/generator.h"

namespace brisko::platform::camera {
namespace v4l2 {
namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

// The calls keep the system's convention: failure is a negative result (MAP_FAILED for mmap) with
// the reason in errno.
class SystemIo final : public V4l2Io {
 public:
  // Sorted by number, not by text, so video2 comes before video10. If /dev cannot be opened the
  // list is empty.
  std::vector<std::string> nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("video")) continue;
      char* end = nullptr;
      const long n = std::strtol(name.c_str() + 5, &end, 10);
      // Skips names with no digits after "video" or with anything behind the digits.
      if (end == name.c_str() + 5 || *end != '\0') continue;
      found.emplace_back(n, entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, path] : found) out.push_back(std::move(path));
    return out;
  }
  // O_NONBLOCK makes dequeuing without a ready frame fail with EAGAIN instead of blocking, which
  // grab relies on. O_CLOEXEC keeps the descriptor out of programs this process starts.
  int open(const std::string& path) override {
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  int close(int fd) override { return ::close(fd); }
  // Repeats a call that a signal interrupted, so callers need not handle EINTR here. `poll` is not
  // repeated; grab reports its interruption as a timeout.
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
  }
  void* mmap(std::size_t length, int fd, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  // Only POLLIN is asked for; the kernel reports POLLERR, POLLHUP and POLLNVAL unasked.
  int poll(int fd, int timeout_ms, short* revents) override {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    *revents = p.revents;
    return r;
  }
};

// An open device node, closed with its owner.
class Fd {
 public:
  // Takes over the descriptor and shares the io object, which therefore lives at least until the
  // close.
  Fd(std::shared_ptr<V4l2Io> io, int fd) : io_(std::move(io)), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) io_->close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  V4l2Io& io() const { return *io_; }

 private:
  std::shared_ptr<V4l2Io> io_;
  int fd_;
};

// The kernel's text fields have a fixed size; this stops at the first zero byte or at the end of
// the field.
std::string text_of(const __u8* bytes, std::size_t size) {
  const auto* c = reinterpret_cast<const char*>(bytes);
  return std::string(c, strnlen(c, size));
}

// `device_caps` describes this node, `capabilities` the whole physical device. A camera may also
// have nodes that carry no video, and these would pass if the device-wide flags were used.
bool is_capture_device(const v4l2_capability& cap) {
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

// The interval is seconds per frame, so the rate is its inverse: 1/30 gives 30, and 1001/30000
// (29.97) rounds to 30. Zero stands for an unknown rate.
uint32_t rate_of(const v4l2_fract& interval) {
  if (interval.numerator == 0 || interval.denominator == 0) return 0;
  return static_cast<uint32_t>(
      std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

// Asks for one index after another until the driver refuses. The result keeps the driver's order,
// without zeros or repeats, and is empty if the driver lists only unusable intervals.
std::vector<uint32_t> rates(V4l2Io& io, int fd, uint32_t fourcc, uint32_t w, uint32_t h) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = fourcc;
    iv.width = w;
    iv.height = h;
    if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.push_back(rate_of(iv.discrete));
    } else {
      // Stepwise or continuous: the shortest interval is the highest rate.
      out.push_back(rate_of(iv.stepwise.min));
      break;
    }
  }
  if (out.empty()) {
    // A driver that does not list intervals: the rate it runs at now.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    uint32_t now = 0;
    if (io.ioctl(fd, VIDIOC_G_PARM, &parm) == 0) now = rate_of(parm.parm.capture.timeperframe);
    // A rate of 0 would be dropped below and the size lost with it, so 30 takes its place.
    out.push_back(now != 0 ? now : 30);
  }
  // Rounding can make different intervals equal: 1/30 and 1001/30000 both become 30.
  std::vector<uint32_t> unique;
  for (uint32_t r : out) {
    if (r != 0 && std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  }
  return unique;
}

// Gives one entry for each combination of pixel format, size and rate. An empty `acceptable`
// admits every format that `format_of` knows.
Result<std::vector<FormatChoice>> list_formats(V4l2Io& io, int fd,
                                               const std::vector<FrameFormat>& acceptable) {
  std::vector<FormatChoice> out;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) {
      // EINVAL is how V4L2 marks the end of the list; any other error is a real failure.
      if (errno == EINVAL) break;
      return fail("VIDIOC_ENUM_FMT: " + errno_text(errno));
    }
    const auto format = format_of(desc.pixelformat);
    if (!format) continue;
    if (!acceptable.empty() &&
        std::find(acceptable.begin(), acceptable.end(), *format) == acceptable.end()) {
      continue;
    }
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t s = 0;; ++s) {
      v4l2_frmsizeenum size{};
      size.index = s;
      size.pixel_format = desc.pixelformat;
      // Any error ends the sizes, so a format whose sizes the driver does not list adds no
      // entries.
      if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(size.discrete.width, size.discrete.height);
      } else {
        // Stepwise or continuous: its largest and its smallest size.
        sizes.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
        // Avoids listing the same size twice when the range has only one.
        if (size.stepwise.min_width != size.stepwise.max_width ||
            size.stepwise.min_height != size.stepwise.max_height) {
          sizes.emplace_back(size.stepwise.min_width, size.stepwise.min_height);
        }
        break;
      }
    }
    for (auto [w, h] : sizes) {
      if (w == 0 || h == 0) continue;
      for (uint32_t rate : rates(io, fd, desc.pixelformat, w, h)) {
        out.push_back({w, h, *format, rate});
      }
    }
  }
  return out;
}

// Owns the open node and the mapped buffers. `fd_` is destroyed after the destructor's body has
// run, so the node is still open during the clean-up there.
class V4l2Device final : public Device {
 public:
  V4l2Device(std::unique_ptr<Fd> fd, std::vector<FrameFormat> acceptable)
      : fd_(std::move(fd)), acceptable_(std::move(acceptable)) {}

  // The order matters: stop the stream so the driver no longer fills the buffers, unmap them, then
  // release them with a count of 0, which a driver may refuse while they are mapped.
  ~V4l2Device() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      io().ioctl(fd_->get(), VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers_) io().munmap(b.start, b.length);
    // Buffers may be present without a running stream, when `open_stream` failed half-way; they
    // are released here too.
    if (!buffers_.empty()) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      req.count = 0;
      io().ioctl(fd_->get(), VIDIOC_REQBUFS, &req);
    }
  }

  Result<std::vector<FormatChoice>> compatible_formats() override {
    return list_formats(io(), fd_->get(), acceptable_);
  }
  FormatChoice format() const override { return format_; }

  // Sets the device to `choice`; the driver must take it as asked.
  Status apply(const FormatChoice& choice) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = choice.width;
    fmt.fmt.pix.height = choice.height;
    fmt.fmt.pix.pixelformat = fourcc_of(choice.format);
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (io().ioctl(fd_->get(), VIDIOC_S_FMT, &fmt) != 0) return fail(errno_text(errno));
    // VIDIOC_S_FMT may succeed with other values than asked and writes back what it chose. If
    // 1920x1080 comes back as 1280x720, this refuses it.
    if (fmt.fmt.pix.width != choice.width || fmt.fmt.pix.height != choice.height ||
        format_of(fmt.fmt.pix.pixelformat) != choice.format) {
      return fail("the device offers " + std::to_string(fmt.fmt.pix.width) + "x" +
                  std::to_string(fmt.fmt.pix.height) + " instead of " +
                  std::to_string(choice.width) + "x" + std::to_string(choice.height) + " " +
                  std::string(format_name(choice.format)));
    }
    // The driver may pad its rows; `copy_out` needs its line length to find them.
    bytes_per_line_ = fmt.fmt.pix.bytesperline;
    size_image_ = fmt.fmt.pix.sizeimage;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // An interval in seconds per frame: 1/30 for 30, and 1/1 when the rate is 0.
    parm.parm.capture.timeperframe = {1, std::max<uint32_t>(1, choice.frame_rate)};
    // A driver without rate control keeps its own rate; the size and format are what matter.
    (void)io().ioctl(fd_->get(), VIDIOC_S_PARM, &parm);
    // Set only once the driver has taken the format. The rate in it is the one asked for, which
    // the driver may not follow.
    format_ = choice;
    return {};
  }

  // Records the choice without telling the driver, so the line length and image size stay as they
  // were.
  void set_format(const FormatChoice& choice) { format_ = choice; }

  // Does nothing if already streaming. The steps must run in this order: request buffers, map and
  // queue each one, start the stream. After a failure, the buffers mapped so far stay until the
  // destructor.
  Status open_stream() override {
    if (streaming_) return {};
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (io().ioctl(fd_->get(), VIDIOC_REQBUFS, &req) != 0) return fail(errno_text(errno));
    // The driver may change the count. With a single buffer it would have none to fill while grab
    // copies from it.
    if (req.count < 2) return fail("the device gives too few buffers");
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (io().ioctl(fd_->get(), VIDIOC_QUERYBUF, &buf) != 0) return fail(errno_text(errno));
      // The offset comes from VIDIOC_QUERYBUF and only tells mmap which buffer is meant.
      void* start = io().mmap(buf.length, fd_->get(), buf.m.offset);
      if (start == MAP_FAILED) return fail(errno_text(errno));
      // Recorded before queuing, so the destructor unmaps it even if the next call fails.
      buffers_.push_back({start, buf.length});
      if (io().ioctl(fd_->get(), VIDIOC_QBUF, &buf) != 0) return fail(errno_text(errno));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io().ioctl(fd_->get(), VIDIOC_STREAMON, &type) != 0) return fail(errno_text(errno));
    streaming_ = true;
    return {};
  }

  // Waits for a filled buffer, copies it and returns it to the driver, so the frame owns its
  // bytes. TimedOut means no frame yet, Lost that the device is gone, and Failed covers the rest.
  std::expected<RawFrame, GrabError> grab(std::chrono::milliseconds timeout) override {
    using K = GrabError::Kind;
    if (!streaming_) return std::unexpected(GrabError{K::Failed, "stream is not open"});
    short revents = 0;
    const int r = io().poll(fd_->get(), static_cast<int>(timeout.count()), &revents);
    if (r < 0) {
      if (errno == EINTR) return std::unexpected(GrabError{K::TimedOut, "interrupted"});
      return std::unexpected(GrabError{K::Failed, "poll: " + errno_text(errno)});
    }
    if (r == 0) return std::unexpected(GrabError{K::TimedOut, "timed out waiting for a frame"});
    if ((revents & POLLNVAL) != 0) return std::unexpected(GrabError{K::Lost, "device closed"});
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    // Tried even when poll reported an error, because its errno tells what went wrong.
    if (io().ioctl(fd_->get(), VIDIOC_DQBUF, &buf) != 0) {
      const int e = errno;
      if (e == EAGAIN) return std::unexpected(GrabError{K::TimedOut, "no frame ready"});
      if (e == ENODEV || e == ENXIO || (revents & (POLLERR | POLLHUP)) != 0) {
        return std::unexpected(GrabError{K::Lost, errno_text(e)});
      }
      return std::unexpected(GrabError{K::Failed, "VIDIOC_DQBUF: " + errno_text(e)});
    }
    std::expected<RawFrame, GrabError> out = copy_out(buf);
    // Done before looking at `out`, so damaged and short frames give their buffer back too;
    // otherwise each would leave the driver one buffer fewer. If this fails, its error replaces
    // the copied frame.
    if (io().ioctl(fd_->get(), VIDIOC_QBUF, &buf) != 0) {
      const int e = errno;
      if (e == ENODEV || e == ENXIO) return std::unexpected(GrabError{K::Lost, errno_text(e)});
      return std::unexpected(GrabError{K::Failed, "VIDIOC_QBUF: " + errno_text(e)});
    }
    return out;
  }

 private:
  struct Buffer {
    void* start;
    std::size_t length;
  };

  V4l2Io& io() const { return fd_->io(); }

  std::expected<RawFrame, GrabError> copy_out(const v4l2_buffer& buf) const {
    using K = GrabError::Kind;
    if (buf.index >= buffers_.size()) {
      return std::unexpected(GrabError{K::Failed, "the device returned an unknown buffer"});
    }
    if ((buf.flags & V4L2_BUF_FLAG_ERROR) != 0) {
      return std::unexpected(GrabError{K::Failed, "the device marked the frame as damaged"});
    }
    const auto* data = static_cast<const uint8_t*>(buffers_[buf.index].start);
    // Some drivers leave `bytesused` at 0; the image size from `apply` then stands in. The cap at
    // the mapped length keeps the copy inside the mapping.
    std::size_t used = buf.bytesused != 0 ? buf.bytesused : size_image_;
    used = std::min(used, buffers_[buf.index].length);
    RawFrame f;
    f.width = format_.width;
    f.height = format_.height;
    f.format = format_.format;
    std::size_t bpp = 0;
    switch (format_.format) {
      case FrameFormat::Mjpeg:
        // Compressed data has no rows or padding, so the used bytes are taken as they are.
        f.bytes.assign(data, data + used);
        return f;
      case FrameFormat::Yuyv:
        bpp = 2;
        break;
      case FrameFormat::Gray:
      case FrameFormat::Nv12:
        bpp = 1;
        break;
      case FrameFormat::Rgb:
      case FrameFormat::Bgr:
        bpp = 3;
        break;
    }
    // Rows without the driver's padding.
    const std::size_t row = static_cast<std::size_t>(f.width) * bpp;
    // A line length of 0, or one shorter than the pixels need, is taken as unpadded rows.
    const std::size_t stride = std::max<std::size_t>(bytes_per_line_, row);
    // NV12 adds half as many rows of interleaved chroma, each as wide as a luma row: 640x480 has
    // 720 rows of 640 bytes.
    const std::size_t rows =
        format_.format == FrameFormat::Nv12 ? f.height + f.height / 2 : f.height;
    // The last row may come without its padding. For 640x480 YUYV with 1344-byte lines, 1344 * 479
    // + 1280 = 645,056 bytes are enough, not 645,120.
    if (used < stride * (rows - 1) + row) {
      return std::unexpected(
          GrabError{K::Failed, "short frame of " + std::to_string(used) + " bytes"});
    }
    f.bytes.resize(row * rows);
    for (std::size_t y = 0; y < rows; ++y)
      std::memcpy(f.bytes.data() + y * row, data + y * stride, row);
    return f;
  }

  std::unique_ptr<Fd> fd_;
  std::vector<FrameFormat> acceptable_;
  FormatChoice format_;
  uint32_t bytes_per_line_ = 0;
  uint32_t size_image_ = 0;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
};

}  // namespace

// One object for the whole process, made on first use; open devices share it.
std::shared_ptr<V4l2Io> system_io() {
  static const auto io = std::make_shared<SystemIo>();
  return io;
}

// Has to stay in step with `format_of`, because `apply` sends this code and reads the answer back
// through the other.
uint32_t fourcc_of(FrameFormat format) {
  switch (format) {
    case FrameFormat::Mjpeg:
      return V4L2_PIX_FMT_MJPEG;
    case FrameFormat::Yuyv:
      return V4L2_PIX_FMT_YUYV;
    case FrameFormat::Nv12:
      return V4L2_PIX_FMT_NV12;
    case FrameFormat::Gray:
      return V4L2_PIX_FMT_GREY;
    case FrameFormat::Rgb:
      return V4L2_PIX_FMT_RGB24;
    case FrameFormat::Bgr:
      return V4L2_PIX_FMT_BGR24;
  }
  return 0;
}

// The reverse of `fourcc_of`, except that two JPEG codes both become Mjpeg. Other codes give
// nothing, and `list_formats` skips them.
std::optional<FrameFormat> format_of(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return FrameFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV:
      return FrameFormat::Yuyv;
    case V4L2_PIX_FMT_NV12:
      return FrameFormat::Nv12;
    case V4L2_PIX_FMT_GREY:
      return FrameFormat::Gray;
    case V4L2_PIX_FMT_RGB24:
      return FrameFormat::Rgb;
    case V4L2_PIX_FMT_BGR24:
      return FrameFormat::Bgr;
    default:
      return std::nullopt;
  }
}

// Opens each node just long enough to read its capabilities. Nodes that fail to open or cannot
// capture are left out rather than reported, and the path becomes the index that `open` uses.
Result<std::vector<CameraInfo>> enumerate(V4l2Io& io) {
  std::vector<CameraInfo> out;
  for (const std::string& path : io.nodes()) {
    const int fd = io.open(path);
    if (fd < 0) continue;  // not ours to read (permissions), or gone meanwhile
    v4l2_capability cap{};
    const bool ok = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && is_capture_device(cap);
    io.close(fd);
    if (!ok) continue;
    out.push_back({text_of(cap.card, sizeof cap.card), text_of(cap.driver, sizeof cap.driver),
                   text_of(cap.bus_info, sizeof cap.bus_info), path});
  }
  return out;
}

Result<std::unique_ptr<Device>> open(std::shared_ptr<V4l2Io> io, const CameraInfo& camera,
                                     const Request& request) {
  const int raw = io->open(camera.index);
  if (raw < 0) return fail(camera.index + ": " + errno_text(errno));
  // From here on, every early return closes the node through its owner.
  auto fd = std::make_unique<Fd>(io, raw);
  v4l2_capability cap{};
  if (io->ioctl(fd->get(), VIDIOC_QUERYCAP, &cap) != 0) {
    return fail(camera.index + " is not a V4L2 device: " + errno_text(errno));
  }
  if (!is_capture_device(cap)) return fail(camera.index + " cannot capture video");
  auto device = std::make_unique<V4l2Device>(std::move(fd), request.acceptable);
  if (request.kind == Request::Kind::Exact) {
    if (auto r = device->apply(request.exact); !r) return fail(r.error());
  } else {
    // The temporary camera only reads the formats; it records the fastest as its own.
    auto formats = device->compatible_formats();
    // A failed or empty listing is not an error here: the device still opens and keeps its initial
    // format. Of equal rates the first listed wins.
    if (formats && !formats->empty()) {
      device->set_format(*std::max_element(
          formats->begin(), formats->end(),
          [](const auto& a, const auto& b) { return a.frame_rate < b.frame_rate; }));
    }
  }
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace v4l2

// Real cameras come first, then the test-pattern ones.
Result<std::vector<CameraInfo>> enumerate() {
  auto list = v4l2::enumerate(*v4l2::system_io());
  if (!list) return list;
  for (auto& c : detail::generator_cameras()) list->push_back(std::move(c));
  return list;
}

Result<std::unique_ptr<Device>> open(const CameraInfo& camera, const Request& request) {
  // Node paths start with /dev, so they cannot be mistaken for this prefix.
  if (camera.index.starts_with("generator:")) return detail::open_generator(camera, request);
  return v4l2::open(v4l2::system_io(), camera, request);
}

}  // namespace brisko::platform::camera
