// The microphone commands and a recording with microphone and system sound, run through
// brisko-invoke against the test sound server, each with devices of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"

namespace {

namespace ta = brisko::testing::audio;
using nlohmann::json;

// The program is run from the build directory, so brisko-invoke must be built before these tests
// run.
std::string invoke_path() {
  return (brisko::testing::build_dir() / "brisko-invoke").string();
}

// A newline at the very end adds no empty entry, so the number of entries equals the number of
// replies.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Payloads of "event NAME PAYLOAD" lines on brisko-invoke's standard error.
std::vector<double> levels(const std::string& err, const std::string& event) {
  std::vector<double> out;
  // The trailing space keeps out an event whose name merely starts with this one.
  const std::string prefix = "event " + event + " ";
  for (const auto& line : lines_of(err)) {
    // A payload that is not a JSON number makes the parse or the conversion throw, which fails the
    // calling test.
    if (line.starts_with(prefix))
      out.push_back(json::parse(line.substr(prefix.size())).get<double>());
  }
  return out;
}

// The left channel of a sound file, decoded to 48 kHz float.
std::vector<float> decoded_left(const std::string& file, const std::filesystem::path& raw) {
  // Two channels are forced even for a mono file, because left_of_stereo expects interleaved
  // pairs. An earlier raw file of the same name is overwritten.
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-i", file, "-f", "f32le", "-ac",
                                 "2", "-ar", "48000", raw.string()});
  // This cannot be an ASSERT: gtest's fatal checks need a function returning void.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
  return ta::left_of_stereo(bytes);
}

// Takes bounds in seconds at 48 kHz: 0.25 to 0.5 gives samples 12000 up to but not including
// 24000. Bounds past the end are cut to the size, so the result may be short or empty. The start
// must not be negative or lie after the end.
std::vector<float> span_of(const std::vector<float>& left, double from, double to) {
  const auto a = std::min(left.size(), static_cast<std::size_t>(from * 48000));
  const auto b = std::min(left.size(), static_cast<std::size_t>(to * 48000));
  return std::vector<float>(left.begin() + static_cast<long>(a),
                            left.begin() + static_cast<long>(b));
}

// Measures one frequency alone, so the 440 Hz microphone and the 1000 Hz system sound can be
// judged separately in the same mix.
double db_at(const std::vector<float>& x, double freq) {
  return ta::to_db(ta::amplitude_at(x, freq, 48000));
}

TEST(MicrophoneThroughInvoke, ListsPicksAndMetersTheMicrophone) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("invokemic");
  ASSERT_TRUE(mic.ok());
  ta::Player tone(ta::make_tone(dir.path(), 440, 60, -6), mic.feed());
  // Dumping the name as JSON adds the quotes and escapes that the command line below needs.
  const std::string label = json(mic.name()).dump();
  auto r = brisko::testing::run({invoke_path()},
                                "list_audio_devices {}\n"
                                "set_mic_input {\"label\": " +
                                    label +
                                    "}\n"
                                    "sleep 4\n"
                                    "set_mic_input {\"label\": null}\n"
                                    "set_mic_input {\"label\": \"No Such Mic\"}\n"
                                    "get_mic_waveforms {}\n");
  const auto replies = lines_of(r.out);
  // Six input lines give five replies, since sleep answers nothing. The count is checked first
  // because the indexes below depend on it.
  ASSERT_EQ(replies.size(), 5u) << r.out << r.err;
  const auto names = json::parse(replies[0])["ok"];
  ASSERT_TRUE(names.is_array()) << replies[0];
  EXPECT_EQ(names[0], "VirtualMic") << "the default microphone first";
  EXPECT_NE(std::find(names.begin(), names.end(), mic.name()), names.end()) << replies[0];
  // The sound server also offers the monitors of its outputs as sources; the list must not show
  // them as microphones.
  for (const auto& n : names)
    EXPECT_EQ(n.get<std::string>().find("Monitor of"), std::string::npos) << n;
  EXPECT_EQ(replies[1], R"({"ok":null})");
  EXPECT_EQ(replies[2], R"({"ok":null})");
  // A failed pick is answered as an error and does not end the run: the next command still gets
  // its reply.
  EXPECT_EQ(replies[3], R"({"error":"Device unreachable: No Such Mic"})");
  EXPECT_EQ(replies[4], R"({"ok":[]})");

  // One level per buffer, the peak of the last 0.2 s: a -6 dBFS sine reads -6 dB.
  const auto got = levels(r.err, "audio-input-level-change");
  // More than 20 levels must exist before the last 20 are cut off below.
  ASSERT_GT(got.size(), 20u) << r.err.substr(0, 2000);
  // Only the end of the run is judged, so levels from before the tone filled the window do not
  // count.
  const std::vector<double> settled(got.end() - 20, got.end());
  for (double level : settled) EXPECT_NEAR(level, -6.0, 0.5);
}

