/*
 * Binds two command names to their handlers, the file query with its one path argument and the
 * folder choice as a coroutine.
 */
#include "src/file_info/commands.h"

#include "src/file_info/file_info.h"

namespace brisko::file_info {

void register_file_info_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("get_file_info", &get_file_info, Json<json::FilePath>{"inputPath"});
  t.add_async("select_directory", &select_directory);
}

}  // namespace brisko::file_info
