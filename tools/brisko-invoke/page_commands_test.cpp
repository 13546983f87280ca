// The commands the pages name, checked against what the program registers (`brisko-invoke
// --list`). A page control whose command is missing is otherwise only a hidden button; here it
// is a list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

using Names = std::set<std::string>;

std::string read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(BRISKO_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text between the line that holds `opening` and the first line after it that starts with
// `closing`, without // comments.
std::string block(const std::string& text, const std::string& opening, const std::string& closing) {
  const auto start = text.find(opening);
  if (start == std::string::npos) return {};
  std::istringstream lines(text.substr(text.find('\n', start) + 1));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(closing)) break;
    if (const auto comment = line.find("//"); comment != std::string::npos) line.resize(comment);
    out += line + '\n';
  }
  return out;
}

Names matches(const std::string& text, const std::regex& pattern) {
  Names out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The keys of `CommandMap`: the commands the pages call with typed arguments and results.
Names typed_commands() {
  const std::string map =
      block(read_source("ui/src/ipc/commands.ts"), "export interface CommandMap {", "}");
  return matches(map, std::regex(R"((?:^|\n)  ([a-z0-9_]+):)"));
}

// FALLBACK_NATIVE_COMMANDS: what the pages take to exist when the program sends no list.
Names fallback_commands() {
  const std::string list =
      block(read_source("ui/src/ipc/capabilities.ts"), "FALLBACK_NATIVE_COMMANDS", "];");
  return matches(list, std::regex(R"re("([a-z0-9_]+)")re"));
}

Names registered_commands() {
  auto r =
      brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string(), "--list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Names out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::string listed(const Names& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    typed_ = typed_commands();
    fallback_ = fallback_commands();
    registered_ = registered_commands();
    // The readers found the lists (a changed layout of the files must not pass as "nothing").
    ASSERT_TRUE(typed_.contains("is_recording")) << "CommandMap not found in commands.ts";
    ASSERT_TRUE(fallback_.contains("is_recording")) << "the fallback list not found";
    ASSERT_TRUE(registered_.contains("is_recording"));
  }
  Names typed_, fallback_, registered_;
};

// A command on the fallback list that the program lacks shows a control that fails at its
// first use.
TEST_F(PageCommands, TheFallbackListNamesOnlyRegisteredCommands) {
  const Names missing = minus(fallback_, registered_);
  EXPECT_TRUE(missing.empty()) << "on FALLBACK_NATIVE_COMMANDS but not registered:"
                               << listed(missing);
}

// A registered command the pages call but the fallback list lacks hides its control whenever
// the program's own list is not at hand.
TEST_F(PageCommands, EveryRegisteredCommandThePagesCallIsOnTheFallbackList) {
  Names called_and_registered;
  std::set_intersection(typed_.begin(), typed_.end(), registered_.begin(), registered_.end(),
                        std::inserter(called_and_registered, called_and_registered.end()));
  const Names missing = minus(called_and_registered, fallback_);
  EXPECT_TRUE(missing.empty()) << "registered and typed in commands.ts, not on "
                                  "FALLBACK_NATIVE_COMMANDS:"
                               << listed(missing);
}

// The commands the pages are typed for that no subsystem registers yet: their controls stay
// hidden. Reported, not failed: the list is the work still waiting.
TEST_F(PageCommands, TypedCommandsWithoutARegistrationAreReported) {
  const Names waiting = minus(typed_, registered_);
  std::cout << "Typed in ui/src/ipc/commands.ts, not registered (" << waiting.size()
            << "):" << listed(waiting) << '\n';
  RecordProperty("waiting_commands", static_cast<int>(waiting.size()));
  // Whatever waits is at least not on the fallback list (checked above): its control is
  // hidden, not broken.
  for (const auto& name : waiting) EXPECT_FALSE(fallback_.contains(name)) << name;
}

}  // namespace
