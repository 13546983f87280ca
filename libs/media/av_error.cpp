/*
 * Turns FFmpeg error codes into text through a zeroed buffer on the stack.
 */
#include "libs/media/av_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace brisko::media {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace brisko::media
