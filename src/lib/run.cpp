#include "src/lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "foundation/app_folders.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/threads.h"
#include "platform/shell/shell.h"
#include "src/capture_recording/recorder/session.h"
#include "src/lib/app_config.h"
#include "src/lib/assets.h"
#include "src/lib/setup.h"
#include "src/lib/shell_events.h"
#include "src/lib/typed_events/typed_events.h"
#include "src/live_recording/commands.h"
#include "src/live_recording/http.h"

namespace brisko::lib {
namespace {

constexpr std::string_view kTarget = "recorder_lib";
// Building the context decompresses and indexes the pages; 8 MiB keeps deep recursion in
// that work far from the stack's end.
constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
// How long the end waits for blocking work: a lookup in flight gives up within about a second.
constexpr auto kBlockingWorkExitWait = std::chrono::seconds(5);

struct ContextJob {
  int argc;
  char** argv;
  std::optional<shell::Config> config;
  std::string error;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  threads::set_current_name("webhost-context");
  auto config = build_shell_config(job->argc, job->argv);
  if (config) {
    job->config = std::move(*config);
  } else {
    job->error = config.error();
  }
  return nullptr;
}

log::Config log_config() {
  log::Config c;
  c.level = log::Level::Info;
  c.to_stdout = true;
  c.folder = app_folders::log_folder();
  c.file_stem = "brisko";
  c.max_file_size_bytes = 102'400;
  c.max_rotated_files = 5;
  return c;
}

}  // namespace

void single_instance_callback(const std::vector<std::string>&, const std::string&) {
  if (auto r = bring_back_main_window(); !r)
    log::error("recorder_lib", "无法打开主窗口: {}", r.error());
}

int run(int argc, char** argv) {
  // Before any thread: libcurl's set-up must not meet other threads, nor run after exit.
  live_recording::init_http_client();
  log::configure(log_config());
  EventCollection events = build_event_collection();

  // The context (configuration, windows and pages) is built on a thread of its own while this
  // thread waits.
  ContextJob job{argc, argv, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "creating the application context failed: %s\n", job.error.c_str());
    return 101;
  }

  shell::Config config = std::move(*job.config);
  config.second_instance = &single_instance_callback;
  config.setup = [events = std::move(events)]() { return setup_app(events); };
  install_event_sink();
  runtime::start(0);
  const int code = shell::run(std::move(config), argc, argv);
  // However the program ends (a termination signal included), a recording's file is finished,
  // and the live rooms' recordings are stopped as their stop command does.
  capture_recording::recorder::finish_recording_before_exit();
  live_recording::stop_all_live_recording_tasks();
  // Blocking work still under way (a live room's lookup) gives up; a thread that does not end
  // in time must not meet the exit handlers, so the process then ends without them.
  const bool ended = runtime::finish(kBlockingWorkExitWait);
  remove_event_sink();
  if (!ended) {
    log::warn(kTarget, "⚠️ 后台任务未在退出前结束");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace brisko::lib
