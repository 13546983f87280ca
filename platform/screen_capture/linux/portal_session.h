// Private part of the portal backend: one screen-cast session of xdg-desktop-portal over
// GDBus, from CreateSession to the PipeWire descriptor, and the remembered picker choices.
//
// Used from one thread only (the capture thread that started it). The session talks over a
// private bus connection whose signals (the requests' answers, the session's end) are
// dispatched to a main context of its own, which this object iterates itself: nothing here
// needs the GTK main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/result.h"
#include "platform/screen_capture/capture.h"

namespace brisko::platform::screen_capture::portal {

// The portal's source types (bit values of its `types` option).
enum class SourceType : std::uint32_t { Monitor = 1, Window = 2 };

// A started cast: the PipeWire node of its one stream and where that stream lies on the
// desktop, in the compositor's logical pixels (not every desktop says).
struct CastStream {
  std::uint32_t node_id = 0;
  std::optional<Rect> logical;
  // The cursor is drawn into the pictures (the portal's embedded cursor mode).
  bool cursor_included = false;
};

class ScreenCastSession {
 public:
  // How long the desktop's picker may stay open before the start gives up. A person chooses
  // within this; a desktop that never answers must not hold the recording's start forever.
  static constexpr std::chrono::minutes kPickerWait{5};

  // Runs CreateSession, SelectSources (with the remembered choice for this source type, if
  // any), Start and OpenPipeWireRemote. Fails with a text for the user when the desktop has
  // no screen-cast portal, when the user cancels the picker, or when the portal refuses.
  static Result<ScreenCastSession> start(SourceType type,
                                         std::chrono::milliseconds picker_wait = kPickerWait);

  ScreenCastSession(ScreenCastSession&&) noexcept;
  ScreenCastSession& operator=(ScreenCastSession&&) noexcept;
  // Closes the session at the portal (the desktop's sharing indicator goes away).
  ~ScreenCastSession();

  const CastStream& stream() const;
  // The PipeWire remote's descriptor (close-on-exec), once: the caller owns it afterwards.
  int take_pipewire_fd();
  // Handles the bus's pending messages and answers whether the desktop has ended the session
  // (the user stopped sharing, the portal went away). Never blocks.
  bool ended();

  struct Impl;

 private:
  explicit ScreenCastSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The file that remembers the picker's choices, beside the program's other settings; owner-only
// (a restore token lets whoever holds it share that screen again without asking).
std::filesystem::path restore_token_file();
// The remembered token of a source type ("" when none).
std::string read_restore_token(const std::filesystem::path& file, SourceType type);
// Replaces the token of one source type and keeps the other's.
Status store_restore_token(const std::filesystem::path& file, SourceType type,
                           const std::string& token);

}  // namespace brisko::platform::screen_capture::portal
