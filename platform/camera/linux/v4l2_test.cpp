// The V4L2 backend against a driver of the test's own, behind the same system-call seam: the
// ioctls, mmap and poll answer as a UVC camera's driver does.
#include "platform/camera/linux/v4l2.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace cam = brisko::platform::camera;
namespace v4l2 = brisko::platform::camera::v4l2;

namespace {

// One entry of the driver's format list. Sizes and rates combine freely, so two sizes and two
// rates make four choices.
struct FakeFormat {
  uint32_t fourcc;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<uint32_t> rates;  // the same for every size
};

// A small state machine behind the system-call seam. S_FMT fills fmt_, REQBUFS creates storage_,
// QUERYBUF gives offsets that mmap turns back into buffer indexes, and QBUF and DQBUF pass those
// indexes through queued_. Tests set the public switches before or between calls, and read
// open_fds, streaming and maps to see what was released.
class FakeDriver final : public v4l2::V4l2Io {
 public:
  // Makes REQBUFS fail with EBUSY, while opening the node and setting a format still succeed.
  bool busy = false;
  // From here on poll reports an error and a hang-up, and QBUF and DQBUF fail with ENODEV. It can
  // be flipped in mid-stream.
  bool unplugged = false;
  bool forces_size = false;  // answers S_FMT with its own size
  // Rows of uncompressed frames become longer than their pixels: a YUYV row of 640 pixels takes
  // 640 * 2 + 64 = 1344 bytes.
  uint32_t padding = 64;     // bytes at the end of each row
  // The order counts: the expected list of choices in the tests follows it, format by format, then
  // size, then rate.
  std::vector<FakeFormat> formats = {
      {V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, {30, 15}},
      {V4L2_PIX_FMT_H264, {{1920, 1080}}, {30}},  // not one the layer decodes
      {V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {60}},
  };
  std::set<int> open_fds;
  bool streaming = false;
  // Mappings alive now: up in mmap, down in munmap, so it has to be back at 0 once a device is
  // destroyed.
  int maps = 0;

