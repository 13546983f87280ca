// Private: the per-target capturers of each backend, chosen by build_capturer (backend.cpp).
#pragma once

#include <memory>

#include "foundation/result.h"
#include "platform/screen_capture/capture.h"

namespace brisko::platform::screen_capture {

Result<std::unique_ptr<Capturer>> build_x11_capturer(const CaptureOptions& options);
Result<std::unique_ptr<Capturer>> build_portal_capturer(const CaptureOptions& options);

}  // namespace brisko::platform::screen_capture
