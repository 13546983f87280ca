/*
 * Checks the join end to end on short generated clips, along with the exact text of list lines,
 * filters and errors. Clips are made with the ffmpeg found by the test helper, while the joins
 * under test get theirs from the build folder. Each test that touches files works in its own
 * temporary folder, and results are read back with ffprobe.
 */
#include "src/media_tools/segment_join/merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace rec = brisko::media_tools::segment_join;

namespace {

// The clips differ only in colour and length: size, 10 frames per second, codec and pixel format
// are the same, which lets them be joined without re-encoding. A failed run marks the test as
// failed but still returns the path.
std::string make_segment(const std::filesystem::path& path, int seconds, const char* colour) {
  auto r = brisko::testing::run(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       std::string("color=c=") + colour + ":s=160x120:r=10:d=" + std::to_string(seconds), "-c:v",
       "libx264", "-pix_fmt", "yuv420p", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path.string();
}

// -1 stands for a file ffprobe gave no object for, so that a comparison with a real duration
// fails.
double duration_of(const std::string& path) {
  auto probe = brisko::testing::ffprobe(path);
  if (!probe.is_object()) return -1;
  return std::stod(probe["format"]["duration"].get<std::string>());
}

}  // namespace

TEST(ConcatList, QuotesAreEscapedAndTheFilterNamesEveryInput) {
  EXPECT_EQ(rec::concat_list_line("/v/a b.mp4"), "file '/v/a b.mp4'\n");
  // The doubled backslash is C++ escaping; the list line itself holds a single one.
  EXPECT_EQ(rec::concat_list_line("/v/it's.mp4"), "file '/v/it'\\''s.mp4'\n");
  EXPECT_EQ(rec::concat_filter(1), "[0:v]concat=n=1:v=1:a=0[out]");
  EXPECT_EQ(rec::concat_filter(3), "[0:v][1:v][2:v]concat=n=3:v=1:a=0[out]");
}

TEST(Merge, RefusesBadInputsBeforeWritingAnything) {
  brisko::testing::TempDir dir;
  EXPECT_EQ(rec::merge_video_segments({}, (dir / "o.mp4").string(), "mp4").error(),
            "没有视频片段需要合成");
  const auto first = make_segment(dir / "a.mp4", 1, "red");
  const std::string missing = (dir / "missing.mp4").string();
  // The existing clip comes first, so the check has to go past a good entry to find the missing
  // one.
  EXPECT_EQ(rec::merge_video_segments({first, missing}, (dir / "o.mp4").string(), "mp4").error(),
            "片段文件不存在: " + missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "o.txt"));
  EXPECT_FALSE(rec::merge_video_segments({first}, (dir / "o\nx.mp4").string(), "mp4"));
}

TEST(Merge, JoinsByStreamCopyWithoutTouchingTheUsersFiles) {
  brisko::testing::TempDir dir;
  // Names that would break an unquoted or carelessly quoted list.
  const auto a = make_segment(dir / "part 1.mp4", 1, "red");
  const auto b = make_segment(dir / "it's part 2.mp4", 2, "blue");
  // The user's own file where a list beside the output would go.
  std::ofstream(dir / "joined.txt") << "my notes";
  // The list goes to the temporary folder: a private one, so that other tests' joins running
  // beside this one do not show in it.
  std::filesystem::create_directory(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // Lets "part 1.mp4" and "joined.mp4" be given as relative paths, while the second segment stays
  // absolute.
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(rec::merge_video_segments({"part 1.mp4", b}, "joined.mp4", "MP4",
                                        brisko::testing::build_dir()))
      << "relative and absolute segment paths";
  // 1 s and 2 s make 3 s; the tolerance of 0.3 s is three frames at 10 per second.
  EXPECT_NEAR(duration_of((dir / "joined.mp4").string()), 3.0, 0.3);
  std::ifstream notes(dir / "joined.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "my notes");
  // Proves that TMPDIR took effect; without that, an empty "tmp" would say nothing about the
  // list's removal.
  EXPECT_EQ(std::filesystem::temp_directory_path(), dir / "tmp");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "the list is removed";
  ::unsetenv("TMPDIR");
  // The working directory belongs to the whole process, so later tests must not start inside this
  // test's folder.
  std::filesystem::current_path("/");
}

TEST(Merge, GifUsesTheConcatFilterAndFfmpegErrorsAreReported) {
  brisko::testing::TempDir dir;
  const auto a = make_segment(dir / "a.mp4", 1, "green");
  const auto b = make_segment(dir / "b.mp4", 1, "white");
  // "Gif" in mixed case also covers the lowercasing that selects the filter route.
  ASSERT_TRUE(rec::merge_video_segments({a, b}, (dir / "out.gif").string(), "Gif",
                                        brisko::testing::build_dir()));
  auto probe = brisko::testing::ffprobe((dir / "out.gif").string());
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["streams"][0]["codec_name"], "gif");
  // A file that is not a video: ffmpeg fails and its error output is the text.
  std::ofstream(dir / "junk.mp4") << "not a video";
  // The junk file exists, so it passes the input checks and only ffmpeg itself can reject it.
  auto r = rec::merge_video_segments({(dir / "junk.mp4").string()}, (dir / "o.mp4").string(), "mp4",
                                     brisko::testing::build_dir());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("视频合成失败: ")) << r.error();
  // Only FFmpeg's last error line, not its banner and output.
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("ffmpeg version"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Invalid data found"), std::string::npos) << r.error();
}

TEST(Merge, MissingFfmpegIsTheLookupsText) {
  brisko::testing::TempDir dir;
  const auto a = make_segment(dir / "a.mp4", 1, "red");
  // The program folder given holds just the clip, so the lookup fails after the list is written,
  // and its text comes back without a prefix.
  auto r = rec::merge_video_segments({a}, (dir / "o.mp4").string(), "mp4", dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("briskoenc 未找到，路径: ")) << r.error();
}
