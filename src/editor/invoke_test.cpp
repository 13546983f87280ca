// The editor's commands through brisko-invoke, the program's own router without a window.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

using nlohmann::json;

namespace {

// Runs the program from the build folder with the given arguments and hands back its exit code and
// both output streams.
brisko::testing::RunOutput invoke(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(brisko::testing::build_dir() / "brisko-invoke").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return brisko::testing::run(argv);
}

}  // namespace

TEST(EditorInvoke, EveryMediaCommandIsListed) {
  auto r = invoke({"--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name :
       {"trim_and_concat_video", "open_editor", "take_pending_editor_video", "get_video_frame_rate",
        "get_keyframe_timestamps", "read_file_binary", "merge_video_segments",
        "get_editor_video_url", "capture_screenshot", "repair_mp4_untrunc"}) {
    // The added newline makes the name end its line, so a longer command that merely starts with
    // it does not count.
    EXPECT_NE(r.out.find(std::string(name) + "\n"), std::string::npos) << name;
  }
}

TEST(EditorInvoke, ExportAndProbesFromThePagesJson) {
  brisko::testing::TempDir dir;
  const auto clip = (dir / "clip.mp4").string();
  // Three seconds at 30 frames per second with a key frame at least every 30 frames: the key-frame
  // check below relies on this for 0, 1 and 2 seconds.
  auto made = brisko::testing::run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=3", "-f", "lavfi",
       "-i", "sine=d=3", "-c:v", "libx264", "-g", "30", "-c:a", "aac", "-shortest", clip});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto out = (dir / "cut.mp4").string();
  // Whole and fractional times are mixed, and the optional values are given as explicit nulls,
  // which the command has to accept like absent ones.
  json args = {{"videoPath", clip},
               {"ranges", json::array({{{"start", 0}, {"end", 1}},
                                       {{"start", 2}, {"end", 2.5}, {"videoPath", nullptr}}})},
               {"outputPath", out},
               {"videoFps", 30},
               {"format", "mp4"},
               {"advancedSettings", nullptr}};
  auto r = invoke({"trim_and_concat_video", args.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A command that succeeds without a value prints JSON null.
  EXPECT_EQ(r.out, "null\n");
  auto probe = brisko::testing::ffprobe(out);
  // The ranges last 1 s and 0.5 s. The tolerance leaves room for cuts that fall on whole video
  // frames and audio packets.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.5, 0.1);

  auto rate = invoke({"get_video_frame_rate", json{{"videoPath", clip}}.dump()});
  // The rate is a floating-point number in the reply, so a whole value keeps its ".0".
  EXPECT_EQ(rate.out, "30.0\n") << rate.err;
  auto keys = invoke({"get_keyframe_timestamps", json{{"videoPath", clip}}.dump()});
  EXPECT_EQ(json::parse(keys.out), json::parse("[0.0,1.0,2.0]")) << keys.err;
  // The ranges are empty as well, but the missing argument is what has to be reported.
  auto bad = invoke(
      {"trim_and_concat_video", json{{"videoPath", clip}, {"ranges", json::array()}}.dump()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("invalid args `outputPath` for command `trim_and_concat_video`"),
            std::string::npos)
      << bad.out;
}

// A disk that fills up while ffmpeg writes: a small tmpfs in a mount namespace of the test's
// own (`unshare -rm`), where brisko-invoke runs the export. ffmpeg then still exits with 0.
TEST(EditorInvoke, AFullDiskFailsTheExportAndLeavesNothingUnderTheOutputName) {
  // Tries the namespace on a command that does nothing, so a system that forbids it skips the test
  // instead of failing it.
  if (brisko::testing::run({"unshare", "-rm", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace for a user here (unshare -rm)";
  }
  brisko::testing::TempDir dir;
  const auto clip = (dir / "clip.mp4").string();
  // Two halves of about 33 KB each as cut: one fits on the 48 KB disk, two do not.
  auto made = brisko::testing::run({"ffmpeg",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=s=320x240:r=25:d=3",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=f=440:d=3:sample_rate=48000",
                                    "-c:v",
                                    "libx264",
                                    "-g",
                                    "25",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-c:a",
                                    "aac",
                                    "-shortest",
                                    clip});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The mount point has to exist before the script runs. The tmp folder beside it stays on the
  // ordinary disk and gives the join cases room for their pieces.
  const auto small = dir / "small";
  std::filesystem::create_directories(small);
  std::filesystem::create_directories(dir / "tmp");
  // Two adjoining ranges cover the whole clip, so the export has to cut two pieces and then join
  // them.
  const json args = {
      {"videoPath", clip},
      {"ranges", json::array({{{"start", 0}, {"end", 1.5}}, {{"start", 1.5}, {"end", 3}}})},
      {"outputPath", (small / "out" / "cut.mp4").string()},
      {"videoFps", 25},
      {"format", "mp4"}};
  const std::string invoke_path = (brisko::testing::build_dir() / "brisko-invoke").string();
  // The page's own join of recorded pieces: two copies of the clip do not fit.
  const json join = {{"segments", json::array({clip, clip})},
                     {"outputPath", (small / "out" / "joined.mp4").string()},
                     {"outputFormat", "mp4"}};
  // The script prints the reply, then what is left in the output folder and the export's
  // temporary folder on the small disk (the disk goes away with the namespace).
  const std::string script =
      "mount -t tmpfs -o size=48k tmpfs \"$1\" || exit 99; mkdir -p \"$1/out\" \"$1/tmp\"; "
      "TMPDIR=\"$2\" \"$3\" \"$4\" \"$5\"; "
      "echo left:; ls -A \"$1/out\"; ls -A \"$1/tmp/brisko-ravo-editor\" 2>/dev/null; true";
  // tmpdir decides which step runs out of space. args is a reference, so the JSON objects above
  // must outlive the cases.
  struct Case {
    const char* what;
    std::string tmpdir;
    const char* command;
    const json& args;
    const char* error;
  };
  // In the first case the pieces go to the small disk, where 33 + 33 KB exceed 48 KB during the
  // cut. In the other two the temporary folder is on the ordinary disk, so only the joined output
  // meets the limit.
  for (const Case& c : {Case{"the cut fills the disk", (small / "tmp").string(),
                             "trim_and_concat_video", args, "ffmpeg 裁剪失败: "},
                        Case{"the export's join fills the disk", (dir / "tmp").string(),
                             "trim_and_concat_video", args, "视频合成失败: "},
                        Case{"a join of pieces fills the disk", (dir / "tmp").string(),
                             "merge_video_segments", join, "视频合成失败: "}}) {
    // The second "sh" fills $0, so $1 is the small folder, $2 the temporary folder, $3 the
    // program, $4 the command and $5 its JSON. The script ends in true, so a failed command shows
    // in the reply, not in the exit code; 99 is kept for a failed mount.
    auto r = brisko::testing::run({"unshare", "-rm", "sh", "-c", script, "sh", small.string(),
                                   c.tmpdir, invoke_path, c.command, c.args.dump()});
    ASSERT_NE(r.exit_code, 99) << c.what << ": " << r.err;
    // The marker splits the output: the reply comes before it, the folder listings after it.
    const auto left = r.out.find("left:\n");
    ASSERT_NE(left, std::string::npos) << c.what << ": " << r.out << r.err;
    const std::string reply = r.out.substr(0, left);
    EXPECT_NE(reply.find(c.error), std::string::npos) << c.what << ": " << reply;
    // The prefix alone would also match an unrelated ffmpeg failure; the system's own message ties
    // the error to the full disk.
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << c.what << ": " << reply;
    // An exact match means both listings were empty. In the first case that also covers the
    // export's temporary folder, which is on the small disk there.
    EXPECT_EQ(r.out.substr(left), "left:\n") << c.what;  // nothing under the output's name
  }
}
