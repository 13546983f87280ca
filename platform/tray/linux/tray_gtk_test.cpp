/*
 * Runs the tray against a real GTK display: creates one icon, checks lookups and the refusal of a
 * duplicate id, then replaces the menu from a second thread.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "platform/tray/tray.h"
#include "tests/support/services.h"

namespace brisko::platform::tray {
namespace {

void pump_until(const std::function<bool()>& done) {
  // Gives up after 2000 rounds of at least 1 ms each, without reporting it, so the caller must
  // check the condition again.
  for (int i = 0; i < 2000 && !done(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(TrayGtk, CreatesTheIconAndReplacesItsMenuFromAnotherThread) {
  BRISKO_REQUIRE_X11();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Menu first = {MenuItem::item("show_main", "打开主窗口"), MenuItem::separator(),
                MenuItem::item("quit", "退出应用")};
  ASSERT_TRUE(create({.id = "main", .menu = first}));
  EXPECT_TRUE(exists("main"));
  EXPECT_FALSE(exists("other"));
  EXPECT_FALSE(create({.id = "main"}));
  EXPECT_EQ(applied_menu("main"), first);
  EXPECT_FALSE(backend("main").empty());

  Menu second = {MenuItem::submenu("鼠标特效", {MenuItem::item("effect_heart", "✓ 爱心")}),
                 MenuItem::item("quit", "退出应用")};
  std::thread([&] { EXPECT_TRUE(set_menu("main", second)); }).join();
  // A successful set_menu does not prove the menu is applied, hence the pumping.
  pump_until([&] { return applied_menu("main") == second; });
  EXPECT_EQ(applied_menu("main"), second);
  EXPECT_EQ(set_menu("missing", {}).error(), "tray not found");
}

}  // namespace
}  // namespace brisko::platform::tray