TEST(MicrophoneThroughInvoke, RecordingHasBothTonesAtTheirVolumesAndMuteSilencesTheMicrophone) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("recinvokemic");
  ta::OwnSink sink("recinvokesys");
  ASSERT_TRUE(mic.ok());
  ASSERT_TRUE(sink.ok());
  ta::Player mic_tone(ta::make_tone(dir.path(), 440, 60, -6), mic.feed());
  ta::Player sys_tone(ta::make_tone(dir.path(), 1000, 60, -6), sink.name());
  // The recording hears both from its start.
  ta::warm_up_source(mic.name());
  // PulseAudio names the source that carries an output's sound after the sink, with ".monitor"
  // added.
  ta::warm_up_source(sink.name() + ".monitor");
  const std::string out = (dir / "both.mp3").string();
  // The two volumes differ so that a swap would show: both tones start at -6 dBFS, so the
  // microphone should land at -12 dB and the system sound at -9 dB.
  const json audio = {{"sample_rate", 48000},
                      {"bitrate", 192},
                      {"microphone_volume_db", -6.0},
                      {"system_audio_volume_db", -3.0}};
  const json video = {{"frame_rate", 15}, {"quality", "web"}, {"preset", "ultrafast"}};
  // The same choices go in twice, here with camelCase keys and in the start inputs below mostly
  // with snake_case ones. The settings, the microphone and the output path must agree in both, and
  // only the second names the system sound device.
  const json params = {{"params",
                        {{"captureTarget", {{"variant", "screen"}, {"id", 0}}},
                         {"captureSystemAudio", true},
                         {"captureMicrophone", true},
                         {"microphoneDevice", mic.name()},
                         {"recordingSettings", {{"video", video}, {"audio", audio}}},
                         {"outputPath", out},
                         {"recordingMode", "audio"}}}};
  const json inputs = {{"inputs",
                        {{"capture_target", {{"variant", "screen"}, {"id", 0}}},
                         {"mode", "instant"},
                         {"capture_microphone", true},
                         {"microphone_device", mic.name()},
                         {"capture_system_audio", true},
                         {"system_audio_device", sink.name()},
                         {"recording_settings", {{"video", video}, {"audio", audio}}}}},
                       {"outputPath", out}};
  // Timeline of the run: 3 s with the microphone, 2.5 s muted, 2.5 s with it again, 8 s in all.
  // Muting stops and restarts only the microphone capture while the recording goes on.
  auto r =
      brisko::testing::run({invoke_path()}, "set_recording_params_cmd " + params.dump() + "\n" +
                                                "start_recording " + inputs.dump() + "\n" +
                                                "sleep 3\n"
                                                "stop_microphone_capture {}\n"
                                                "sleep 2.5\n"
                                                "start_microphone_capture {}\n"
                                                "sleep 2.5\n"
                                                "stop_recording {}\n");
  const auto replies = lines_of(r.out);
  // Eight input lines, three of them sleeps, leave five replies.
  ASSERT_EQ(replies.size(), 5u) << r.out << r.err;
  for (const auto& reply : replies) EXPECT_EQ(reply, R"({"ok":null})") << r.err.substr(0, 4000);

  const auto probe = brisko::testing::ffprobe(out);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "mp3");
  const auto left = decoded_left(out, dir / "both.raw");
  // The sleeps add up to 8 s, so more than 6 s leaves room for a slow start and still covers the
  // mute and the return.
  ASSERT_GT(left.size(), 6u * 48000) << "duration " << left.size() / 48000.0 << " s";

  // Quarter seconds of the file: P the microphone at -6 dB (a -6 dBFS sine at -12 dB), M it
  // muted, T a quarter second in which the mute or unmute fell. The system sound, -6 dBFS at
  // -3 dB, is there throughout.
  // The first quarter holds the few milliseconds before the captures opened.
  std::string shape;
  // Steps of 0.25 are exact in binary, so the window edges do not drift. A last window shorter
  // than a quarter second is left out: a file of exactly 8 s gives 31 windows.
  for (double t = 0.25; t + 0.25 <= left.size() / 48000.0; t += 0.25) {
    const auto w = span_of(left, t, t + 0.25);
    const double mic_db = db_at(w, 440);
    // P accepts -13 to -11 dB and M anything under -50 dB. A level in between, such as -20 dB,
    // becomes T. The 2.5 s mute covers about ten windows, hence the 7 to 11 M in the pattern
    // below, which must match the whole string: a T inside a steady stretch fails the test.
    shape += std::fabs(mic_db + 12.0) < 1.0 ? 'P' : mic_db < -50.0 ? 'M' : 'T';
    // Checked in every window, the muted ones included, so stopping the microphone must not
    // disturb the system sound.
    EXPECT_NEAR(db_at(w, 1000), -9.0, 1.0) << "at " << t << " s";
  }
  // 3 s, then 2.5 s muted, then 2.5 s again, less what the start takes.
  EXPECT_TRUE(std::regex_match(shape, std::regex("P{3,}T?M{7,11}T?P{4,}"))) << shape;
}

}  // namespace