  std::vector<std::string> nodes() override {
    return {"/dev/video0", "/dev/video1", "/dev/video2"};
  }
  int open(const std::string& path) override {
    if (path == "/dev/video2") return errno = EACCES, -1;
    // The descriptor itself tells the nodes apart: 3 for a first open of video0, 104 if video1 is
    // opened next. ioctl takes 100 and above for the metadata node.
    const int fd = path == "/dev/video0" ? next_fd_++ : 100 + next_fd_++;
    open_fds.insert(fd);
    return fd;
  }
  int close(int fd) override {
    open_fds.erase(fd);
    return 0;
  }
  void* mmap(std::size_t length, int, off_t offset) override {
    // Reverses the offset made in QUERYBUF: 8 MiB / 4 MiB is buffer 2.
    const std::size_t i = static_cast<std::size_t>(offset) / kBufferSize;
    if (i >= storage_.size() || length > kBufferSize) return errno = EINVAL, MAP_FAILED;
    ++maps;
    // The mapping is the vector's own memory, valid until REQBUFS clears or replaces storage_.
    // That is why munmap has nothing to free and only counts.
    return storage_[i].data();
  }
  int munmap(void*, std::size_t) override {
    --maps;
    return 0;
  }
  int poll(int, int, short* revents) override {
    if (unplugged) return *revents = POLLERR | POLLHUP, 1;
    // With nothing to deliver this reports a timeout at once; the tests never really wait.
    if (!streaming || queued_.empty()) return *revents = 0, 0;
    return *revents = POLLIN, 1;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    const bool metadata_node = fd >= 100;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
        std::strcpy(reinterpret_cast<char*>(cap->card),
                    metadata_node ? "Fake Cam meta" : "Fake Cam");
        std::strcpy(reinterpret_cast<char*>(cap->bus_info), "usb-0000:00:14.0-1");
        // capabilities describes the whole device and so is the same for both nodes; only
        // device_caps says what this node does. Code that read capabilities alone would take the
        // metadata node for a camera.
        cap->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE |
                            V4L2_CAP_STREAMING;
        cap->device_caps = metadata_node ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                         : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last index is how V4L2 ends an enumeration; the size and interval
        // requests below end the same way.
        if (d->index >= formats.size()) return errno = EINVAL, -1;
        d->pixelformat = formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* f = find(s->pixel_format);
        if (f == nullptr || s->index >= f->sizes.size()) return errno = EINVAL, -1;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {f->sizes[s->index].first, f->sizes[s->index].second};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        const FakeFormat* f = find(iv->pixel_format);
        if (f == nullptr || iv->index >= f->rates.size()) return errno = EINVAL, -1;
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // V4L2 states seconds per frame, not frames per second: 1/30 stands for 30 fps.
        iv->discrete = {1, f->rates[iv->index]};
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // The format is fixed while streaming, so a caller has to set it before STREAMON.
        if (streaming) return errno = EBUSY, -1;
        // The call still succeeds with another size, as V4L2 allows, so the caller learns of the
        // change only by reading the structure back.
        if (forces_size) f->fmt.pix.width = 640, f->fmt.pix.height = 480;
        fmt_ = f->fmt.pix;
        const uint32_t bpp = fmt_.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 0;
        // Both the caller's structure and fmt_ get the results, since QUERYBUF and DQBUF use fmt_
        // later. For 640x480 YUYV that is 1344 bytes per row and 1344 * 480 = 645120 in all. Other
        // formats get no row length and one byte per pixel as their size.
        f->fmt.pix.bytesperline = fmt_.bytesperline = bpp != 0 ? fmt_.width * bpp + padding : 0;
        f->fmt.pix.sizeimage = fmt_.sizeimage =
            bpp != 0 ? fmt_.bytesperline * fmt_.height : fmt_.width * fmt_.height;
        return 0;
      }
      case VIDIOC_S_PARM:
      case VIDIOC_G_PARM:
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (busy) return errno = EBUSY, -1;
        if (r->count == 0) {
          storage_.clear();
          return 0;
        }
        // Four buffers are granted whatever number was asked for, so the caller must go by the
        // count written back.
        r->count = 4;
        storage_.assign(4, std::vector<uint8_t>(kBufferSize));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= storage_.size()) return errno = EINVAL, -1;
        b->length = fmt_.sizeimage;
        // Buffers lie kBufferSize apart in the made-up offset space, so index 3 gets 12 MiB. mmap
        // divides by the same constant; the two must change together.
        b->m.offset = b->index * kBufferSize;
        return 0;
      }
      case VIDIOC_QBUF:
        if (unplugged) return errno = ENODEV, -1;
        queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        if (unplugged) return errno = ENODEV, -1;
        // An empty queue answers at once with EAGAIN, as a non-blocking descriptor does.
        if (queued_.empty()) return errno = EAGAIN, -1;
        auto* b = static_cast<v4l2_buffer*>(arg);
        // The buffer queued first is filled first. It leaves the queue here, so a caller that
        // never queued it again would run dry after four frames.
        b->index = queued_.front();
        queued_.pop_front();
        // Each row: its number in every byte, then the driver's padding as 0xEE.
        auto& buf = storage_[b->index];
        for (uint32_t y = 0; y < fmt_.height; ++y) {
          std::memset(buf.data() + y * fmt_.bytesperline, static_cast<int>(y & 0xff),
                      fmt_.width * 2);
          std::memset(buf.data() + y * fmt_.bytesperline + fmt_.width * 2, 0xEE, padding);
        }
        b->bytesused = fmt_.sizeimage;
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        return 0;
      default:
        return errno = ENOTTY, -1;
    }
  }

 private:
  // The size of each buffer and the spacing of the offsets. It must stay above the largest
  // sizeimage in use; 1280x720 YUYV with padding needs 2624 * 720 = 1889280 bytes.
  static constexpr std::size_t kBufferSize = 4 << 20;
  const FakeFormat* find(uint32_t fourcc) const {
    for (const auto& f : formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }
  // Shared by all nodes and never reused, so a descriptor left open stays visible in open_fds.
  int next_fd_ = 3;
  v4l2_pix_format fmt_{};
  std::vector<std::vector<uint8_t>> storage_;
  // Indexes of the buffers the driver holds, the next one to fill at the front.
  std::deque<uint32_t> queued_;
};

