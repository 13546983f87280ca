#include "src/windows/commands.h"

#include "src/windows/capture_engine.h"

namespace brisko::windows {

void register_windows_commands(brisko::ipc::CommandTable& t) {
  t.add_sync("get_windows_version", [] { return to_json(get_windows_version()); });
}

}  // namespace brisko::windows
