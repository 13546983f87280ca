// The program's tray icon under a StatusNotifier host: the menu the desktop reads over D-Bus,
// its update after a choice, and quitting from it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>

#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/private_bus_test.h"
#include "tests/support/compositing.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests start the program on a private bus and drive its tray menu as a desktop panel would. A
// FakeWatcher thread owns the watcher name described by this XML and notes the item that
// registers; the test thread then uses the watcher's connection to read the item's menu path,
// fetch the layout as a tree of Entry and send clicks. The watcher has to own its name before the
// program starts, and wait_for_menu_path() has to succeed before layout() or click() can reach the
// menu. The derived fixtures add a compositor for the overlay or a WebDriver session for
// recordings.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A StatusNotifier watcher with a host, as a desktop panel provides, on its own thread.
class FakeWatcher {
 public:
  // The constructor returns at once, while the connection is still being made on the new thread;
  // callers wait for owned() before they use connection() or start the program.
  explicit FakeWatcher(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
  }
  // A null loop_ means run() could not connect and ends by itself, so only the join is left.
  // Otherwise the quit is handed to the loop's own context, which runs it on the watcher's thread
  // and wakes the loop if it is waiting.
  ~FakeWatcher() {
    if (loop_ != nullptr) {
      GMainLoop* loop = loop_;
      g_main_context_invoke(
          context_,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            // Removes the source after one call; the quit is needed once.
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    thread_.join();
  }
  // True once the bus has granted the watcher name. The flag is set from inside the running loop,
  // so by then connection_ and loop_ are set too.
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // The registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  // Borrowed: run() drops its reference when the loop ends, so the pointer must not be used after
  // the watcher is destroyed. Synchronous calls on it from the test thread do not need the
  // watcher's loop.
  GDBusConnection* connection() const { return connection_; }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    // RegisterStatusNotifierHost has no branch of its own and simply gets the empty reply below.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // "&s" borrows the string from params, so it is copied into `path` before the call is
      // answered.
      g_variant_get(params, "(&s)", &service);
      // An item may register with an object path or with a bus name. "/a/b" is taken as the path
      // itself; "org.example.Item" gives the default path "/StatusNotifierItem". In both cases the
      // bus name kept is the sender's.
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(self->mutex_);
      // A later registration replaces an earlier one.
      self->item_ = std::pair(std::string(sender), path);
    }
    // Replies with an empty tuple and consumes the invocation. Without a reply the caller would
    // wait until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer) {
    std::string_view n = name;
    // Tells the program that a panel is present to show its icon.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // This leaves RegisteredStatusNotifierItems, which is always reported empty; the tests take
    // the item from item() instead.
    return g_variant_new_strv(nullptr, 0);
  }
  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // when the object is registered and the name requested. Without this push they would go to the
    // global context, which this loop does not run.
    g_main_context_push_thread_default(context_);
    // A connection of its own to the given address, not the process's shared session bus. The
    // message-bus flag makes it say hello to the bus and so obtain a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // On failure loop_ stays null and owned_ false, so the wait in SetUp() runs out and fails the
    // test.
    if (connection_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&on_call, &on_property, nullptr, {}};
      // Registered before the name is requested, so that a client that sees the name appear finds
      // the object already there.
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // The registration holds its own reference to the interface description.
      g_dbus_node_info_unref(info);
      g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const char*, gpointer d) {
            auto* self = static_cast<FakeWatcher*>(d);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
          },
          nullptr, this, nullptr);
      // The name-acquired callback is dispatched only by the loop below, so loop_ is set before
      // owned_ can become true.
      loop_ = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_object_unref(connection_);
    }
    // The context must be popped on the thread that pushed it, before its last reference here
    // goes.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  std::thread thread_;
  // run() writes these three on the watcher's thread before the loop starts. A test thread that
  // has seen owned() return true also sees them, through the mutex both sides take.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards owned_ and item_, which the loop's callbacks write while the test thread polls them.
  std::mutex mutex_;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the menu as the host reads it.
