// Small helpers for tests that run outside programs (ffprobe, brisko-invoke, pactl).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brisko::testing {

struct RunOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell), feeding `input` to its standard input, and captures both outputs.
RunOutput run(const std::vector<std::string>& argv, const std::string& input = {});

// ffprobe -show_streams -show_format -of json on a file; null on failure.
nlohmann::json ffprobe(const std::string& path);

}  // namespace brisko::testing
