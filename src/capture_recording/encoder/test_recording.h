// What the encoder's and the recorder's tests share about a recording: the settings they start
// from, and ffprobe's view of the file.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/capture_recording/encoder/pipeline.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::capture_recording::testing {

// The build's ffprobe on `path` with `extra` arguments: streams and format as JSON; null when
// ffprobe cannot read the file.
inline nlohmann::json probe(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{(brisko::testing::build_dir() / "ffprobe").string(),
                                "-v",
                                "error",
                                "-of",
                                "json",
                                "-show_streams",
                                "-show_format"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  auto r = brisko::testing::run(argv);
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// The first stream of `type` ("video", "audio") in a probe; null when there is none.
inline nlohmann::json stream_of(const nlohmann::json& p, const std::string& type) {
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == type) return s;
  }
  return nullptr;
}

// 30 frames a second with libx264 at ultrafast into `path`, at the captured size.
inline EncoderConfig base_config(const std::filesystem::path& path) {
  EncoderConfig c;
  c.output_path = path.string();
  c.fps = 30;
  c.preset = EncoderPreset::Ultrafast;
  c.resolution = VideoResolution::Captured;
  c.encoder_names = std::vector<std::string>{"libx264"};
  c.first_frame_timeout = std::chrono::milliseconds(3000);
  c.program_folder = brisko::testing::build_dir();
  return c;
}

}  // namespace brisko::capture_recording::testing
