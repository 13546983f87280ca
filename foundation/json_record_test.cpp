/*
 * Checks the JSON reader and writer through small local types that are described to it by template
 * specialisations. Each specialisation names a type's JSON keys, variants or tag, and the tests
 * then send values through from_value, from_text, to_compact, to_pretty and to_value. Failures are
 * covered by one parameterised table that compares whole error strings, with a marker text
 * standing for success. The remaining tests look at the values read, the exact text written, and
 * some round trips from one to the other. The two reading paths differ: one starts from an already
 * parsed value and reports no position, the other starts from raw text and adds a line and column.
 */
#include "foundation/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

struct PlaybackRange {
  double start = 0;
  double end = 0;
  // Shows that optional does not mean the same in both input forms. An object may leave the key
  // out, while the array form must still hold a third element, so `[1,2]` fails and `[1,2,null]`
  // is accepted.
  std::optional<std::string> video_path;
};

// Has exactly two values because the unknown-variant message joins two names with "or". Adding a
// third would change the wording that the "fast" case expects.
enum class Mode { Studio, Instant };
// Three values exercise the other wording of the unknown-variant message, "expected one of"
// followed by a comma-separated list.
enum class Color { Red, Green, Blue };

// A kind plus a text, stored flat in C++ but written in two shapes: a bare string such as
// `"running"` for kinds without a payload, and a one-key object such as `{"failed":"timeout"}` for
// the kind that carries the message.
struct TaskState {
  enum class Kind { Pending, Running, Completed, Failed, Cancelled } kind = Kind::Pending;
  std::string message;
  // Compares kind and message together, so a test can check a whole state in one expectation.
  bool operator==(const TaskState&) const = default;
};

struct Once {
  std::uint64_t timestamp_ms = 0;
};
struct Weekly {
  // The narrowest integer among the fields here, used for range checks: 256 is one past its
  // maximum of 255 and is refused rather than wrapped to 0.
  std::uint8_t weekday = 0;
  std::string time;
};
using Schedule = std::variant<Once, Weekly>;

struct Config {
  std::string name;
  Schedule schedule;
  std::uint32_t max_retries = 0;
  bool enabled = false;
  Mode mode = Mode::Studio;
  std::optional<std::string> note;
  std::vector<std::uint32_t> screens;
  // The initial 0 differs on purpose from the 30 that the reader supplies for a missing key, so a
  // test can tell the reader's default from a member that was left untouched.
  std::uint32_t frame_rate = 0;
};

struct Info {
  std::string id;
  TaskState status;
  float scale = 0;
  // Takes JSON of whatever shape. The tests put a number, an object and an empty array here, and
  // the writer passes them through in place.
  nlohmann::json extra;
};

// Mixes signed and unsigned fields of the same width, so that -100 is accepted for x but refused
// for width, and 3000000000 is refused for x because it exceeds 2147483647.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because C++ requires them in a namespace
// that encloses the primary template. They must also come before the first use that would
// instantiate the template for the same type.
template <>
struct brisko::json::Record<PlaybackRange> {
  static constexpr std::string_view expecting = "struct PlaybackRange";
  // Used for length errors in the array form, where the plain `expecting` text is used for a value
  // of the wrong type. The count is written by hand, so it must follow the number of entries in
  // `fields`.
  static constexpr std::string_view array_expecting = "struct PlaybackRange with 3 elements";
  // The order of the tuple carries meaning: it gives the positions in the array form and the order
  // of the written keys, and it decides which missing field is reported first. With both start and
  // end absent, the error names start.
  static constexpr auto fields =
      std::make_tuple(field("start", &PlaybackRange::start), field("end", &PlaybackRange::end),
                      field("videoPath", &PlaybackRange::video_path));
};

template <>
struct brisko::json::Enum<Mode> {
  static constexpr auto variants =
      std::to_array<Variant<Mode>>({{"studio", Mode::Studio}, {"instant", Mode::Instant}});
};

template <>
struct brisko::json::Enum<Color> {
  static constexpr auto variants = std::to_array<Variant<Color>>(
      {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}});
};