const std::vector<cam::FrameFormat> kDecodable = {cam::FrameFormat::Mjpeg, cam::FrameFormat::Yuyv,
                                                  cam::FrameFormat::Nv12, cam::FrameFormat::Rgb,
                                                  cam::FrameFormat::Bgr};

// The same values the driver reports for its first node, so a device can be opened without
// enumerating first.
cam::CameraInfo fake_camera() {
  return {"Fake Cam", "uvcvideo", "usb-0000:00:14.0-1", "/dev/video0"};
}

}  // namespace

// Each of the three nodes takes another path: the first passes, the second opens but its
// device_caps lack video capture, the third fails to open with EACCES.
TEST(V4l2, ListsOnlyVideoCaptureNodesItCanOpen) {
  FakeDriver driver;
  auto list = v4l2::enumerate(driver);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << "the metadata node and the unreadable node are left out";
  EXPECT_EQ((*list)[0].name, "Fake Cam");
  EXPECT_EQ((*list)[0].description, "uvcvideo");
  EXPECT_EQ((*list)[0].misc, "usb-0000:00:14.0-1");
  EXPECT_EQ((*list)[0].index, "/dev/video0");
  EXPECT_TRUE(driver.open_fds.empty()) << "every node looked at is closed again";
}

TEST(V4l2, FormatsAreEverySizeAndRateOfTheDecodableFormats) {
  auto driver = std::make_shared<FakeDriver>();
  auto device =
      v4l2::open(driver, fake_camera(), {cam::Request::Kind::HighestFrameRate, {}, kDecodable});
  ASSERT_TRUE(device) << device.error();
  auto formats = (*device)->compatible_formats();
  ASSERT_TRUE(formats) << formats.error();
  // Two YUYV sizes at two rates and one MJPEG choice make five; the H264 entry has no frame format
  // and drops out.
  const std::vector<cam::FormatChoice> expected = {{640, 480, cam::FrameFormat::Yuyv, 30},
                                                   {640, 480, cam::FrameFormat::Yuyv, 15},
                                                   {1280, 720, cam::FrameFormat::Yuyv, 30},
                                                   {1280, 720, cam::FrameFormat::Yuyv, 15},
                                                   {1280, 720, cam::FrameFormat::Mjpeg, 60}};
  EXPECT_EQ(*formats, expected);
  EXPECT_EQ((*device)->format(), expected.back()) << "the temporary camera takes the fastest";

  // The first device is still alive here; the driver simply hands out another descriptor. With
  // MJPEG not accepted, 2 * 2 choices remain.
  auto yuyv_only = v4l2::open(driver, fake_camera(),
                              {cam::Request::Kind::HighestFrameRate, {}, {cam::FrameFormat::Yuyv}});
  ASSERT_TRUE(yuyv_only);
  EXPECT_EQ((*yuyv_only)->compatible_formats()->size(), 4u);
}

TEST(V4l2, StreamsFramesWithoutTheDriversRowPaddingAndReleasesEverything) {
  auto driver = std::make_shared<FakeDriver>();
  {
    auto device =
        v4l2::open(driver, fake_camera(),
                   {cam::Request::Kind::Exact, {640, 480, cam::FrameFormat::Yuyv, 30}, kDecodable});
    ASSERT_TRUE(device) << device.error();
    ASSERT_TRUE((*device)->open_stream());
    EXPECT_TRUE(driver->streaming);
    EXPECT_EQ(driver->maps, 4);
    for (int i = 0; i < 6; ++i) {  // more than the four buffers: each goes back to the driver
      auto frame = (*device)->grab(std::chrono::milliseconds(100));
      ASSERT_TRUE(frame) << frame.error().text;
      EXPECT_EQ(frame->width, 640u);
      EXPECT_EQ(frame->height, 480u);
      EXPECT_EQ(frame->format, cam::FrameFormat::Yuyv);
      // 614400 bytes, against the 645120 the driver delivers with padding.
      ASSERT_EQ(frame->bytes.size(), 640u * 480 * 2);
      // Row 1 is the first that would show a wrong stride, because byte 1280 of the padded buffer
      // is 0xEE. Row 255 has the highest fill value, and the last row, 479, wraps to 223.
      for (uint32_t y : {0u, 1u, 255u, 479u}) {
        EXPECT_EQ(frame->bytes[y * 1280], y & 0xff);
        EXPECT_EQ(frame->bytes[y * 1280 + 1279], y & 0xff) << "row " << y << " has no padding";
      }
    }
  }
  EXPECT_FALSE(driver->streaming);
  EXPECT_EQ(driver->maps, 0);
  EXPECT_TRUE(driver->open_fds.empty());
}

