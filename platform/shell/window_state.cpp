/*
 * Keeps window geometry in a JSON file and puts it back on request. A path and label list must be
 * set first; until then, and for labels not listed, saving and restoring return without touching
 * window or file. Saving reads the live geometry, merges it with the old entry when the window is
 * maximized or minimized, and rewrites the file. One mutex covers that whole sequence, while
 * restoring holds it just long enough to copy the path.
 */
#include "platform/shell/window_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/atomic_file.h"
#include "foundation/regular_file.h"
#include "platform/shell/shell.h"

namespace brisko::shell {
namespace {

// Guards g_file and g_labels, and serialises the state file's updates.
std::mutex g_mutex;
std::filesystem::path g_file;
std::vector<std::string> g_labels;

nlohmann::json read_all(const std::filesystem::path& file) {
  auto text = read_regular_file(file, file_limits::kSettings);
  if (!text) return nlohmann::json::object();
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends up
  // as the empty one below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

bool tracked(std::string_view label) {
  return std::find(g_labels.begin(), g_labels.end(), label) != g_labels.end();
}

}  // namespace

void set_window_state_file(std::filesystem::path file, std::vector<std::string> labels) {
  std::lock_guard lock(g_mutex);
  g_file = std::move(file);
  g_labels = std::move(labels);
}

Result<SavedWindowState> read_saved_state(const std::filesystem::path& file,
                                          std::string_view label) {
  const auto doc = read_all(file);
  auto it = doc.find(std::string(label));
  if (it == doc.end() || !it->is_object()) return fail("no saved state for " + std::string(label));
  const auto& e = *it;
  // Strict about type: 10.5 or "10" counts as absent, which makes the whole entry damaged.
  auto num = [&](const char* k) -> std::optional<int> {
    auto f = e.find(k);
    if (f == e.end() || !f->is_number_integer()) return std::nullopt;
    return f->get<int>();
  };
  auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
  // Negative x and y are accepted, but a size must be positive.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) {
    return fail("damaged saved state for " + std::string(label));
  }
  return SavedWindowState{*x, *y, *w, *h, e.value("maximized", false)};
}

Status write_saved_state(const std::filesystem::path& file, std::string_view label,
                         const SavedWindowState& s) {
  auto doc = read_all(file);
  doc[std::string(label)] = {
      {"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height}, {"maximized", s.maximized}};
  return write_file_atomic(file, doc.dump(2));
}

Status save_window_state(std::string_view label) {
  std::lock_guard lock(g_mutex);
  if (g_file.empty() || !tracked(label)) return {};
  auto g = window_geometry(label);
  if (!g) return fail(g.error());
  SavedWindowState s{g->x, g->y, g->width, g->height, g->maximized};
  // Example: saved at 800x600, then maximized to 1920x1080, the entry keeps 800x600 and gains the
  // flag. With no usable old entry, a maximized window stores its current size and a minimized one
  // stores nothing.
  if (g->maximized || g->minimized) {
    // Keep the last normal size and place; only the maximized flag changes.
    if (auto old = read_saved_state(g_file, label)) {
      s = *old;
      s.maximized = g->maximized;
    } else if (g->minimized) {
      return {};
    }
  }
  return write_saved_state(g_file, label, s);
}

Status restore_window_state(std::string_view label) {
  std::filesystem::path file;
  {
    std::lock_guard lock(g_mutex);
    if (g_file.empty() || !tracked(label)) return {};
    file = g_file;
  }
  auto s = read_saved_state(file, label);
  if (!s) return fail(s.error());
  // Size and place come before maximizing, so the window has its normal geometry to return to. The
  // first failing step ends the restore.
  if (auto r = set_window_size(label, s->width, s->height); !r) return r;
  if (auto r = set_window_position(label, s->x, s->y); !r) return r;
  if (s->maximized) return maximize_window(label);
  return {};
}

}  // namespace brisko::shell
