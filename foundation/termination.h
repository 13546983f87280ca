// Termination requests for a process without a main loop of its own (tools): SIGTERM, SIGINT
// and SIGHUP are taken from their default action (which ends the process at once, leaving a
// recording's file without its index) and handed to `on_request` on a thread of its own, once;
// the process's owner finishes its work there and ends the process. A second request while the
// first is handled is ignored. The program itself receives them through its shell's main loop.
//
// Thread contract: call once, early, from the main thread; `on_request` runs on the
// "termination" thread with the signal's number.
#pragma once

#include <functional>

namespace brisko::termination {

void watch_signals(std::function<void(int signal)> on_request);

}  // namespace brisko::termination