struct Entry {
  // The id that click() sends back; it belongs to the layout it was read from and may be gone once
  // the program builds a new menu.
  int id = 0;
  std::string label;  // "---" for a separator
  std::vector<Entry> children;
};

// Turns one (id, properties, children) node of the menu layout into an Entry, and its children by
// recursion, so the whole tree is copied and no GVariant is kept.
Entry parse_entry(GVariant* v) {
  Entry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // "@" hands out new references to both containers, which is why they are released at the end.
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  const char* label = nullptr;
  const char* type = nullptr;
  // "&s" points into `props`, so both strings must be used before `props` is released. A missing
  // key leaves its pointer null.
  g_variant_lookup(props, "label", "&s", &label);
  g_variant_lookup(props, "type", "&s", &type);
  // The type wins over any label; an entry with neither gets an empty label.
  e.label = type != nullptr && std::string_view(type) == "separator" ? "---" : (label ? label : "");
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    // Each child is boxed in a variant of its own and has to be unpacked before it has the node's
    // shape.
    GVariant* inner = g_variant_get_variant(child);
    e.children.push_back(parse_entry(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

class TrayE2E : public PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    // A failed assertion or a skip in the base SetUp() only returns from that function, so it is
    // checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    watcher_ = std::make_unique<FakeWatcher>(bus_);
    // The program is started later by the test, so it finds the watcher name already owned when it
    // looks for a tray.
    ASSERT_TRUE(wait_until(60s, [&] { return watcher_->owned(); }));
    mark_later_start(dir_ / "config");
  }

  // Reads the whole file anew at each call, so a polling condition sees what the program has
  // written since.
  std::string log() const { return read_file(dir_ / "program.log"); }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(
        std::vector<std::string>{(testing::build_dir() / "brisko_ravo").string()}, program_env(),
        dir_ / "program.log");
  }

  // Waits for the program's item on the bus and its menu's object path (item_, path_).
  void wait_for_menu_path() {
    // An assertion in this helper only leaves the helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(wait_until(60s, [&] { return watcher_->item().has_value(); })) << log();
    item_ = *watcher_->item();
    // menu_path() gives an empty string when the call fails, so an item that cannot answer yet is
    // asked again.
    ASSERT_TRUE(wait_until(60s, [&] { return !(path_ = menu_path(item_)).empty(); })) << log();
  }

  // The menu once it has its four entries; nullopt when it did not get them in time.
  std::optional<Entry> four_entry_menu() {
    std::optional<Entry> menu;
    // The layout returned is the very one that passed the check, so its ids match its labels.
    const bool found = wait_until(60s, [&] {
      menu = layout();
      return menu && menu->children.size() == 4;
    });
    return found ? menu : std::nullopt;
  }

  // The item's menu object path, from its Menu property.
  std::string menu_path(const std::pair<std::string, std::string>& item) {
    GVariant* r = g_dbus_connection_call_sync(
        watcher_->connection(), item.first.c_str(), item.second.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Any error, a reply of another type or no answer within 5 s ends up here.
    if (r == nullptr) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // Reads an object path as well as a plain string, and copies it before the reply is released.
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }

  // The menu's layout as the program serves it now.
  std::optional<Entry> layout() {
    // An empty list of property names asks for all properties.
    const char* none[] = {nullptr};
    // Parent 0 is the root of the menu and depth -1 asks for every level, so the effects submenu
    // comes in the same reply.
    GVariant* r = g_dbus_connection_call_sync(watcher_->connection(), item_.first.c_str(),
                                              path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return std::nullopt;
    guint revision = 0;
    GVariant* root = nullptr;
    // The revision has to be unpacked to match the reply's shape but is not used.
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    Entry e = parse_entry(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return e;
  }

  // Sends the event a panel sends for a chosen entry. A failed call is not reported here; the test
  // notices it when the expected effect does not come.
  void click(int id) {
    GVariant* r = g_dbus_connection_call_sync(
        watcher_->connection(), item_.first.c_str(), path_.c_str(), "com.canonical.dbusmenu",
        "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }

  // Clicks the top entry `label` of the menu as it is now: the program builds a new menu (with
  // new entry ids) whenever what it shows changes, which a page that has just opened may cause.
  void click_entry(const std::string& label) {
    std::optional<Entry> menu;
    const Entry* entry = nullptr;
    // `entry` points into `menu`, so each pass looks it up again in the layout just read, and
    // `menu` has to live until the click.
    ASSERT_TRUE(wait_until(60s, [&] {
      menu = layout();
      return menu && (entry = find(*menu, label)) != nullptr;
    })) << label;
    click(entry->id);
  }

  // Only the direct children, in menu order; a submenu appears as its own label.
  static std::vector<std::string> labels(const Entry& e) {
    std::vector<std::string> out;
    for (const auto& c : e.children) out.push_back(c.label);
    return out;
  }
  // For failure messages: "a" and "b" give "[a][b]", which keeps leading spaces visible.
  static std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
  }
  // Searches the direct children only and compares the full label, so an effect needs its "✓ " or
  // two-space prefix. The pointer is valid as long as `e` is unchanged; null when nothing matches.
  static const Entry* find(const Entry& e, const std::string& label) {
    for (const auto& c : e.children) {
      if (c.label == label) return &c;
    }
    return nullptr;
  }

  std::unique_ptr<FakeWatcher> watcher_;
  // The program's item (bus name, object path) and its menu's object path.
  std::pair<std::string, std::string> item_;
  std::string path_;
};

// The effects submenu as a fresh configuration shows it: no effect, no trail.
std::vector<std::string> effects_all_off() {
  // Two groups around the separator, each with one tick: "disable" is an entry like the others and
  // carries the tick when its group is off.
  return {"  粒子爆炸", "  扩散光圈", "  爱心",     "  烟花1",   "  烟花2",
          "✓ 禁用所有", "---",        "  启用拖尾", "✓ 禁用拖尾"};
}

TEST_F(TrayE2E, MenuFollowsAChoiceAndQuitEndsTheProgram) {
  auto program = start();
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_path());

  std::optional<Entry> menu = four_entry_menu();
  ASSERT_TRUE(menu) << log();
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"打开主窗口", "鼠标特效", "---", "退出应用"}));
  EXPECT_EQ(labels(menu->children[1]), effects_all_off());

  // Points into `menu`, which the wait below overwrites; it is used only for the click before
  // that.
  const Entry* heart = find(menu->children[1], "  爱心");
  ASSERT_NE(heart, nullptr);
  click(heart->id);
  // The tick moves from "禁用所有" to "爱心", while the trail group below the separator keeps its own.
  const std::vector<std::string> after = {"  粒子爆炸", "  扩散光圈", "✓ 爱心",
                                          "  烟花1",    "  烟花2",    "  禁用所有",
                                          "---",        "  启用拖尾", "✓ 禁用拖尾"};
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           menu = layout();
                           return menu && menu->children.size() == 4 &&
                                  labels(menu->children[1]) == after;
                         }))
      << (menu && menu->children.size() > 1 ? joined(labels(menu->children[1])) : "no menu")
      << log();

  // Taken from the layout read after the choice, because the first menu's ids may no longer exist.
  const Entry* quit = find(*menu, "退出应用");
  ASSERT_NE(quit, nullptr);
  click(quit->id);
  EXPECT_EQ(program->wait_for(60s), std::optional<int>(0)) << log();
  // The message of the exit without a recording, which asks for no confirmation.
  EXPECT_NE(log().find("✅ 从托盘退出应用（无录制）"), std::string::npos) << log();
}

