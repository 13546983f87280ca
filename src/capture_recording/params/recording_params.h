// The parameters of the next recording as the pages send them, the inputs of a recording start
// and the settings records they carry, with the process-wide store of the last parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "src/capture_recording/resolution/encoding_choices.h"
#include "src/screens/types.h"

namespace brisko::capture_recording {

using screens::ScreenCaptureTarget;

// The values given here serve code that builds the settings itself. JSON must still name
// frame_rate, quality and preset; only resolution and format may be left out, as the Record below
// shows.
struct VideoSettings {
  uint32_t frame_rate = 30;
  // Taken from the table of qualities, so the text stays in step with kDefaultQuality; the preset
  // below works the same way.
  std::string quality{quality_info(kDefaultQuality).name};
  std::string preset{preset_info(kDefaultPreset).name};
  std::string resolution = "captured";
  std::string format = "mp4";
  bool operator==(const VideoSettings&) const = default;
};

struct AudioSettings {
  uint32_t sample_rate = 48000;
  uint32_t bitrate = 128;
  bool mic_noise_reduction = false;
  float microphone_volume_db = 0.0f;
  float system_audio_volume_db = 0.0f;
  bool operator==(const AudioSettings&) const = default;
};

// Also what a recording start uses when its inputs carry no settings: 30 frames per second,
// "web", "medium", "captured", "mp4", 48000 Hz, 128 kbit/s, gains of 0 dB.
struct RecordingSettings {
  VideoSettings video;
  AudioSettings audio;
  bool operator==(const RecordingSettings&) const = default;
};

// Written in JSON as "studio" and "instant". RecordingParams does not use it: its recording_mode
// is free text.
enum class RecordingMode { Studio, Instant };

// The members follow the order of the Record below, and the optional ones keep "not sent" apart
// from false or zero. An empty optional is written back as null.
struct RecordingParams {
  ScreenCaptureTarget capture_target;
  bool capture_system_audio = false;
  bool capture_microphone = false;
  std::optional<std::string> microphone_device;
  std::optional<std::string> system_audio_device;
  std::optional<uint32_t> app_process_id;
  bool app_include_tree = true;
  RecordingSettings recording_settings;
  json::FilePath output_path;
  // Kept as sent, with no check against a list of modes. read_stored_recording_facts() compares it
  // with "audio", in exactly that spelling.
  std::string recording_mode;
  std::optional<bool> is_timer_recording_enabled;
  std::optional<uint32_t> timer_recording_duration;
  std::optional<std::string> recording_id;
  std::string screenshot_format = "png";
  std::optional<bool> hide_desktop_icons;
  std::optional<bool> hide_taskbar;
  std::optional<bool> yellow_border;
  std::optional<bool> is_audio_only;
  std::optional<bool> is_triggered_by_shortcut;
  std::optional<bool> is_game_mode;
  bool operator==(const RecordingParams&) const = default;
};

// Shares its first seven members with RecordingParams but has no output path, and its JSON keys
// are in snake_case where those of RecordingParams are in camelCase.
struct StartRecordingInputs {
  ScreenCaptureTarget capture_target;
  bool capture_system_audio = false;
  bool capture_microphone = false;
  std::optional<std::string> microphone_device;
  std::optional<std::string> system_audio_device;
  std::optional<uint32_t> app_process_id;
  bool app_include_tree = true;
  RecordingMode mode = RecordingMode::Instant;
  // Empty means that the start falls back to a default RecordingSettings, so it differs from
  // settings that were sent with the same values.
  std::optional<RecordingSettings> recording_settings;
  bool operator==(const StartRecordingInputs&) const = default;
};

// The stored parameters: a record that is never changed in place, behind its own lock (which
// serialises its readers; `params` is const). A reader that took it keeps it alive while a
// newer one replaces it in the store.
struct StoredRecordingParams {
  explicit StoredRecordingParams(RecordingParams p) : params(std::move(p)) {}
  // Mutable because readers hold a pointer to a const record and still have to lock it.
  mutable std::mutex mutex;
  // To change a value, copy the parameters, edit the copy and store it as a new record; threads
  // that hold the old one go on seeing the old values.
  const RecordingParams params;
};

// RECORDING_PARAMS: the last parameters the main page stored.
void store_recording_params(RecordingParams params);
// Null while nothing is stored. Keep the returned pointer for as long as `params` is in use, and
// hold its mutex while reading.
std::shared_ptr<const StoredRecordingParams> stored_recording_params();
// Empties the store (tests only: the program never empties it).
void clear_recording_params_for_testing();

// What the recording starts read of the store, with the values for an empty store.
struct StoredRecordingFacts {
  std::optional<std::string> recording_id;
  bool yellow_border = false;
  bool audio_only = false;
  // Used when the store is empty. With a record present the stored text replaces it, even if that
  // text is empty.
  std::string mode = "screen";
};
// Gives plain copies, so the caller holds no lock and no record afterwards.
StoredRecordingFacts read_stored_recording_facts();

// Commands.
Status set_recording_params_cmd(RecordingParams params);
// Fails when nothing has been stored yet.
Result<RecordingParams> get_recording_params();

}  // namespace brisko::capture_recording

