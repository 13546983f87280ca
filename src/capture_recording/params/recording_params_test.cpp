/*
 * Checks how the recording parameters are read from and written to JSON, and how the process-wide
 * store replaces them. The JSON tests start from one small valid object or array, alter a single
 * point and compare the exact error text, so a changed message or field order shows up here. The
 * store test needs the store empty at its start and empties it again at the end.
 */
#include "src/capture_recording/params/recording_params.h"

#include <gtest/gtest.h>

using namespace brisko::capture_recording;
namespace bj = brisko::json;
using nlohmann::json;

namespace {
// Leaves out the keys that may be absent, microphoneDevice among them, and adds an unknown
// extraKey that the reader has to ignore. Each call parses afresh, so a test can alter its copy.
json minimal_params() {
  return json::parse(R"({
    "captureTarget": {"variant": "screen", "id": 1},
    "captureSystemAudio": true, "captureMicrophone": false,
    "recordingSettings": {"video": {"frame_rate": 60, "quality": "web", "preset": "medium"},
                          "audio": {"sample_rate": 48000, "bitrate": 128}},
    "outputPath": "/tmp/a.mp4", "recordingMode": "screen", "extraKey": {"anything": [1, 2]}})");
}
// Folds success into the text "ok", so one table can hold accepted and refused values side by
// side.
std::string params_error(const json& j) {
  auto r = bj::from_value<RecordingParams>(j);
  return r ? std::string("ok") : r.error();
}
}  // namespace

TEST(RecordingParamsJson, AbsentKeysTakeTheirValuesAndWriteBackWhole) {
  auto p = bj::from_value<RecordingParams>(minimal_params());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->screenshot_format, "png");
  EXPECT_TRUE(p->app_include_tree);
  EXPECT_FALSE(p->microphone_device.has_value());
  EXPECT_EQ(p->recording_settings.video.resolution, "captured");
  EXPECT_EQ(p->recording_settings.video.format, "mp4");
  EXPECT_FALSE(p->recording_settings.audio.mic_noise_reduction);
  // The whole text is compared: keys in the order of the Record, null for each empty optional, and
  // no trace of extraKey.
  const std::string written = bj::to_compact(*p);
  EXPECT_EQ(written,
            R"({"captureTarget":{"variant":"screen","id":1},"captureSystemAudio":true,"captureMicrophone":false,)"
            R"("microphoneDevice":null,"systemAudioDevice":null,"appProcessId":null,"appIncludeTree":true,)"
            R"("recordingSettings":{"video":{"frame_rate":60,"quality":"web","preset":"medium","resolution":"captured","format":"mp4"},)"
            R"("audio":{"sample_rate":48000,"bitrate":128,"mic_noise_reduction":false,"microphone_volume_db":0.0,"system_audio_volume_db":0.0}},)"
            R"("outputPath":"/tmp/a.mp4","recordingMode":"screen","isTimerRecordingEnabled":null,"timerRecordingDuration":null,)"
            R"("recordingId":null,"screenshotFormat":"png","hideDesktopIcons":null,"hideTaskbar":null,"yellowBorder":null,)"
            R"("isAudioOnly":null,"isTriggeredByShortcut":null,"isGameMode":null})");
  // Reading the written text must give an equal record, so no member is lost on the way.
  auto back = bj::from_text<RecordingParams>(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *p);
}

TEST(RecordingParamsJson, RefusedValuesGiveTheReaderText) {
  // The limits of u32 are tried from both sides: 4294967295 is the largest value that fits and
  // 4294967296 is one too many. The two null cases for text differ because screenshotFormat is a
  // plain string with a default, while microphoneDevice is optional.
  struct Case {
    const char* key;
    json value;
    std::string error;
  } cases[] = {
      {"captureSystemAudio", nullptr, "invalid type: null, expected a boolean"},
      {"screenshotFormat", nullptr, "invalid type: null, expected a string"},
      {"timerRecordingDuration", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"timerRecordingDuration", -1, "invalid value: integer `-1`, expected u32"},
      {"timerRecordingDuration", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"microphoneDevice", nullptr, "ok"},
      {"timerRecordingDuration", 4294967295ull, "ok"},
  };
  for (const auto& c : cases) {
    json j = minimal_params();
    j[c.key] = c.value;
    EXPECT_EQ(params_error(j), c.error) << c.key << "=" << c.value.dump();
  }
  // With two keys missing the error names captureTarget, which comes first in the field order,
  // although outputPath was erased first.
  json j = minimal_params();
  j.erase("outputPath");
  j.erase("captureTarget");
  EXPECT_EQ(params_error(j), "missing field `captureTarget`");
  j = minimal_params();
  // A whole number is accepted for a float member, but the text "3" further down is not converted.
  j["recordingSettings"]["audio"]["microphone_volume_db"] = 3;
  auto p = bj::from_value<RecordingParams>(j);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->recording_settings.audio.microphone_volume_db, 3.0f);
  j["recordingSettings"]["audio"]["microphone_volume_db"] = "3";
  EXPECT_EQ(params_error(j), "invalid type: string \"3\", expected f32");
  EXPECT_EQ(params_error(json("x")), "invalid type: string \"x\", expected struct RecordingParams");
}

