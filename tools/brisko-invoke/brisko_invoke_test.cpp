/*
 * Runs the built brisko-invoke binary as a child process and compares its exit status, standard
 * output and standard error with expected text. Each call starts a new process, so only files on
 * disk carry over from one call to the next. Where --test-commands is passed, the replies come
 * from small diagnostic commands with predictable results; the other runs use the ordinary command
 * table. The last test feeds path arguments with a NUL to many commands and watches a temporary
 * directory for side effects.
 */
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

using brisko::testing::run;

std::string invoke_path() {
  return (brisko::testing::build_dir() / "brisko-invoke").string();
}

// Splits at '\n' and adds no empty piece for a closing newline: "a\nb\n" gives "a" and "b", while
// "a\n\nb" keeps the empty middle one. A last piece without a newline is returned too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // When no newline was left, end is the text size, so start moves past it and the loop stops.
    start = end + 1;
  }
  return out;
}

TEST(BriskoInvoke, ListsRegisteredNames) {
  auto r = run({invoke_path(), "--test-commands", "--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto names = lines(r.out);
  for (const char* name : {"test_echo", "test_emit", "test_fail", "test_sleep"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Covers the whole output, so the program's own commands and the diagnostic ones must form one
  // sorted list.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto described = run({invoke_path(), "--test-commands", "--describe"});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  // The newline in the searched text pins the end of the line: a further parameter after ms would
  // fail the check.
  EXPECT_NE(described.out.find("test_sleep async ms:uint32\n"), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("test_emit sync event:text payload:any? label:text?\n"),
            std::string::npos)
      << described.out;

  auto plain = run({invoke_path(), "--list"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("test_echo"), std::string::npos)
      << "diagnostic commands only on request";
}

TEST(BriskoInvoke, RunsOneCommand) {
  auto ok = run({invoke_path(), "--test-commands", "test_echo", R"({"value":{"a":[1,2.5,"x"]}})"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // Numbers keep their kind on the way through: 1 does not come back as 1.0. The reply is compact
  // JSON on one line.
  EXPECT_EQ(ok.out, "{\"a\":[1,2.5,\"x\"]}\n");

  // Without a JSON argument the tool uses {}, the optional value is absent, and test_echo answers
  // null.
  auto empty = run({invoke_path(), "--test-commands", "test_echo"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "null\n");

  auto failed = run({invoke_path(), "--test-commands", "test_fail", R"({"message":"不行"})"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "\"不行\"\n");

  // -1 does not fit an unsigned 32-bit number, so the reply names the argument, the command and
  // the rejected value.
  auto bad = run({invoke_path(), "--test-commands", "test_sleep", R"({"ms":-1})"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "\"invalid args `ms` for command `test_sleep`: invalid value: integer `-1`, expected "
            "u32\"\n");
}

TEST(BriskoInvoke, UnknownCommandIsNotFound) {
  auto r = run({invoke_path(), "no_such_command", "{}"});
  // An unknown name is a failed reply with status 1, not a usage error, which exits with 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\"Command no_such_command not found\"\n");
}

TEST(BriskoInvoke, EventsGoToStandardError) {
  auto r = run({invoke_path(), "--test-commands", "test_emit",
                R"({"event":"recording-stopped","payload":"id1"})"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  // Searched for, not compared whole, because log records share standard error with the events.
  EXPECT_NE(r.err.find("event recording-stopped \"id1\"\n"), std::string::npos) << r.err;

  auto to = run({invoke_path(), "--test-commands", "test_emit",
                 R"({"event":"camera-style-change","payload":{"s":1},"label":"main"})"});
  EXPECT_NE(to.err.find("event-to main camera-style-change {\"s\":1}\n"), std::string::npos)
      << to.err;
}

TEST(BriskoInvoke, ReadsCommandLinesInOneProcess) {
  // Eight lines go in and five replies come out: the blank line, the # line and the "sleep 0.05"
  // line print nothing. The replies after the failed ones show that an error does not stop the
  // run.
  auto r = run({invoke_path(), "--test-commands"},
               "test_sleep {\"ms\": 20}\n"
               "\n"
               "# a comment\n"
               "sleep 0.05\n"
               "test_echo {\"value\": [true]}\n"
               "Test_echo\n"
               "test_fail {\"message\": \"a \\\"b\\\"\"}\n"
               "test_echo not json\n");
  EXPECT_EQ(r.exit_code, 1) << "some replies were errors";
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[0], "{\"ok\":20}");
  EXPECT_EQ(got[1], "{\"ok\":[true]}");
  // Command names are matched with their case: Test_echo is not test_echo.
  EXPECT_EQ(got[2], "{\"error\":\"Command Test_echo not found\"}");
  EXPECT_EQ(got[3], "{\"error\":\"a \\\"b\\\"\"}");
  // Only the presence of the error key is checked, so the wording for unparsable arguments may
  // change freely.
  EXPECT_TRUE(nlohmann::json::parse(got[4]).contains("error"));

  auto all_ok = run({invoke_path(), "--test-commands"}, "test_echo {}\n");
  EXPECT_EQ(all_ok.exit_code, 0);
  EXPECT_EQ(all_ok.out, "{\"ok\":null}\n");
}

}  // namespace

namespace {

// A NUL inside a path would cut it short where it reaches the system: "keep.txt\0.mp4" is
// keep.txt. Every command that takes a path refuses it, naming the argument, before any file
// is touched.
TEST(BriskoInvoke, PathsWithANulCharacterAreRefusedBeforeAnyFileIsTouched) {
  brisko::testing::TempDir dir;
  const std::string keep = (dir / "keep.txt").string();
  std::ofstream(keep) << "kept";
  // The six characters of a JSON escape, not a NUL byte: a process argument ends at its first NUL,
  // so the character can only arise when the tool parses the JSON.
  const std::string nul = "\\u0000";
  // key is the argument the error must name. For a path nested deeper it is the outermost
  // argument, as with ranges, params and config. Commands with two paths, such as copy_file,
  // appear once for each, with the other path free of a NUL.
  struct Case {
    std::string command, key, args;
  } cases[] = {
      {"delete_file", "path", R"({"path":")" + keep + nul + R"(.mp4"})"},
      {"create_dir", "path", R"({"path":")" + keep + nul + R"(/sub"})"},
      {"copy_file", "target", R"({"source":")" + keep + R"(","target":")" + keep + nul + R"(x"})"},
      {"copy_file", "source", R"({"source":")" + keep + nul + R"(x","target":")" + keep + R"(2"})"},
      {"get_file_info", "inputPath", R"({"inputPath":"a.mp4)" + nul + R"(.txt"})"},
      {"get_disk_space_info", "path", R"({"path":")" + dir.path().string() + nul + R"(x"})"},
      {"merge_video_segments", "segments",
       R"({"segments":[")" + keep + nul + R"(.mp4"],"outputPath":"o.mp4","outputFormat":"mp4"})"},
      {"merge_video_segments", "outputPath",
       R"({"segments":[")" + keep + R"("],"outputPath":")" + keep + nul +
           R"(.mp4","outputFormat":"mp4"})"},
      {"read_file_binary", "path", R"({"path":")" + keep + nul + R"(.png"})"},
      {"open_editor", "videoPath", R"({"videoPath":")" + keep + nul + R"(.mp4"})"},
      {"get_video_frame_rate", "videoPath", R"({"videoPath":")" + keep + nul + R"(.mp4"})"},
      {"get_keyframe_timestamps", "videoPath", R"({"videoPath":")" + keep + nul + R"(.mp4"})"},
      {"get_editor_video_url", "videoPath", R"({"videoPath":")" + keep + nul + R"(.mp4"})"},
      {"trim_and_concat_video", "outputPath",
       R"({"videoPath":")" + keep + R"(","ranges":[],"outputPath":")" + keep + nul +
           R"(.mp4","videoFps":30,"format":"mp4"})"},
      {"trim_and_concat_video", "ranges",
       R"({"videoPath":")" + keep + R"(","ranges":[{"start":0,"end":1,"videoPath":")" + keep + nul +
           R"(.mp4"}],"outputPath":")" + keep + R"(.mp4","videoFps":30,"format":"mp4"})"},
      {"repair_mp4_untrunc", "brokenPath",
       R"({"brokenPath":")" + keep + nul + R"(.mp4","referencePath":")" + keep + R"("})"},
      {"capture_screenshot", "outputDir",
       R"({"captureTarget":{"type":"screen"},"outputDir":")" + dir.path().string() + nul +
           R"(x"})"},
      {"load_config", "path", R"({"path":")" + keep + nul + R"(.json"})"},
      {"get_product_config", "path", R"({"productId":"p","path":")" + keep + nul + R"(.json"})"},
      {"set_recording_params_cmd", "params",
       R"({"params":[["screen",1], true, false, null, null, null, true,
           [[30,"web","medium"],[48000,128]], ")" +
           keep + nul + R"(.mp4", "screen"]})"},
      {"add_live_recording_task", "config",
       R"({"config":{"id":"a","title":"t","roomUrl":"https://example.com/1","filename":"f",)"
       R"("directory":")" +
           dir.path().string() + nul + R"(x","interval":30,"line":0,"status":""}})"},
  };
  for (const auto& c : cases) {
    auto r = run({invoke_path(), c.command, c.args});
    EXPECT_EQ(r.exit_code, 1) << c.command << " " << r.out;
    EXPECT_EQ(r.out, "\"invalid args `" + c.key + "` for command `" + c.command +
                         "`: invalid value: a path with a NUL character, expected a path without "
                         "one\"\n")
        << c.command;
    // Checked after each command, since a path cut at the NUL would often be keep.txt itself,
    // which delete_file would remove.
    EXPECT_TRUE(std::filesystem::exists(keep)) << c.command;
  }
  // The target of the copy_file case with the bad source; it would appear if that source were cut
  // to keep.txt and copied.
  EXPECT_FALSE(std::filesystem::exists(dir / "keep.txt2"));
  // keep.txt must be the only entry left, which also catches a file or folder that some command
  // created under another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
