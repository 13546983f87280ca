// The editor's commands through brisko-invoke, the program's own router without a window.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

using nlohmann::json;

namespace {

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
    EXPECT_NE(r.out.find(std::string(name) + "\n"), std::string::npos) << name;
  }
}

TEST(EditorInvoke, ExportAndProbesFromThePagesJson) {
  brisko::testing::TempDir dir;
  const auto clip = (dir / "clip.mp4").string();
  auto made = brisko::testing::run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=3", "-f", "lavfi",
       "-i", "sine=d=3", "-c:v", "libx264", "-g", "30", "-c:a", "aac", "-shortest", clip});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto out = (dir / "cut.mp4").string();
  json args = {{"videoPath", clip},
               {"ranges", json::array({{{"start", 0}, {"end", 1}},
                                       {{"start", 2}, {"end", 2.5}, {"videoPath", nullptr}}})},
               {"outputPath", out},
               {"videoFps", 30},
               {"format", "mp4"},
               {"advancedSettings", nullptr}};
  auto r = invoke({"trim_and_concat_video", args.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "null\n");
  auto probe = brisko::testing::ffprobe(out);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.5, 0.1);

  auto rate = invoke({"get_video_frame_rate", json{{"videoPath", clip}}.dump()});
  EXPECT_EQ(rate.out, "30.0\n") << rate.err;
  auto keys = invoke({"get_keyframe_timestamps", json{{"videoPath", clip}}.dump()});
  EXPECT_EQ(json::parse(keys.out), json::parse("[0.0,1.0,2.0]")) << keys.err;
  auto bad = invoke(
      {"trim_and_concat_video", json{{"videoPath", clip}, {"ranges", json::array()}}.dump()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("invalid args `outputPath` for command `trim_and_concat_video`"),
            std::string::npos)
      << bad.out;
}