TEST_F(TrayE2E, OpenMainWindowBringsBackAClosedMainWindow) {
  auto program = start();
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_path());
  const std::optional<Entry> menu = four_entry_menu();
  ASSERT_TRUE(menu) << log();
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return !(ids = windows_named("brisko", true)).empty(); }))
      << log();
  // Closed the way a user closes it: through the window manager.
  testing::run({"xdotool", "windowactivate", "--sync", ids[0]});
  // The key goes to whatever window has the focus, hence the synchronous activation before it.
  testing::run({"xdotool", "key", "alt+F4"});
  ASSERT_TRUE(wait_until(60s, [&] { return windows_named("brisko", true).empty(); })) << log();
  // Closing the main window must leave the program in the tray, or there would be no menu to
  // reopen it from.
  EXPECT_TRUE(program->running()) << log();

  ASSERT_NO_FATAL_FAILURE(click_entry("打开主窗口"));
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("brisko", true).size() == 1; })) << log();

  ASSERT_NO_FATAL_FAILURE(click_entry("退出应用"));
  EXPECT_EQ(program->wait_for(60s), std::optional<int>(0)) << log();
}

// The tray's effect items on an X server of the test's own with a compositor, where the
// click-effect overlay can be shown.
class TrayClickShowE2E : public TrayE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    x_.start_helper({"openbox"});
    x_.start_helper({"xcompmgr"});
    // Copied into a string, since setenv() below may invalidate what getenv() returned.
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", x_.display().c_str(), 1);
    // The program looks for the compositor once, when it opens the overlay: it must be up.
    ASSERT_TRUE(wait_until(60s, [&] { return testing::compositing_manager_runs(x_.display()); }));
    TrayE2E::SetUp();
  }
  void TearDown() override {
    // Also runs when SetUp() stopped early; saved_display_ is then empty and the environment was
    // not touched.
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
  }
  testing::PrivateX x_{"1280x720x24"};
  std::optional<std::string> saved_display_;
};

