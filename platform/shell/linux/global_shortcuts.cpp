// Global shortcuts through keybinder (X key grabs on the root window).
#include "platform/shell/global_shortcuts.h"

#include <keybinder.h>

#include <map>

#include "foundation/log.h"
#include "platform/shell/shell.h"

namespace brisko::shell {
namespace {

struct Binding {
  std::string shortcut;  // as the page wrote it
  std::string accelerator;
  std::string owner;
};

// Main thread only. Bindings are heap-held so keybinder's user data stays valid.
std::map<std::string, std::unique_ptr<Binding>> g_bindings;  // by accelerator

// Keybinder calls this with the Binding that register_shortcut passed, which must still be in
// g_bindings. The owner window receives the text as first registered, and a failed delivery is
// only logged.
void on_key(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  log::debug("webhost::global_shortcut", "pressed {}", b->shortcut);
  if (auto r = emit_to(b->owner, kShortcutEvent, b->shortcut); !r) {
    log::warn("webhost::global_shortcut", "shortcut {} not delivered: {}", b->shortcut, r.error());
  }
}

// Keybinder is started at the first registration, since it needs GTK to be initialised already.
void ensure_init() {
  static bool done = false;
  if (!done) {
    keybinder_init();
    done = true;
  }
}

}  // namespace

Result<bool> register_shortcut(std::string_view shortcut, std::string_view owner_label) {
  auto accel = to_accelerator(shortcut);
  if (!accel) return fail(accel.error());
  ensure_init();
  // Compared by accelerator, so two spellings that translate to the same one count as a duplicate
  // and give false.
  if (g_bindings.contains(*accel)) return false;
  auto b =
      std::make_unique<Binding>(Binding{std::string(shortcut), *accel, std::string(owner_label)});
  if (!keybinder_bind(accel->c_str(), on_key, b.get())) return false;
  // Stored only after the grab succeeded; moving the pointer leaves the Binding at the address
  // keybinder holds.
  g_bindings.emplace(*accel, std::move(b));
  return true;
}

Status unregister_shortcut(std::string_view shortcut) {
  auto accel = to_accelerator(shortcut);
  if (!accel) return fail(accel.error());
  auto it = g_bindings.find(*accel);
  if (it == g_bindings.end()) return {};
  // Unbound before the erase, which frees the Binding that on_key reads.
  keybinder_unbind(accel->c_str(), on_key);
  g_bindings.erase(it);
  return {};
}

void unregister_all_shortcuts() {
  for (auto& [accel, b] : g_bindings) keybinder_unbind(accel.c_str(), on_key);
  g_bindings.clear();
}

bool is_shortcut_registered(std::string_view shortcut) {
  auto accel = to_accelerator(shortcut);
  return accel && g_bindings.contains(*accel);
}

}  // namespace brisko::shell
