// untrunc REFERENCE DAMAGED: repairs an MP4 recording whose index was never written, with the
// stream parameters of a good recording of the same settings. Writes <damaged stem>_fixed.mp4
// beside the damaged file (<damaged stem>_fixed_2.mp4, _3, … when that name is taken), prints
// the name written on its last line ("output: PATH") and exits with 0; any failure exits with 1 and
// says why on standard error. Neither input file is changed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "src/media_tools/mp4_repair/untrunc_core.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: untrunc REFERENCE.mp4 DAMAGED.mp4\n");
    return 2;
  }
  // The AAC decoder is asked about many prefixes that are no whole frame; its complaints are
  // the search itself, not errors.
  av_log_set_level(AV_LOG_QUIET);
  namespace fs = std::filesystem;
  const fs::path damaged = argv[2];
  const fs::path output = damaged.parent_path() / (damaged.stem().string() + "_fixed.mp4");
  auto report = brisko::media_tools::mp4_repair::repair(argv[1], argv[2], output.string());
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().c_str());
    return 1;
  }
  std::printf(
      "video samples: %llu\naudio samples: %llu\nbytes recovered: %llu\nbytes skipped: "
      "%llu\noutput: %s\n",
      static_cast<unsigned long long>(report->video_samples),
      static_cast<unsigned long long>(report->audio_samples),
      static_cast<unsigned long long>(report->bytes_recovered),
      static_cast<unsigned long long>(report->bytes_skipped), report->output.c_str());
  return 0;
}