TEST_F(TrayClickShowE2E, EffectItemsSwitchTheOverlayAndTheMenuFollows) {
  auto program = start();
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_path());
  std::optional<Entry> menu;
  // Leaves in `menu` the layout that matched, so the click after a successful wait uses current
  // ids.
  auto effects_are = [&](const std::vector<std::string>& want) {
    return wait_until(60s, [&] {
      menu = layout();
      return menu && menu->children.size() == 4 && labels(menu->children[1]) == want;
    });
  };
  // An assertion, because the find() below is dereferenced without a check.
  ASSERT_TRUE(effects_are(effects_all_off())) << log();
  EXPECT_TRUE(windows_named("点击特效", false).empty());

  click(find(menu->children[1], "  扩散光圈")->id);
  EXPECT_TRUE(effects_are({"  粒子爆炸", "✓ 扩散光圈", "  爱心", "  烟花1", "  烟花2", "  禁用所有",
                           "---", "  启用拖尾", "✓ 禁用拖尾"}))
      << log();
  EXPECT_TRUE(wait_until(60s, [] { return windows_named("点击特效", true).size() == 1; })) << log();

  // "Disable all" keeps the overlay; the trail item turns the trail on in it.
  click(find(menu->children[1], "  禁用所有")->id);
  ASSERT_TRUE(effects_are(effects_all_off())) << log();
  click(find(menu->children[1], "  启用拖尾")->id);
  // Both groups change independently: effects stay off while the trail is on.
  EXPECT_TRUE(effects_are({"  粒子爆炸", "  扩散光圈", "  爱心", "  烟花1", "  烟花2", "✓ 禁用所有",
                           "---", "✓ 启用拖尾", "  禁用拖尾"}))
      << log();
  // Still one window: the trail was switched on in the overlay already open.
  EXPECT_EQ(windows_named("点击特效", true).size(), 1u);
  EXPECT_EQ(log().find("❌ 切换特效失败"), std::string::npos) << log();
  EXPECT_EQ(log().find("❌ 创建或显示点击特效窗口失败"), std::string::npos) << log();
  program->stop();
}

