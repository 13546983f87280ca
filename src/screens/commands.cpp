/*
 * Binds the screen functions to command names in the IPC table. Commands that may wait on the X
 * server are wrapped in coroutines that move the work to the blocking pool and resume with its
 * result; the others call straight through. All of them work on the one ScreenManager registered
 * as "screenManager".
 */
#include "src/screens/commands.h"

#include "foundation/runtime.h"
#include "src/screens/screen_commands.h"

namespace brisko::screens {

namespace {
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The X queries of a refresh wait on the server: they run on the blocking pool. Each job is a
// named lambda: g++ 12 mishandles a lambda temporary inside co_await.
awaitable<Result<std::vector<ScreenInfo>>> list_capture_screens_task(ScreenManager& m) {
  // Holds the manager by reference, so the manager must outlive the job. The lambda itself lives
  // in the coroutine frame until the await is over.
  auto job = [&m] { return list_capture_screens(m); };
  auto result = co_await runtime::run_blocking(job);
  co_return result;
}
awaitable<Result<ScreenState>> refresh_screens_task(ScreenManager& m) {
  auto job = [&m] { return refresh_screens(m); };
  auto result = co_await runtime::run_blocking(job);
  co_return result;
}
awaitable<Result<std::string>> test_screen_capture_task(ScreenManager& m) {
  auto job = [&m] { return test_screen_capture(m); };
  auto result = co_await runtime::run_blocking(job);
  co_return result;
}
// Has no co_await, so the call runs on whichever thread drives the coroutine, not on the blocking
// pool.
awaitable<Result<std::vector<ScreenInfo>>> get_screens_task(ScreenManager& m) {
  co_return get_screens(m);
}
// The id is taken by value so that the coroutine frame owns it; a reference could dangle once the
// caller's argument is gone.
awaitable<Result<ScreenState>> select_screen_task(ScreenManager& m, std::string id) {
  co_return select_screen(m, id);
}
awaitable<Status> set_selected_screen_id_task(ScreenManager& m, uint32_t id) {
  co_return set_selected_screen_id(m, id);
}
}  // namespace

// The strings are the contract with the callers: command name, state key and argument key. Both
// selecting commands read "screenId", but select_screen expects a JSON string and
// set_selected_screen_id an unsigned number, so the two are not interchangeable.
void register_screen_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async("get_screens", &get_screens_task, State<ScreenManager>{"screenManager"});
  t.add_sync("get_cached_screens", &get_cached_screens, State<ScreenManager>{"screenManager"});
  t.add_sync("get_selected_screen", &get_selected_screen, State<ScreenManager>{"screenManager"});
  t.add_async("list_capture_screens", &list_capture_screens_task,
              State<ScreenManager>{"screenManager"});
  t.add_async("refresh_screens", &refresh_screens_task, State<ScreenManager>{"screenManager"});
  t.add_async("select_screen", &select_screen_task, State<ScreenManager>{"screenManager"},
              Json<std::string>{"screenId"});
  t.add_async("set_selected_screen_id", &set_selected_screen_id_task,
              State<ScreenManager>{"screenManager"}, Json<uint32_t>{"screenId"});
  t.add_async("test_screen_capture", &test_screen_capture_task,
              State<ScreenManager>{"screenManager"});
}

}  // namespace brisko::screens
