// The typed events: their collection, the name table and sending under the wire name.
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/events.h"
#include "src/lib/typed_events/typed_events.h"
#include "tests/support/event_recorder.h"

namespace brisko::lib {
namespace {

using RecordingSink = brisko::testing::EventRecorder;

// Has a wire name but is in no collection, so its lookup misses and the death test can reach the
// fatal path.
struct NeverRegistered {
  static constexpr std::string_view kWireName = "never-registered";
};

TEST(TypedEvents, CollectionHoldsTheFourEventsInOrder) {
  const auto c = build_event_collection();
  ASSERT_EQ(c.entries().size(), 4u);
  EXPECT_EQ(c.entries()[0].first, "audio-input-level-change");
  EXPECT_EQ(c.entries()[1].first, "audio-system-level-change");
  EXPECT_EQ(c.entries()[2].first, "camera-enabled-change");
  EXPECT_EQ(c.entries()[3].first, "camera-style-change");
  // The address taken here equals the one taken in the library, because a template function's
  // static is one object across the whole program.
  EXPECT_EQ(c.entries()[3].second, event_id<CameraStyleChange>());
  EXPECT_NE(event_id<CameraStyleChange>(), event_id<CameraEnabledChange>());

  EventCollection dup;
  ASSERT_TRUE(dup.add("camera-style-change", event_id<CameraStyleChange>()));
  // The identity differs from the first entry's, which shows that the name alone causes the
  // refusal.
  const auto again = dup.add("camera-style-change", event_id<CameraEnabledChange>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Another event with name camera-style-change is already registered!");
}

TEST(TypedEvents, MountedTableNamesAndSendsEachEvent) {
  const auto events = build_event_collection();
  auto table = mount_events(events);
  EXPECT_EQ(mount_events(events), table);  // mounting twice keeps one table
  EXPECT_EQ(table->size(), 4u);
  EXPECT_EQ(CameraStyleChange::event_name(), "camera-style-change");
  EXPECT_EQ(CameraEnabledChange::event_name(), "camera-enabled-change");
  EXPECT_EQ(AudioInputLevelChange::event_name(), "audio-input-level-change");

  auto sink = std::make_shared<RecordingSink>();
  // The sink is shared by the whole process, so the earlier one is kept and put back for the tests
  // that follow.
  auto previous = events::set_sink(sink);
  ASSERT_TRUE(emit_typed(CameraStyleChange{"circle"}));
  ASSERT_TRUE(emit_typed(CameraEnabledChange{false}));
  ASSERT_TRUE(emit_typed(AudioInputLevelChange{0.25}));
  events::set_sink(previous);
  const auto all = sink->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "camera-style-change");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(all[0].payload, (nlohmann::json{{"style", "circle"}}));
  EXPECT_EQ(all[1].name, "camera-enabled-change");
  EXPECT_EQ(all[1].payload, (nlohmann::json{{"enabled", false}}));
  // The level is sent as a bare number, not as an object; 0.25 is exact in binary, so comparing
  // for equality is sound.
  EXPECT_EQ(all[2].payload, 0.25);

  // The space makes the name invalid, and the check fails before anything reaches a sink.
  EXPECT_FALSE(emit_named("bad name", nullptr));
}

TEST(TypedEventsDeathTest, UnregisteredTypeEndsTheProcess) {
  // The table is mounted first so that the missing entry ends the process, not the missing table,
  // whose message is different.
  mount_events(build_event_collection());
  EXPECT_DEATH(event_name_of<NeverRegistered>(), "Event never-registered not found in registry!");
}

}  // namespace
}  // namespace brisko::lib