// The program started by WebKitWebDriver on the private bus, so a page can start a recording.
class TrayRecordingE2E : public TrayE2E {
 protected:
  void SetUp() override {
    TrayE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const int port = free_port();
    // The driver launches the program, which inherits this environment and output, so it joins the
    // private bus and log() shows its messages too.
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
        program_env(), dir_ / "program.log");
    wd_ = std::make_unique<WebDriver>(port);
    ASSERT_TRUE(wait_until(60s, [&] { return wd_->ready(); })) << log();
    auto error = wd_->start((testing::build_dir() / "brisko_ravo").string(), {"--automation"});
    ASSERT_FALSE(error) << *error << log();
    ASSERT_TRUE(wd_->go("brisko://localhost/screen-recorder"));
  }
  void TearDown() override {
    // wd_ is null when SetUp() ended before creating it.
    if (wd_) wd_->quit();
  }

  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    std::string error;
    // The driver appends its callback after the two given arguments, hence arguments[2]. Wrapping
    // the outcome tells a rejection from a value: a command that returns nothing gives {"ok":
    // null}, a refused one {"err": ...}.
    auto reply = wd_->execute_async(
        "const done = arguments[2];"
        "window.__BRISKO__.invoke(arguments[0], arguments[1])"
        "  .then((v) => done({ok: v}), (e) => done({err: e}));",
        nlohmann::json::array({command, args}), &error);
    EXPECT_TRUE(error.empty()) << error;
    return reply;
  }

  // A short screen recording to `out`, started from the page.
  nlohmann::json start_screen_recording(const std::string& out) {
    return invoke("start_recording",
                  {{"inputs",
                    {{"capture_target", {{"variant", "screen"}, {"id", 0}}},
                     {"mode", "instant"},
                     {"recording_settings",
                      {{"video", {{"frame_rate", 15}, {"quality", "web"}, {"preset", "ultrafast"}}},
                       {"audio", {{"sample_rate", 48000}, {"bitrate", 128}}}}}}},
                   {"outputPath", out}});
  }

  // Opens the quit item and waits for the confirmation.
  std::string quit_and_wait_for_dialog(int quit_id) {
    click(quit_id);
    std::vector<std::string> ids;
    // ASSERT cannot be used in a function that returns a value, so an empty string tells the
    // caller that no dialog came.
    EXPECT_TRUE(wait_until(60s, [&] {
      return (ids = windows_named("确认退出", true)).size() == 1;
    })) << log();
    return ids.empty() ? std::string() : ids[0];
  }

  // Declared before wd_ and so destroyed after it: the client goes first, then the driver process.
  std::unique_ptr<Child> driver_;
  std::unique_ptr<WebDriver> wd_;
};

