/*
 * Sends lock and power-off requests to one process-wide backend, made on first use and replaceable
 * at run time. g_mutex guards only the pointer: a request runs on its own shared_ptr copy after
 * the lock is released, so a slow call blocks no one else here and a backend replaced meanwhile
 * lives until that call ends.
 */
#include "platform/power/power.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/fd_write.h"

namespace brisko::power {
namespace {

std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;

std::shared_ptr<Backend> make_default() {
  const char* record = std::getenv("BRISKO_POWER_RECORD");
  if (record != nullptr && *record != '\0')
    return std::make_shared<RecordingBackend>(std::filesystem::path(record));
  return make_logind_backend();
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(g_mutex);
  // Created under the lock, so two first callers share one backend. The environment is read only
  // at this moment.
  if (!g_backend) g_backend = make_default();
  return g_backend;
}

std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(g_mutex);
  auto before = std::move(g_backend);
  g_backend = std::move(b);
  return before;
}

Status lock_screen() {
  return backend()->lock_screen();
}
Status power_off() {
  return backend()->power_off();
}

bool under_test_services() {
  for (const char* name : {"BRISKO_TEST_SERVICES", "BRISKO_SERVICES_DIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingBackend::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

Status RecordingBackend::note(Request request) {
  std::lock_guard lock(mutex_);
  // A request made to fail is neither stored nor written.
  if (error_) return fail(*error_);
  const std::uint64_t at = now_ms();
  calls_.push_back({request, at});
  if (file_) {
    const std::string line =
        std::string(request == Request::LockScreen ? "lock_screen " : "power_off ") +
        std::to_string(at) + "\n";
    // The call is already in calls_ when the append fails, so calls() lists it although the caller
    // gets an error.
    if (!append_to_file(*file_, line)) return fail("无法写入 " + file_->string());
  }
  return ok();
}

}  // namespace brisko::power
