// The editor's video address: a read-only HTTP server on 127.0.0.1 that serves one file, the
// video the editor was handed, under a random path, with range requests, so the page's video
// element streams it (seeking included) instead of reading it whole through a command.
//
// The file is opened once, when it is handed over (a regular file, not through a link at its
// last step), and every request reads that descriptor: renaming or replacing the name later
// changes nothing served. Requests must name this server in Host; a connection that sends no
// whole request head within kRequestHeadTimeout, or takes no piece of an answer within
// kWriteStallTimeout, is closed. Accepting survives running out of descriptors (it waits and
// accepts again).
//
// Threads: the server runs on a thread of its own (its own io_context), started by the first
// `serve` and ended with the process. `serve` may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "foundation/result.h"
#include "src/editor/video_request.h"

namespace brisko::editor {

// An idle keep-alive connection, or a peer that sends its head slowly, is closed after this.
// Browsers send a head in one piece and open a new connection when they need one.
inline constexpr std::chrono::seconds kRequestHeadTimeout{15};
// A connection whose peer does not take the next piece of an answer within this is closed. Long,
// because a paused video element stops reading for a while; it asks again with a range when it goes
// on.
inline constexpr std::chrono::seconds kWriteStallTimeout{120};

// Makes `path` the one file served and answers its address
// ("http://127.0.0.1:PORT/video/TOKEN/NAME"). A new call replaces the file and the token; the
// old address then answers 404. A missing file, a link or anything but a regular file fails.
Result<std::string> serve_editor_video(const std::string& path);

}  // namespace brisko::editor