TEST(RecordingParamsJson, ArrayForms) {
  // The ten values end at recordingMode, the last field without a default, so the other ten are
  // filled in. Nested records may be arrays as well.
  json ten = json::parse(R"([["screen",1], true, false, null, null, null, true,
      [[30,"web","medium"],[48000,128]], "/tmp/x.mp4", "screen"])");
  auto p = bj::from_value<RecordingParams>(ten);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->screenshot_format, "png");
  EXPECT_FALSE(p->is_game_mode.has_value());
  // Without the last value, recordingMode at index 9 has nothing to fall back on, hence "length
  // 9".
  json nine = ten;
  nine.erase(nine.size() - 1);
  EXPECT_EQ(params_error(nine), "invalid length 9, expected struct RecordingParams with 20 elements");
  // The length reported is the index of the field that could not be filled, not the size of the
  // array. Five values reach index 4, appProcessId and appIncludeTree at 5 and 6 take their
  // defaults, and recordingSettings at 7 stops the read.
  json five = json::array({json::array({"screen", 1}), true, false, nullptr, nullptr});
  EXPECT_EQ(params_error(five), "invalid length 7, expected struct RecordingParams with 20 elements");
  json long_array = ten;
  while (long_array.size() < 21) long_array.push_back(nullptr);
  // Index 13 is screenshotFormat, which refuses null. Without this value the read would fail there
  // and not reach the check for a 21st element.
  long_array[13] = "png";
  EXPECT_EQ(params_error(long_array), "invalid length 21, expected fewer elements in array");
}

TEST(StartRecordingInputsJson, DefaultsAndModeNames) {
  auto in = bj::from_value<StartRecordingInputs>(
      json::parse(R"({"capture_target":{"variant":"window","id":5},"mode":"instant"})"));
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_FALSE(in->capture_system_audio);
  EXPECT_FALSE(in->capture_microphone);
  EXPECT_TRUE(in->app_include_tree);
  EXPECT_FALSE(in->recording_settings.has_value());
  EXPECT_EQ(in->mode, RecordingMode::Instant);
  // A mode may also be an object with the name as its key and null as its value.
  auto studio = bj::from_value<StartRecordingInputs>(
      json::parse(R"({"capture_target":["screen",1],"mode":{"studio":null}})"));
  ASSERT_TRUE(studio.has_value()) << studio.error();
  EXPECT_EQ(studio->mode, RecordingMode::Studio);
  auto capital = bj::from_value<StartRecordingInputs>(
      json::parse(R"({"capture_target":["screen",1],"mode":"Studio"})"));
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error(), "unknown variant `Studio`, expected `studio` or `instant`");
  // Eight values end at mode, and recording_settings takes its default.
  auto eight = bj::from_value<StartRecordingInputs>(
      json::parse(R"([["screen",1], false, false, null, null, null, true, "studio"])"));
  EXPECT_TRUE(eight.has_value()) << eight.error();
  // The member's own default for preset does not help the reader: the key must be sent.
  auto no_preset = bj::from_value<VideoSettings>(json::parse(R"({"frame_rate":30,"quality":"web"})"));
  ASSERT_FALSE(no_preset.has_value());
  EXPECT_EQ(no_preset.error(), "missing field `preset`");
}

TEST(RecordingParamsStore, SetReplacesAndReadersKeepTheirRecord) {
  // The store is shared by the whole process, so a record left by other code would break the first
  // check.
  clear_recording_params_for_testing();
  EXPECT_EQ(get_recording_params().error(), "录制参数未设置");
  auto facts = read_stored_recording_facts();
  EXPECT_EQ(facts.mode, "screen");
  EXPECT_FALSE(facts.yellow_border);
  EXPECT_FALSE(facts.audio_only);

  auto first = *bj::from_value<RecordingParams>(minimal_params());
  first.recording_id = "one";
  ASSERT_TRUE(set_recording_params_cmd(first).has_value());
  // Taken before the second set, to show that replacing the slot leaves this record alive and
  // unchanged.
  auto held = stored_recording_params();
  auto second = first;
  second.recording_id = "two";
  second.recording_mode = "audio";
  second.yellow_border = true;
  ASSERT_TRUE(set_recording_params_cmd(second).has_value());
  EXPECT_EQ(get_recording_params()->recording_id, "two");
  EXPECT_EQ(held->params.recording_id, "one");  // the earlier reader's record is undisturbed
  facts = read_stored_recording_facts();
  EXPECT_EQ(facts.recording_id, "two");
  // is_audio_only was not set, so this comes from the mode "audio" alone.
  EXPECT_TRUE(facts.audio_only);
  EXPECT_TRUE(facts.yellow_border);
  EXPECT_EQ(facts.mode, "audio");
  clear_recording_params_for_testing();
}
