/*
 * Pins the exact error text that argument reading gives in each of its two styles. shell_error
 * reduces one read to a string, which lets a table of cases cover required and optional reads
 * alike. The later tests also call the reader directly, for values that read well and for a bytes
 * payload. A change of wording in the reader or in the JSON conversion shows up here.
 */
#include "foundation/ipc/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using brisko::ipc::Arguments;
using brisko::ipc::ArgumentStyle;
using brisko::ipc::Payload;
using nlohmann::json;

constexpr const char* kCommand = "plugin:window|set_size";

// The error text of reading `key` as T out of `args` in the shell's wording, or "" when it reads.
template <class T>
std::string shell_error(const json& args, const char* key, bool required) {
  const Arguments a(args, kCommand, ArgumentStyle::Shell);
  if (required) {
    auto r = a.required<T>(key);
    return r ? "" : r.error();
  }
  auto r = a.optional<T>(key);
  return r ? "" : r.error();
}

TEST(ShellArguments, BadArgumentsAreWordedTheShellsWay) {
  const std::string framed = "invalid args `width` for command `plugin:window|set_size`: ";
  const std::string missing = "command plugin:window|set_size missing required key width";
  // `error` is the whole expected text; empty means the read must succeed, with a value or with
  // nothing.
  struct Case {
    json args;
    bool required;
    std::string error;
  };
  // Absent, null and non-object arguments end as the bare missing text when required, and as
  // success when optional. "640", 1.5 and true are not JSON integers; 4294967296 is one but
  // exceeds a 32-bit int, hence "in range".
  const std::vector<Case> cases = {
      {json::object(), true, missing},
      {{{"width", nullptr}}, true, missing},
      {json::array(), true, missing},
      {json::object(), false, ""},
      {{{"width", nullptr}}, false, ""},
      {{{"width", 640}}, true, ""},
      {{{"width", -640}}, true, ""},
      {{{"width", "640"}}, true, framed + "expected an integer"},
      {{{"width", 1.5}}, false, framed + "expected an integer"},
      {{{"width", true}}, true, framed + "expected an integer"},
      {{{"width", 4294967296LL}}, true, framed + "expected an integer in range"},
      {{{"width", -4294967296LL}}, false, framed + "expected an integer in range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_error<int>(c.args, "width", c.required), c.error) << c.args.dump();
  }
}

TEST(ShellArguments, EachKindNamesWhatItExpected) {
  const json args = {{"flag", 1}, {"text", 1}, {"any", json::array({1, "a"})}};
  EXPECT_EQ(shell_error<bool>(args, "flag", true),
            "invalid args `flag` for command `plugin:window|set_size`: expected a boolean");
  EXPECT_EQ(shell_error<std::string>(args, "text", false),
            "invalid args `text` for command `plugin:window|set_size`: expected a string");
  const Arguments a(args, kCommand, ArgumentStyle::Shell);
  // json has no shell kind name and takes the value as it is, so the array comes back unchanged.
  EXPECT_EQ(a.optional<json>("any").value(), json::array({1, "a"}));
  EXPECT_EQ(a.value("any"), json::array({1, "a"}));
  EXPECT_TRUE(a.value("absent").is_null());
  EXPECT_EQ(a.invalid("data", "expected an array of bytes").error(),
            "invalid args `data` for command `plugin:window|set_size`: expected an array of bytes");
}

TEST(TableArguments, EveryFailureIsFramedWithTheReadersReason) {
  const json args = {{"width", nullptr}, {"height", "1"}};
  const Arguments a(args, "set_size", ArgumentStyle::Table);
  // The lookup's own reason already names the command, so the framed text names it twice.
  EXPECT_EQ(a.required<std::uint32_t>("x").error(),
            "invalid args `x` for command `set_size`: command set_size missing required key x");
  // The key exists, so the lookup succeeds and the null reaches the conversion, which rejects it.
  // The optional read of the same key below stops at null before converting.
  EXPECT_EQ(a.required<std::uint32_t>("width").error(),
            "invalid args `width` for command `set_size`: invalid type: null, expected u32");
  EXPECT_EQ(
      a.optional<std::uint32_t>("height").error(),
      "invalid args `height` for command `set_size`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(a.optional<std::uint32_t>("width").value(), std::nullopt);

  const Payload bytes = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(Arguments(bytes, "set_size", ArgumentStyle::Table).optional<std::uint32_t>("x").error(),
            "invalid args `x` for command `set_size`: command set_size expected a value for key x "
            "but the IPC call used a bytes payload");
}

}  // namespace
