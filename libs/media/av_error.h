// FFmpeg's own text for one of its error codes, as log lines and messages quote it.
#pragma once

#include <string>

namespace brisko::media {

std::string av_error_text(int code);

}  // namespace brisko::media
