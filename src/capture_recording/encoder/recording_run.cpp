#include "src/capture_recording/encoder/recording_run.h"

#include "foundation/events.h"

namespace brisko::capture_recording {

void emit_set_up_failed(const std::string& message) {
  events::emit_to("recording-toolbar", "recording-capture-init-failed", {{"message", message}});
}

}  // namespace brisko::capture_recording
