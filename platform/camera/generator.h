// The test-pattern camera: a camera that draws its own moving picture (YUYV), for machines
// without a camera and for tests. It goes through the same feed, decoding and streaming code
// as a V4L2 device.
//
// It is offered when the environment asks for it:
//   BRISKO_TEST_CAMERA=1          one camera "Test Pattern Camera", YUYV 640x360, 1280x720 and
//                                 1920x1080 at 30 frames per second
//   BRISKO_TEST_CAMERA=WxH        the same camera offering only that size
//   BRISKO_TEST_CAMERA_CONTROL=D  a folder the camera watches: a file "unplugged" in it makes the
//                                 camera disappear (streams end as unplugged, enumeration no
//                                 longer lists it), a file "busy" makes opening its stream fail
//                                 as a device in use by another program
// or when a process sets cameras with set_generator_cameras.
//
// The picture: a grey ramp that moves with each frame, a white square that travels across,
// the frame number in large digits and, in the top rows of the centred square (the part the
// WebSocket service keeps), the frame number as 32 cells of 8x16 pixels, most significant bit
// first, white for 1 and black for 0. `read_frame_number` reads it back from RGBA pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera.h"

namespace brisko::platform::camera {

inline constexpr std::string_view kGeneratorName = "Test Pattern Camera";

struct GeneratorCamera {
  std::string name = std::string(kGeneratorName);
  std::vector<FormatChoice> formats;  // YUYV only
  bool unplugged = false;             // not listed; running streams end as unplugged
  bool busy = false;                  // opening the stream fails as busy
};

// Replaces the cameras set by the process (the environment's camera is kept beside them).
void set_generator_cameras(std::vector<GeneratorCamera> cameras);
// Marks a camera set by the process as unplugged or busy.
void set_generator_unplugged(const std::string& name, bool unplugged);
void set_generator_busy(const std::string& name, bool busy);

// The default formats of the test-pattern camera.
std::vector<FormatChoice> default_generator_formats();

// Called on the grabbing thread for each frame made, with its number and the moment it was
// made (for measurements).
using FrameMadeHook = std::function<void(uint32_t number, std::chrono::steady_clock::time_point)>;
void set_frame_made_hook(FrameMadeHook hook);

// The CPU time the grabbing threads of test-pattern cameras have used so far (making the
// picture, and everything else those threads do: decoding, handing frames on).
std::chrono::nanoseconds generator_threads_cpu_time();
// The part of it spent drawing the test picture (what a real camera does not cost).
std::chrono::nanoseconds generator_drawing_cpu_time();

// The frame number drawn into a picture of the test-pattern camera, read from RGBA pixels of
// the centred square (width and height of that square, as the WebSocket service sends it), or
// of the whole picture when `whole` is true.
std::optional<uint32_t> read_frame_number(const uint8_t* rgba, uint32_t width, uint32_t height,
                                          bool whole = false);

namespace detail {
std::vector<CameraInfo> generator_cameras();
Result<std::unique_ptr<Device>> open_generator(const CameraInfo& camera, const Request& request);
}  // namespace detail

}  // namespace brisko::platform::camera