template <>
struct brisko::json::Record<brisko::capture_recording::VideoSettings> {
  using T = brisko::capture_recording::VideoSettings;
  static constexpr std::string_view expecting = "struct VideoSettings";
  // The tuple's order is a contract: it is the order of the written keys and the position of each
  // value in the array form. [30,"web","medium"] is complete because the two values after it have
  // defaults. Moving a field would change what such an array means.
  static constexpr auto fields = std::make_tuple(
      field("frame_rate", &T::frame_rate), field("quality", &T::quality),
      field("preset", &T::preset), field("resolution", &T::resolution, default_value("captured")),
      field("format", &T::format, default_value("mp4")));
};

template <>
struct brisko::json::Record<brisko::capture_recording::AudioSettings> {
  using T = brisko::capture_recording::AudioSettings;
  static constexpr std::string_view expecting = "struct AudioSettings";
  // Both integers must be sent. The three values after them may be absent, so [48000,128] gives no
  // noise reduction and gains of 0 dB.
  static constexpr auto fields = std::make_tuple(
      field("sample_rate", &T::sample_rate), field("bitrate", &T::bitrate),
      field("mic_noise_reduction", &T::mic_noise_reduction, default_value(false)),
      field("microphone_volume_db", &T::microphone_volume_db, default_value(0.0f)),
      field("system_audio_volume_db", &T::system_audio_volume_db, default_value(0.0f)));
};

template <>
struct brisko::json::Record<brisko::capture_recording::RecordingSettings> {
  using T = brisko::capture_recording::RecordingSettings;
  static constexpr std::string_view expecting = "struct RecordingSettings";
  // Neither part has a default, so a sender that gives settings has to give both video and audio.
  static constexpr auto fields =
      std::make_tuple(field("video", &T::video), field("audio", &T::audio));
};

template <>
struct brisko::json::Enum<brisko::capture_recording::RecordingMode> {
  using E = brisko::capture_recording::RecordingMode;
  // The names are matched with their case: "studio" is accepted and "Studio" is refused.
  static constexpr auto variants =
      std::to_array<Variant<E>>({{"studio", E::Studio}, {"instant", E::Instant}});
};

template <>
struct brisko::json::Record<brisko::capture_recording::RecordingParams> {
  using T = brisko::capture_recording::RecordingParams;
  // Appears in the reader's messages, for example after "expected" when a string arrives in place
  // of the record.
  static constexpr std::string_view expecting = "struct RecordingParams";
  // Twenty fields, and in an array the first ten must be given, up to recordingMode. A default
  // stands in for an absent key, not for null: a null screenshotFormat is refused, while the
  // optional members take null as empty. New fields belong at the end with a default, or existing
  // arrays would shift or become too short.
  static constexpr auto fields = std::make_tuple(
      field("captureTarget", &T::capture_target),
      field("captureSystemAudio", &T::capture_system_audio),
      field("captureMicrophone", &T::capture_microphone),
      field("microphoneDevice", &T::microphone_device),
      field("systemAudioDevice", &T::system_audio_device, default_value()),
      field("appProcessId", &T::app_process_id, default_value()),
      field("appIncludeTree", &T::app_include_tree, default_value(true)),
      field("recordingSettings", &T::recording_settings), field("outputPath", &T::output_path),
      field("recordingMode", &T::recording_mode),
      field("isTimerRecordingEnabled", &T::is_timer_recording_enabled, default_value()),
      field("timerRecordingDuration", &T::timer_recording_duration, default_value()),
      field("recordingId", &T::recording_id, default_value()),
      field("screenshotFormat", &T::screenshot_format, default_value("png")),
      field("hideDesktopIcons", &T::hide_desktop_icons, default_value()),
      field("hideTaskbar", &T::hide_taskbar, default_value()),
      field("yellowBorder", &T::yellow_border, default_value()),
      field("isAudioOnly", &T::is_audio_only, default_value()),
      field("isTriggeredByShortcut", &T::is_triggered_by_shortcut, default_value()),
      field("isGameMode", &T::is_game_mode, default_value()));
};

template <>
struct brisko::json::Record<brisko::capture_recording::StartRecordingInputs> {
  using T = brisko::capture_recording::StartRecordingInputs;
  static constexpr std::string_view expecting = "struct StartRecordingInputs";
  // An object needs just capture_target and mode. In an array mode is the eighth value, so the
  // defaulted fields before it must be written out, and recording_settings may be left off.
  static constexpr auto fields = std::make_tuple(
      field("capture_target", &T::capture_target),
      field("capture_system_audio", &T::capture_system_audio, default_value(false)),
      field("capture_microphone", &T::capture_microphone, default_value(false)),
      field("microphone_device", &T::microphone_device, default_value()),
      field("system_audio_device", &T::system_audio_device, default_value()),
      field("app_process_id", &T::app_process_id, default_value()),
      field("app_include_tree", &T::app_include_tree, default_value(true)), field("mode", &T::mode),
      field("recording_settings", &T::recording_settings, default_value()));
};