template <>
struct brisko::json::External<TaskState> {
  using K = TaskState::Kind;
  static constexpr auto kind = &TaskState::kind;
  static constexpr auto value = &TaskState::message;
  // The third argument marks the variant that carries a payload. With it, a bare `"failed"` is
  // refused as a unit variant; without it, a kind is read from its bare name or from an object
  // whose value is null. The order of the entries is also the order of the names in the error
  // text.
  static constexpr auto variants = std::to_array<Variant<K>>({{"pending", K::Pending},
                                                              {"running", K::Running},
                                                              {"completed", K::Completed},
                                                              {"failed", K::Failed, true},
                                                              {"cancelled", K::Cancelled}});
};

template <>
struct brisko::json::Record<Once> {
  // There is no `array_expecting` here, yet the one-element case expects "with 1 element" after
  // this text, so the count comes from the number of fields. Weekly gets "with 2 elements", in the
  // plural, the same way.
  static constexpr std::string_view expecting = "struct variant Schedule::Once";
  static constexpr auto fields = std::make_tuple(field("timestamp_ms", &Once::timestamp_ms));
};

template <>
struct brisko::json::Record<Weekly> {
  static constexpr std::string_view expecting = "struct variant Schedule::Weekly";
  static constexpr auto fields =
      std::make_tuple(field("weekday", &Weekly::weekday), field("time", &Weekly::time));
};

template <>
struct brisko::json::Tagged<Schedule> {
  // In an object the tag is found by key, wherever it stands. In the array form it is the first
  // element and is not counted in lengths: `["weekly",1]` is reported as length 1, not 2.
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum Schedule";
  // Names match the alternatives of the variant by position, "once" with Once and "weekly" with
  // Weekly. Reordering either list alone would read a tag into the wrong struct.
  static constexpr auto names = std::to_array<std::string_view>({"once", "weekly"});
};

template <>
struct brisko::json::Record<Config> {
  static constexpr std::string_view expecting = "struct Config";
  static constexpr std::string_view array_expecting = "struct Config with 8 elements";
  // Eight entries, as `array_expecting` says. Only the last has a default, which also lets an
  // array stop after seven elements; the optional note still needs its place there because later
  // elements depend on it.
  static constexpr auto fields =
      std::make_tuple(field("name", &Config::name), field("schedule", &Config::schedule),
                      field("maxRetries", &Config::max_retries), field("enabled", &Config::enabled),
                      field("mode", &Config::mode), field("note", &Config::note),
                      field("screens", &Config::screens),
                      field("frameRate", &Config::frame_rate, default_value(30u)));
};

template <>
struct brisko::json::Record<Info> {
  static constexpr std::string_view expecting = "struct Info";
  static constexpr auto fields =
      std::make_tuple(field("id", &Info::id), field("status", &Info::status),
                      field("scale", &Info::scale), field("extra", &Info::extra));
};

template <>
struct brisko::json::Record<Bounds> {
  static constexpr std::string_view expecting = "struct Bounds";
  static constexpr std::string_view array_expecting = "struct Bounds with 4 elements";
  static constexpr auto fields =
      std::make_tuple(field("x", &Bounds::x), field("y", &Bounds::y),
                      field("width", &Bounds::width), field("height", &Bounds::height));
};

namespace {

using brisko::json::from_text;
using brisko::json::from_value;
using brisko::json::to_compact;
using brisko::json::to_pretty;

// Parses with the library first and converts afterwards. Malformed text would make that parse
// throw instead of giving an error string, so cases about broken syntax go through text_error.
// Duplicate keys belong there too, since the parsed object can hold a key only once.
template <class T>
std::string value_error(const std::string& text) {
  auto r = from_value<T>(nlohmann::json::parse(text));
  // The success marker lets accepted inputs share the table with refused ones, because both come
  // out as a string to compare.
  return r ? "<ok>" : r.error();
}

// Hands the raw text to the reader, so syntax errors, duplicate fields and positions can be
// observed. The message ends in " at line L column C".
template <class T>
std::string text_error(const std::string& text) {
  auto r = from_text<T>(text);
  return r ? "<ok>" : r.error();
}

// A valid schedule to splice into the Config arrays, so that reading gets past the second element
// and reaches the length check being tested.
const char* kSchedule = R"({"type":"once","timestamp_ms":5})";

// Starts from a Config that reads without error and changes one key, so an error can come only
// from that key. The value is JSON text, not plain text: a string needs its own quotes, as in
// `"fast"` with the quotes included. frameRate is left out of the base, which makes the reader use
// its default.
std::string config_with(const std::string& key, const std::string& value) {
  nlohmann::json j =
      nlohmann::json::parse(R"({"name":"n","maxRetries":1,"enabled":true,"mode":"studio",
      "note":null,"screens":[],"schedule":{"type":"once","timestamp_ms":5}})");
  // Replaces the key if the base has it and adds it otherwise, so a misspelt key would go in as an
  // unknown one, be ignored, and leave the Config readable.
  j[key] = nlohmann::json::parse(value);
  return j.dump();
}

