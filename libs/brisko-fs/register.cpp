/*
 * Binds file-system functions to the command names callers use. The four that change files are
 * registered as sync, while the disk-space query is wrapped in a coroutine that hands its work to
 * runtime::run_blocking.
 */
#include "foundation/runtime.h"
#include "libs/brisko-fs/commands.h"

namespace brisko::fs {

namespace {
boost::asio::awaitable<Result<DiskInfo>> get_disk_space_info_task(std::string path) {
  // A named job: g++ 12 mishandles a lambda temporary inside co_await.
  auto job = [&path] { return get_disk_space_info(path); };
  // The job holds path by reference, which stays valid because path lives in this coroutine's
  // frame until the await is over.
  auto result = co_await runtime::run_blocking(job);
  co_return result;
}
}  // namespace

void register_fs_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("create_dir", &create_dir, Json<json::FilePath>{"path"});
  t.add_sync("delete_file", &delete_file, Json<json::FilePath>{"path"});
  t.add_sync("remove_empty_dir", &remove_empty_dir, Json<json::FilePath>{"path"});
  t.add_sync("copy_file", &copy_file, Json<json::FilePath>{"source"},
             Json<json::FilePath>{"target"});
  t.add_async("get_disk_space_info", &get_disk_space_info_task, Json<json::FilePath>{"path"});
}

}  // namespace brisko::fs