TEST_F(TrayRecordingE2E, QuitDuringARecordingAsksThenStopsAndLeavesAFinishedFile) {
  const std::string out = (dir_ / "tray-quit.mp4").string();
  const nlohmann::json start = start_screen_recording(out);
  ASSERT_EQ(start, (nlohmann::json{{"ok", nullptr}})) << log();
  ASSERT_EQ(invoke("is_recording", nlohmann::json::object()), (nlohmann::json{{"ok", true}}));

  ASSERT_NO_FATAL_FAILURE(wait_for_menu_path());
  std::optional<Entry> menu;
  ASSERT_TRUE(wait_until(60s, [&] {
    menu = layout();
    return menu && find(*menu, "退出应用") != nullptr;
  }));
  // Kept as a number because both quit attempts use it; the test relies on the cancelled quit
  // leaving the menu's ids as they are.
  const int quit_id = find(*menu, "退出应用")->id;
  const auto pid = xdotool_search({"--name", "^brisko$", "getwindowpid"});
  ASSERT_FALSE(pid.out.empty());
  // The program is the driver's child, not the test's, so its life is followed through /proc.
  // "4321\n" becomes "/proc/4321".
  const std::string proc = "/proc/" + pid.out.substr(0, pid.out.find('\n'));

  // Cancel: the program and the recording go on.
  std::string dialog = quit_and_wait_for_dialog(quit_id);
  ASSERT_FALSE(dialog.empty());
  testing::run({"xdotool", "windowactivate", "--sync", dialog});
  testing::run({"xdotool", "key", "Escape"});  // to the focused dialog
  ASSERT_TRUE(wait_until(60s, [&] { return windows_named("确认退出", true).empty(); }));
  EXPECT_EQ(invoke("is_recording", nlohmann::json::object()), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(proc));

  // OK ("退出", the default button): stop, wait for the file, exit.
  dialog = quit_and_wait_for_dialog(quit_id);
  ASSERT_FALSE(dialog.empty());
  testing::run({"xdotool", "windowactivate", "--sync", dialog});
  testing::run({"xdotool", "key", "Return"});
  ASSERT_TRUE(wait_until(60s, [&] { return !fs::exists(proc); })) << log();
  const std::string text = log();
  const auto confirmed = text.find("✅ 用户从托盘确认退出，停止录制...");
  ASSERT_NE(confirmed, std::string::npos) << text;
  // The search starts at the confirmation, so a stop logged earlier would not count.
  EXPECT_NE(text.find("✅ 录制已停止", confirmed), std::string::npos) << text;
  const auto probe = testing::ffprobe(out);
  // An MP4 that was never finished lacks its index, and ffprobe cannot describe it.
  ASSERT_TRUE(probe.is_object()) << "the recording was cut short";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
}

// A termination request to the program (SIGTERM, SIGINT or SIGHUP) during a recording: the
// recording is stopped with the waiting stop and its file is finished before the program ends.
class TrayRecordingSignalE2E : public TrayRecordingE2E,
                               public ::testing::WithParamInterface<int> {};

TEST_P(TrayRecordingSignalE2E, ATerminationSignalFinishesTheRecordingsFile) {
  const int signal = GetParam();
  const std::string out = (dir_ / "signal.mp4").string();
  const nlohmann::json start = start_screen_recording(out);
  ASSERT_EQ(start, (nlohmann::json{{"ok", nullptr}})) << log();
  const auto pid = xdotool_search({"--name", "^brisko$", "getwindowpid"});
  ASSERT_FALSE(pid.out.empty());
  // stoi() stops at the newline after the digits.
  const int program = std::stoi(pid.out);
  const std::string proc = "/proc/" + std::to_string(program);
  // The file's time begins with the encoder's first picture, which a loaded machine gives late.
  ASSERT_TRUE(wait_until(60s, [&] { return log().find("编码器初始化成功") != std::string::npos; }))
      << log();
  const auto pictured = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  // Measured, not taken as 2 s, because a sleep may last longer on a busy machine.
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pictured).count();
  ASSERT_EQ(::kill(program, signal), 0);
  // Ended (or a zombie left for the driver to reap).
  ASSERT_TRUE(wait_until(60s, [&] {
    // Once the process is gone, cat prints nothing to its output. For a zombie the line reads like
    // "4321 (name) Z 4300 ...", the state letter following the name in parentheses.
    const auto stat = testing::run({"cat", proc + "/stat"}).out;
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << log();
  const auto probe = testing::ffprobe(out);
  ASSERT_TRUE(probe.is_object()) << strsignal(signal) << ": the recording was cut short\n" << log();
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  // Only a lower bound with half a second of slack: after 2.4 s of recording the file must last
  // more than 1.9 s. ffprobe gives the duration as text.
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), recorded - 0.5)
      << "recorded for " << recorded << " s";
}

// Each signal becomes a test of its own, with a fresh program and a fresh recording.
INSTANTIATE_TEST_SUITE_P(Signals, TrayRecordingSignalE2E,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace brisko::e2e
