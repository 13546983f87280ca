/*
 * Connects the audio functions to the names the pages call and creates the state they share. Both
 * the table and the state store must be filled before a setter is called, because its first
 * argument comes from the store.
 */
#include "src/audio/commands.h"

#include "src/audio/audio.h"

namespace brisko::audio {

void register_audio_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async("list_audio_devices", &list_audio_devices);
  t.add_async("get_mic_waveforms", &get_mic_waveforms);
  t.add_async("list_audio_output_devices", &list_audio_output_devices);
  t.add_async("get_audio_processes", &get_audio_processes);
  t.add_async("get_default_output_sample_rate", &get_default_output_sample_rate);
  t.add_async("get_system_audio_waveforms", &get_system_audio_waveforms);
  // The descriptors follow the function's parameters in order. A missing "label" and a null one
  // both arrive as no value, which drops the microphone.
  t.add_async("set_mic_input", &set_mic_input, State<AudioInputState>{"state"},
              OptionalJson<std::string>{"label"});
  // The lambda takes the handle that App{} supplies and leaves it unused, as
  // set_system_audio_preview has no such parameter.
  t.add_async(
      "set_system_audio_preview",
      [](AudioInputState& state, std::optional<std::string> id, AppHandle&) {
        return set_system_audio_preview(state, id);
      },
      State<AudioInputState>{"state"}, OptionalJson<std::string>{"deviceId"}, App{});
  t.add_async(
      "set_app_audio_preview",
      [](AudioInputState& state, std::optional<std::uint32_t> pid, AppHandle&) {
        return set_app_audio_preview(state, pid);
      },
      State<AudioInputState>{"state"}, OptionalJson<std::uint32_t>{"processId"}, App{});
}

void register_audio_states(brisko::ipc::StateStore& states) {
  states.manage(make_audio_input_state());
}

}  // namespace brisko::audio