TEST(V4l2, ADeviceInUseOrGoneOrDifferentIsReported) {
  {
    auto driver = std::make_shared<FakeDriver>();
    driver->busy = true;
    auto device =
        v4l2::open(driver, fake_camera(),
                   {cam::Request::Kind::Exact, {640, 480, cam::FrameFormat::Yuyv, 30}, kDecodable});
    // Opening succeeds because the busy driver refuses only the buffer request, so the error first
    // shows in open_stream.
    ASSERT_TRUE(device);
    auto r = (*device)->open_stream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Device or resource busy");
  }
  {
    auto driver = std::make_shared<FakeDriver>();
    auto device =
        v4l2::open(driver, fake_camera(),
                   {cam::Request::Kind::Exact, {640, 480, cam::FrameFormat::Yuyv, 30}, kDecodable});
    ASSERT_TRUE(device);
    ASSERT_TRUE((*device)->open_stream());
    ASSERT_TRUE((*device)->grab(std::chrono::milliseconds(100)));
    // Set after one good frame, so the loss happens in a running stream and must come back as
    // Lost, not as a timeout.
    driver->unplugged = true;
    auto lost = (*device)->grab(std::chrono::milliseconds(100));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, cam::GrabError::Kind::Lost);
  }
  {
    auto driver = std::make_shared<FakeDriver>();
    driver->forces_size = true;
    auto device = v4l2::open(
        driver, fake_camera(),
        {cam::Request::Kind::Exact, {1280, 720, cam::FrameFormat::Yuyv, 30}, kDecodable});
    ASSERT_FALSE(device);
    EXPECT_NE(device.error().find("the device offers 640x480 instead of 1280x720"),
              std::string::npos)
        << device.error();
    EXPECT_TRUE(driver->open_fds.empty());
  }
  {
    auto driver = std::make_shared<FakeDriver>();
    // This node refuses to open, so the request can stay empty; the error joins the path and the
    // text of errno.
    auto device = v4l2::open(driver, {"x", "", "", "/dev/video2"}, {});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "/dev/video2: Permission denied");
  }
}

TEST(V4l2, FourccsMapBothWays) {
  // Gray is mapped too, although kDecodable leaves it out. The round trip starts from frame
  // formats because two fourccs share Mjpeg.
  for (auto f : {cam::FrameFormat::Mjpeg, cam::FrameFormat::Yuyv, cam::FrameFormat::Nv12,
                 cam::FrameFormat::Gray, cam::FrameFormat::Rgb, cam::FrameFormat::Bgr}) {
    EXPECT_EQ(v4l2::format_of(v4l2::fourcc_of(f)), f);
  }
  EXPECT_EQ(v4l2::format_of(V4L2_PIX_FMT_JPEG), cam::FrameFormat::Mjpeg);
  EXPECT_EQ(v4l2::format_of(V4L2_PIX_FMT_H264), std::nullopt);
}

// On this machine: whatever /dev/video* holds is listed without failing (often nothing).
TEST(V4l2, TheSystemsNodesCanBeListed) {
  auto list = v4l2::enumerate(*v4l2::system_io());
  ASSERT_TRUE(list);
  for (const auto& c : *list) EXPECT_TRUE(c.index.starts_with("/dev/video")) << c.index;
}