struct ErrorCase {
  const char* what;
  // Holds the call rather than its result, so reading happens inside the running test and not
  // while the table is being built.
  std::function<std::string()> read;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it, a parameter would be printed as raw bytes in the test output.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.what;
}

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, GiveTheExactText) {
  // Compares the entire message, so a change in wording, quoting or column breaks the case.
  EXPECT_EQ(GetParam().read(), GetParam().expected) << GetParam().what;
}

// Some results depend on where a check happens. The ten-number array fails on its first element,
// before its length matters. 18446744073709551616 is 2^64, which the parser can hold only as a
// double, hence "floating point" in the error. Columns count from 1 and name the last character
// read: in `{"start":1,"start":2}` the second key closes at column 18, and in `{"weekday": 300`
// the number ends at column 15. Empty text gives column 0.
INSTANTIATE_TEST_SUITE_P(
    Records, ReadErrors,
    ::testing::Values(
        ErrorCase{"two-element array", [] { return value_error<PlaybackRange>("[1,2]"); },
                  "invalid length 2, expected struct PlaybackRange with 3 elements"},
        ErrorCase{"array with null third", [] { return value_error<PlaybackRange>("[1,2,null]"); },
                  "<ok>"},
        ErrorCase{"missing end", [] { return value_error<PlaybackRange>(R"({"start":1})"); },
                  "missing field `end`"},
        ErrorCase{"missing both", [] { return value_error<PlaybackRange>(R"({"videoPath":"a"})"); },
                  "missing field `start`"},
        ErrorCase{"ten elements", [] { return value_error<Config>("[1,2,3,4,5,6,7,8,9,10]"); },
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"ten elements of the right kinds",
                  [] {
                    // Ten elements, with the first eight of the right types, so the two extra ones
                    // are what is refused. The reported length is the full 10, not the eight that
                    // fit. The std::string is needed because two character pointers cannot be
                    // added.
                    return value_error<Config>(std::string(R"(["n",)") + kSchedule +
                                               R"(,1,true,"studio",null,[],30,1,2])");
                  },
                  "invalid length 10, expected fewer elements in array"},
        ErrorCase{"empty array", [] { return value_error<Config>("[]"); },
                  "invalid length 0, expected struct Config with 8 elements"},
        ErrorCase{"array without the defaulted last field",
                  [] {
                    // Seven elements: the array ends before frameRate, whose default fills the
                    // gap. A field without a default would give a length error instead, as the
                    // empty array does.
                    return value_error<Config>(std::string(R"(["n",)") + kSchedule +
                                               R"(,1,true,"studio",null,[]])");
                  },
                  "<ok>"},
        ErrorCase{"string for a record", [] { return value_error<Config>(R"("x")"); },
                  "invalid type: string \"x\", expected struct Config"},
        ErrorCase{"null for a record", [] { return value_error<Bounds>("null"); },
                  "invalid type: null, expected struct Bounds"},
        ErrorCase{"u32 too large",
                  [] { return value_error<Config>(config_with("maxRetries", "4294967296")); },
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"u32 negative",
                  [] { return value_error<Config>(config_with("maxRetries", "-1")); },
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{"u32 fraction",
                  [] { return value_error<Config>(config_with("maxRetries", "20.5")); },
                  "invalid type: floating point `20.5`, expected u32"},
        ErrorCase{"u32 whole float",
                  [] { return value_error<Config>(config_with("maxRetries", "2.0")); },
                  "invalid type: floating point `2.0`, expected u32"},
        ErrorCase{"u64 beyond range",
                  [] { return value_error<Once>(R"({"timestamp_ms":18446744073709551616})"); },
                  "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ErrorCase{"u8 range", [] { return value_error<Weekly>(R"({"weekday":256,"time":"x"})"); },
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{"i32 range", [] { return value_error<Bounds>("[3000000000,0,0,0]"); },
                  "invalid value: integer `3000000000`, expected i32"},
        ErrorCase{"signed x accepts -100", [] { return value_error<Bounds>("[-100,0,0,0]"); },
                  "<ok>"},
        ErrorCase{"unsigned width rejects -100", [] { return value_error<Bounds>("[0,0,-100,0]"); },
                  "invalid value: integer `-100`, expected u32"},
        ErrorCase{"boolean given 1",
                  [] { return value_error<Config>(config_with("enabled", "1")); },
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"list given a map",
                  [] { return value_error<Config>(config_with("screens", "{}")); },
                  "invalid type: map, expected a sequence"},
        ErrorCase{"optional text given a number",
                  [] { return value_error<Config>(config_with("note", "5")); },
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"string escaped in the text",
                  [] { return value_error<Config>(config_with("enabled", R"("a\"b\n")")); },
                  R"(invalid type: string "a\"b\n", expected a boolean)"},
        ErrorCase{"float given a string",
                  [] { return value_error<PlaybackRange>(R"({"start":"1","end":2})"); },
                  "invalid type: string \"1\", expected f64"},
        ErrorCase{"f32 given a boolean",
                  [] {
                    // The other three members are valid, so the boolean in scale is the one cause
                    // of failure. It is not turned into 1.0, and the message names f32 where a
                    // double field would name f64.
                    return value_error<Info>(
                        R"({"id":"a","status":"pending","scale":true,"extra":1})");
                  },
                  "invalid type: boolean `true`, expected f32"},
        ErrorCase{"unknown keys ignored",
                  [] {
                    // The unknown keys hold a nested list and a null, showing that whole values
                    // are skipped whatever their shape.
                    return value_error<PlaybackRange>(
                        R"({"start":1,"end":2,"zzz":[{"a":1}],"a":null})");
                  },
                  "<ok>"},
        ErrorCase{"two known names",
                  [] { return value_error<Config>(config_with("mode", R"("fast")")); },
                  "unknown variant `fast`, expected `studio` or `instant`"},
        ErrorCase{"three known names", [] { return value_error<Color>(R"("pink")"); },
                  "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
        ErrorCase{
            "status names", [] { return value_error<TaskState>(R"("done")"); },
            "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, "
            "`cancelled`"},
        ErrorCase{"failed as a bare string", [] { return value_error<TaskState>(R"("failed")"); },
                  "invalid type: unit variant, expected newtype variant"},
        ErrorCase{"failed with a number", [] { return value_error<TaskState>(R"({"failed":5})"); },
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"status with two keys",
                  [] { return value_error<TaskState>(R"({"failed":"a","pending":null})"); },
                  "invalid value: map, expected map with a single key"},
        ErrorCase{"status given a number", [] { return value_error<TaskState>("3"); },
                  "invalid type: integer `3`, expected string or map"},
        ErrorCase{"schedule without tag",
                  [] { return value_error<Schedule>(R"({"timestamp_ms":1})"); },
                  "missing field `type`"},
        ErrorCase{"schedule unknown tag",
                  [] { return value_error<Schedule>(R"({"type":"yearly"})"); },
                  "unknown variant `yearly`, expected `once` or `weekly`"},
        ErrorCase{"schedule tag not a string",
                  [] { return value_error<Schedule>(R"({"type":5})"); },
                  "invalid type: integer `5`, expected variant identifier"},
        ErrorCase{"schedule missing variant field",
                  [] { return value_error<Schedule>(R"({"type":"weekly","weekday":1})"); },
                  "missing field `time`"},
        ErrorCase{"schedule array form short",
                  [] { return value_error<Schedule>(R"(["weekly",1])"); },
                  "invalid length 1, expected struct variant Schedule::Weekly with 2 elements"},
        ErrorCase{"schedule empty array", [] { return value_error<Schedule>("[]"); },
                  "invalid length 0, expected internally tagged enum Schedule"},
        ErrorCase{"schedule given a string", [] { return value_error<Schedule>(R"("once")"); },
                  "invalid type: string \"once\", expected internally tagged enum Schedule"},
        ErrorCase{"one-element array expecting",
                  [] { return value_error<Schedule>(R"(["once"])"); },
                  "invalid length 0, expected struct variant Schedule::Once with 1 element"},
        ErrorCase{"fixed array too short",
                  [] { return value_error<std::array<std::uint32_t, 4>>("[1,2,3]"); },
                  "invalid length 3, expected an array of length 4"},
        ErrorCase{"fixed array too long",
                  [] { return value_error<std::array<std::uint32_t, 4>>("[1,2,3,4,5]"); },
                  "invalid length 5, expected fewer elements in array"},
        ErrorCase{"fixed array given a map",
                  [] { return value_error<std::array<std::uint32_t, 4>>("{}"); },
                  "invalid type: map, expected an array of length 4"},
        ErrorCase{"duplicate key in text",
                  [] { return text_error<PlaybackRange>(R"({"start":1,"start":2})"); },
                  "duplicate field `start` at line 1 column 18"},
        ErrorCase{"duplicate unknown key is fine",
                  [] { return text_error<PlaybackRange>(R"({"a":1,"a":2,"start":1,"end":2})"); },
                  "<ok>"},
        ErrorCase{"text cut short",
                  [] { return text_error<std::vector<PlaybackRange>>("[\n  {\n    \"start\": 1"); },
                  "EOF while parsing an object at line 3 column 14"},
        ErrorCase{"number too large for a float",
                  [] { return text_error<std::vector<double>>("[1e400]"); },
                  "number out of range at line 1 column 6"},
        ErrorCase{"empty text", [] { return text_error<std::vector<PlaybackRange>>(""); },
                  "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"trailing characters",
                  [] { return text_error<std::vector<PlaybackRange>>("[] x"); },
                  "trailing characters at line 1 column 4"},
        ErrorCase{"text cut short in a string",
                  [] { return text_error<std::vector<std::string>>("[\"abc"); },
                  "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"text cut short in a list", [] { return text_error<std::vector<int>>("[1, 2"); },
                  "EOF while parsing a list at line 1 column 5"},
        ErrorCase{"control character in a string",
                  [] { return text_error<std::vector<std::string>>("[\"a\x01\"]"); },
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 4"},
        ErrorCase{"lone surrogate escape",
                  [] { return text_error<std::vector<std::string>>(R"(["\ud800"])"); },
                  "lone leading surrogate in hex escape at line 1 column 9"},
        ErrorCase{"bytes that are no UTF-8",
                  [] { return text_error<std::vector<std::string>>("[\"\xff\"]"); },
                  "invalid unicode code point at line 1 column 3"},
        ErrorCase{"unknown escape",
                  [] { return text_error<std::vector<std::string>>(R"(["\q"])"); },
                  "invalid escape at line 1 column 4"},
        ErrorCase{"number without digits after the point",
                  [] { return text_error<std::vector<double>>("[1.]"); },
                  "invalid number at line 1 column 4"},
        ErrorCase{"misspelt literal", [] { return text_error<std::vector<bool>>("[tru]"); },
                  "expected ident at line 1 column 5"},
        ErrorCase{"no value after a key", [] { return text_error<PlaybackRange>(R"({"start":})"); },
                  "expected value at line 1 column 10"},
        ErrorCase{"trailing comma in a list", [] { return text_error<std::vector<int>>("[1,]"); },
                  "trailing comma at line 1 column 4"},
        ErrorCase{"trailing comma in an object",
                  [] { return text_error<PlaybackRange>(R"({"start":1,})"); },
                  "trailing comma at line 1 column 12"},
        ErrorCase{"key without a colon", [] { return text_error<PlaybackRange>(R"({"start"})"); },
                  "expected `:` at line 1 column 9"},
        ErrorCase{"key that is no string", [] { return text_error<PlaybackRange>("{,}"); },
                  "key must be a string at line 1 column 2"},
        ErrorCase{"object closed as a list",
                  [] { return text_error<PlaybackRange>(R"({"start":1])"); },
                  "expected `,` or `}` at line 1 column 11"},
        ErrorCase{"list closed as an object", [] { return text_error<std::vector<int>>("[1}"); },
                  "expected `,` or `]` at line 1 column 3"},
        ErrorCase{"missing field in text",
                  [] { return text_error<std::vector<PlaybackRange>>("[\n {\"start\": 1}\n]"); },
                  "missing field `end` at line 2 column 13"},
        ErrorCase{"bad value in text",
                  [] { return text_error<Weekly>("{\"weekday\": 300, \"time\": \"x\"}"); },
                  "invalid value: integer `300`, expected u8 at line 1 column 15"},
        ErrorCase{"bad string in text",
                  [] { return text_error<Weekly>("{\"weekday\": 3, \"time\": 7}"); },
                  "invalid type: integer `7`, expected a string at line 1 column 24"},
        ErrorCase{"number at the end of text", [] { return text_error<std::uint8_t>("999"); },
                  "invalid value: integer `999`, expected u8 at line 1 column 3"}));

TEST(ReadValues, ObjectAndArrayFormsFillFields) {
  auto r = from_value<PlaybackRange>(nlohmann::json::parse(R"({"start":1,"end":2})"));
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // when it holds an error.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->start, 1.0);
  EXPECT_EQ(r->end, 2.0);
  EXPECT_FALSE(r->video_path);

  auto c = from_value<Config>(nlohmann::json::parse(config_with("note", "null")));
  ASSERT_TRUE(c) << c.error();
  // Proves that 30 came from the field description, since the member itself starts at 0.
  EXPECT_EQ(c->frame_rate, 30u) << "missing key takes its value for absence";
  EXPECT_FALSE(c->note);
  EXPECT_EQ(std::get<Once>(c->schedule).timestamp_ms, 5u);

  // The tag is written last here to show that it need not come first in an object.
  auto w = from_value<Schedule>(
      nlohmann::json::parse(R"({"time":"09:00","weekday":2,"type":"weekly"})"));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(std::get<Weekly>(*w).time, "09:00");
  // Positions after the tag follow the field order of Weekly: 3 goes to weekday and "10:00" to
  // time.
  auto wa = from_value<Schedule>(nlohmann::json::parse(R"(["weekly",3,"10:00"])"));
  ASSERT_TRUE(wa) << wa.error();
  EXPECT_EQ(std::get<Weekly>(*wa).weekday, 3);

  // The parsed value is a double, so this checks that narrowing it gives the same float as the
  // literal 0.1f.
  auto f32 = from_value<float>(nlohmann::json::parse("0.1"));
  ASSERT_TRUE(f32);
  EXPECT_EQ(*f32, 0.1f);
}

TEST(ReadValues, ExternallyTaggedForms) {
  using K = TaskState::Kind;
  auto failed = from_value<TaskState>(nlohmann::json::parse(R"({"failed":"timeout"})"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, (TaskState{K::Failed, "timeout"}));
  // A kind without a payload is also accepted as an object, provided its value is null.
  auto pending = from_value<TaskState>(nlohmann::json::parse(R"({"pending":null})"));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->kind, K::Pending);
  auto running = from_text<TaskState>(R"("running")");
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->kind, K::Running);
  // From text, a number in this place is reported as a syntax-style "expected value" with a
  // position, whereas the same mistake in a parsed value gives "invalid type: integer `3`,
  // expected string or map".
  EXPECT_EQ(text_error<TaskState>("5"), "expected value at line 1 column 1");
}

TEST(Write, CompactKeepsFieldOrderAndNulls) {
  // enabled and note keep their initial values so the test can show that false and an empty
  // optional are written out, the latter as null, instead of being dropped. The frame rate of 60
  // differs from the default of 30, so its appearance in the text comes from the member.
  Config c;
  c.name = "a\"b";
  c.schedule = Weekly{1, "09:00"};
  c.max_retries = 3;
  c.mode = Mode::Instant;
  c.screens = {1, 2};
  c.frame_rate = 60;
  EXPECT_EQ(
      to_compact(c),
      R"({"name":"a\"b","schedule":{"type":"weekly","weekday":1,"time":"09:00"},"maxRetries":3,)"
      R"("enabled":false,"mode":"instant","note":null,"screens":[1,2],"frameRate":60})");
  // Reads the written text back, which shows that the tag placed inside the schedule object is
  // enough to pick the right alternative again.
  auto back = from_text<Config>(to_compact(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<Weekly>(back->schedule).time, "09:00");

  // 0.1f must come out as 0.1. Widened to double first, it would print as 0.10000000149011612.
  Info info{"x", TaskState{TaskState::Kind::Failed, "boom"}, 0.1f,
            nlohmann::json::parse(R"({"b":[1.5,true]})")};
  EXPECT_EQ(to_compact(info),
            R"({"id":"x","status":{"failed":"boom"},"scale":0.1,"extra":{"b":[1.5,true]}})");
  // The value form uses the same shape as the text form, with the message nested under the name of
  // its kind.
  EXPECT_EQ(brisko::json::to_value(info)["status"]["failed"], "boom");
}

TEST(Write, FloatsInShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs sit on both sides of the switches in notation: 1e15 is written in full while 1e16
  // takes an exponent, and 0.00001 is written in full while 0.000001 becomes 1e-6. Whole numbers
  // keep ".0", so they read back as floating point. NaN and infinity become null because JSON has
  // no number for them.
  for (auto [v, text] :
       {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e16, "1e16"},
        Case{1e15, "1000000000000000.0"}, Case{123456.789, "123456.789"}, Case{0.0001, "0.0001"},
        Case{0.00001, "0.00001"}, Case{0.000001, "1e-6"}, Case{1.5e300, "1.5e300"},
        Case{0.0, "0.0"}, Case{NAN, "null"}, Case{INFINITY, "null"}}) {
    EXPECT_EQ(to_compact(v), text) << v;
  }
  EXPECT_EQ(to_compact(0.1f), "0.1");
  // 16777216 is 2^24, the end of the range in which a float holds every whole number, and it still
  // prints without an exponent.
  EXPECT_EQ(to_compact(16777216.0f), "16777216.0");
  // An optional that holds NaN writes the same text as an empty one, so the two cannot be told
  // apart after reading back.
  EXPECT_EQ(to_compact(std::optional<double>(NAN)), "null");
}

TEST(Write, PrettyUsesTwoBlanksPerLevel) {
  // The empty array in extra checks that an empty container stays on one line even inside an
  // indented object.
  Info info{"x", TaskState{TaskState::Kind::Failed, "t"}, 1.0f, nlohmann::json::array()};
  std::vector<Info> list{info};
  EXPECT_EQ(to_pretty(list),
            "[\n"
            "  {\n"
            "    \"id\": \"x\",\n"
            "    \"status\": {\n"
            "      \"failed\": \"t\"\n"
            "    },\n"
            "    \"scale\": 1.0,\n"
            "    \"extra\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(to_pretty(std::vector<Info>{}), "[]");
  // The added line breaks and blanks must not matter to the reader, so the pretty text is read
  // back as well.
  auto back = from_text<std::vector<Info>>(to_pretty(list));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at(0).status.message, "t");
}

TEST(Write, TextsAreValidJson) {
  std::string s = std::string("a\x01\t\xff") + "é";
  EXPECT_EQ(to_compact(s), "\"a\\u0001\\t\xEF\xBF\xBD\xC3\xA9\"");
}

TEST(ReadText, DeepNestingIsRefused) {
  // 100000 open brackets with no closing ones. The depth limit has to stop the reader before it
  // reaches the end of the text, or the error would be about the early end instead.
  std::string deep(100000, '[');
  auto r = from_text<nlohmann::json>(deep);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, so the test does not depend on the column at which
  // the limit is reached.
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
}

}  // namespace
