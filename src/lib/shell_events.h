// Delivers brisko::events to the shell's windows.
#pragma once

namespace brisko::lib {

void install_event_sink();
void remove_event_sink();

}  // namespace brisko::lib
