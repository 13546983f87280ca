// The window-state store: size, position and maximized state of chosen windows, kept in one
// JSON file (written to a temporary file and renamed over the old one). Visibility,
// decorations and full-screen state are not kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::shell {

struct SavedWindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

// The file and the labels it tracks; every other label is ignored.
void set_window_state_file(std::filesystem::path file, std::vector<std::string> labels);

// Saves the window's current state into the file (other windows' entries are kept).
Status save_window_state(std::string_view label);
// Applies the saved state to the window; an error when nothing is saved for it.
Status restore_window_state(std::string_view label);

// File format helpers (no window involved).
Result<SavedWindowState> read_saved_state(const std::filesystem::path& file,
                                          std::string_view label);
Status write_saved_state(const std::filesystem::path& file, std::string_view label,
                         const SavedWindowState& state);

}  // namespace brisko::shell
