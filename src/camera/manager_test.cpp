/*
 * Tests the display style and enabled flag both inside this process and through a separate
 * program. The fixture swaps in a recording event sink, so a test can compare the stored value
 * with what was announced. Style and flag are process-wide and outlive a test, so changes have to
 * be put back. The router test starts its own process, feeds it command lines and reads the
 * replies and the logged events.
 */
#include "src/camera/manager.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundation/events.h"
#include "src/lib/typed_events/typed_events.h"
#include "tests/support/event_recorder.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace cam = brisko::camera;
using nlohmann::json;

namespace {

class CameraStyle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The collection is mounted and the recorder installed before the test body, since the setters
    // emit their events at once.
    brisko::lib::mount_events(brisko::lib::build_event_collection());
    sink = std::make_shared<brisko::testing::EventRecorder>();
    previous = brisko::events::set_sink(sink);
  }
  // Restores the default style while the recorder is still installed, so the event this causes
  // goes there and not to the previous sink.
  void TearDown() override {
    (void)cam::set_camera_display_style_impl("rectangle");
    brisko::events::set_sink(previous);
  }
  std::shared_ptr<brisko::testing::EventRecorder> sink;
  std::shared_ptr<brisko::events::Sink> previous;
};

}  // namespace

TEST(CameraStyleText, ParsesTheThreeNamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<cam::CameraDisplayStyle> style;
  };
  // The text is matched whole: a trailing space is not trimmed and an empty text names nothing.
  // The last case is the UTF-8 form of the dotted capital I, which must not pass for an ordinary
  // letter.
  for (const Case& c :
       {Case{"off", cam::CameraDisplayStyle::Off}, Case{"Circle", cam::CameraDisplayStyle::Circle},
        Case{"RECTANGLE", cam::CameraDisplayStyle::Rectangle}, Case{"square", std::nullopt},
        Case{"", std::nullopt}, Case{"circle ", std::nullopt}, Case{"\xC4\xB0", std::nullopt}}) {
    EXPECT_EQ(cam::parse_camera_display_style(c.text), c.style) << c.text;
  }
}

// The text is stored before it is parsed, so a refused style still replaces the old one; the typed
// getter then falls back to rectangle.
TEST_F(CameraStyle, AStoredTextThatNamesNoStyleReadsAsRectangle) {
  auto r = cam::set_camera_display_style_impl("square");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无效的样式: square");
  EXPECT_EQ(cam::current_camera_display_style(), "square") << "the text stays stored";
  EXPECT_EQ(cam::get_camera_display_style(), cam::CameraDisplayStyle::Rectangle);
  // The parse failure returns before the emit.
  EXPECT_TRUE(sink->events().empty());
  ASSERT_TRUE(cam::set_camera_display_style_impl("Circle"));
  EXPECT_EQ(cam::get_camera_display_style(), cam::CameraDisplayStyle::Circle);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "camera-style-change");
  // The event carries the canonical lower-case name, though "Circle" was stored as given.
  EXPECT_EQ(events[0].payload, json({{"style", "circle"}}));
}

TEST_F(CameraStyle, EnabledFlagChangesAreAnnounced) {
  ASSERT_TRUE(cam::set_camera_enabled_flag(true));
  EXPECT_TRUE(cam::get_camera_status().enabled);
  // Besides testing the second change, this returns the flag to its initial false for later tests
  // in the process.
  ASSERT_TRUE(cam::set_camera_enabled_flag(false));
  EXPECT_FALSE(cam::camera_enabled_flag());
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "camera-enabled-change");
  EXPECT_EQ(events[0].payload, json({{"enabled", true}}));
  EXPECT_EQ(events[1].payload, json({{"enabled", false}}));
}

// Through the program's router: the argument is read strictly, the same style set twice is
// announced twice, and the reads follow.
TEST(CameraStyleCommands, ThroughTheRouter) {
  // The new process starts from the defaults, whatever the tests above have stored here. Replies
  // come back in the order of the commands, so a reply's index is its command's position.
  auto r = brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()},
                                "get_camera_status {}\n"
                                "get_camera_display_style {}\n"
                                "set_camera_display_style {\"style\":\"off\"}\n"
                                "set_camera_display_style {\"style\":\"off\"}\n"
                                "get_camera_status {}\n"
                                "set_camera_display_style {\"style\":\"Circle\"}\n"
                                "set_camera_display_style {\"style\":\"square\"}\n"
                                "get_camera_display_style {}\n"
                                "is_microphone_muted {}\n"
                                "stop_microphone_capture {}\n"
                                "is_microphone_muted {}\n"
                                "start_microphone_capture {}\n"
                                "is_microphone_muted {}\n");
  const auto replies = brisko::testing::reply_lines(r.out);
  ASSERT_EQ(replies.size(), 13u) << r.out << r.err;
  EXPECT_EQ(replies[0], json::parse(R"({"ok":{"enabled":false,"style":"rectangle"}})"));
  EXPECT_EQ(replies[1], json::parse(R"({"ok":"rectangle"})"));
  EXPECT_EQ(replies[2], json::parse(R"({"ok":null})"));
  EXPECT_EQ(replies[3], json::parse(R"({"ok":null})"));
  EXPECT_EQ(replies[4], json::parse(R"({"ok":{"enabled":false,"style":"off"}})"));
  // The command accepts only the exact variant names, so "Circle" is refused here although
  // parse_camera_display_style would take it. The refusal comes before the setter runs, unlike a
  // direct call, which would have stored "square".
  for (int i : {5, 6}) {
    ASSERT_TRUE(replies[i].contains("error")) << replies[i];
    const std::string text = replies[i]["error"];
    EXPECT_NE(text.find("style"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown variant"), std::string::npos) << text;
  }
  EXPECT_EQ(replies[7], json::parse(R"({"ok":"off"})")) << "a refused argument changes nothing";
  // Replies 8, 10 and 12 are the three mute queries: not muted at first, muted after the stop, not
  // muted after the start.
  EXPECT_EQ(replies[8], json::parse(R"({"ok":false})"));
  EXPECT_EQ(replies[10], json::parse(R"({"ok":true})"));
  EXPECT_EQ(replies[12], json::parse(R"({"ok":false})"));
  std::size_t announced = 0;
  // Events are looked for in the program's error output. Moving one past each match lets the
  // search go on to the next.
  for (std::size_t at = 0;
       (at = r.err.find("event camera-style-change {\"style\":\"off\"}", at)) != std::string::npos;
       ++at) {
    ++announced;
  }
  // Both "off" commands are counted: setting the style already in force is not suppressed.
  EXPECT_EQ(announced, 2u) << r.err;
}
