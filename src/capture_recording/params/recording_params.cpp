/*
 * Keeps the last recording parameters in one process-wide slot and hands them out as shared,
 * immutable records. A store swaps in a new record, while readers copy the pointer under the
 * slot's guard and then lock the record itself to read it. The commands at the end are thin
 * wrappers over this store.
 */
#include "src/capture_recording/params/recording_params.h"

#include "foundation/log.h"

namespace brisko::capture_recording {

namespace {
constexpr std::string_view kLogTarget = "recorder_lib::capture_recording";

// Guards store_slot() (the pointer; a stored record is never changed).
std::mutex& store_guard() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const StoredRecordingParams>& store_slot() {
  static std::shared_ptr<const StoredRecordingParams> slot;
  return slot;
}
}  // namespace

void store_recording_params(RecordingParams params) {
  // Built before the guard is taken, so the allocation does not hold up other threads.
  auto fresh = std::make_shared<const StoredRecordingParams>(std::move(params));
  std::shared_ptr<const StoredRecordingParams> previous;
  {
    std::lock_guard lock(store_guard());
    previous = std::exchange(store_slot(), std::move(fresh));
  }
  // The previous record ends here, outside the guard, unless a reader still holds it.
}

std::shared_ptr<const StoredRecordingParams> stored_recording_params() {
  std::lock_guard lock(store_guard());
  return store_slot();
}

void clear_recording_params_for_testing() {
  std::lock_guard lock(store_guard());
  store_slot().reset();
}

StoredRecordingFacts read_stored_recording_facts() {
  StoredRecordingFacts facts;
  // The slot's guard is already released when this returns, so it and the record's mutex are not
  // held together.
  auto stored = stored_recording_params();
  if (!stored) return facts;
  std::lock_guard lock(stored->mutex);
  const auto& p = stored->params;
  facts.recording_id = p.recording_id;
  facts.yellow_border = p.yellow_border.value_or(false);
  // Either sign is enough: mode "audio" gives true even when the flag is absent or false.
  facts.audio_only = p.is_audio_only.value_or(false) || p.recording_mode == "audio";
  facts.mode = p.recording_mode;
  return facts;
}

Status set_recording_params_cmd(RecordingParams params) {
  store_recording_params(std::move(params));
  log::debug(kLogTarget, "✅ 录制参数已设置到全局存储");
  return ok();
}

Result<RecordingParams> get_recording_params() {
  auto stored = stored_recording_params();
  if (!stored) return fail("录制参数未设置");
  std::lock_guard lock(stored->mutex);
  // The copy is made before the lock is released, so the caller owns its result and needs no lock.
  return stored->params;
}

}  // namespace brisko::capture_recording
