/*
 * Checks the conversion in three layers: the parsing of format names, the exact ffmpeg argument
 * lists, and whole conversions of small clips that make_mp4 generates. The whole conversions run
 * the ffmpeg in the build folder, and ffprobe then reads back the container, codecs, size or
 * duration. Tests that write files work in temporary folders of their own, so they share no state.
 * The last test runs its own executable a second time, and an environment variable decides which
 * half of its body is executed.
 */
#include "src/media_tools/mp4_convert/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace fs = std::filesystem;
using namespace brisko::media_tools::mp4_convert;

namespace {
// A two-second 160x120 clip with a tone, made by the program folder's ffmpeg.
std::string make_mp4(const fs::path& dir, const std::string& name, int fps = 30,
                     double seconds = 2) {
  auto path = (dir / name).string();
  // Both generated inputs are endless, so -t is what ends the clip. The container is named with -f
  // mp4 because a caller may pass a name without an extension, from which ffmpeg could not choose
  // one.
  auto r = brisko::testing::run({(brisko::testing::build_dir() / "ffmpeg").string(),
                                 "-v",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=160x120:rate=" + std::to_string(fps),
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=48000",
                                 "-t",
                                 std::to_string(seconds),
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-c:a",
                                 "aac",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-f",
                                 "mp4",
                                 "-y",
                                 path});
  // EXPECT rather than ASSERT: the fatal form returns without a value, which a function returning
  // a string does not allow.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path;
}
}  // namespace

TEST(OutputFormatText, ParsesWholeTextsInAnyCase) {
  EXPECT_EQ(parse_output_format("MP4"), OutputFormat::Mp4);
  EXPECT_EQ(parse_output_format("Avi"), OutputFormat::Avi);
  EXPECT_EQ(parse_output_format("mov"), OutputFormat::Mov);
  EXPECT_EQ(parse_output_format("flv"), OutputFormat::Flv);
  EXPECT_EQ(parse_output_format("GIF"), OutputFormat::Gif);
  // Blanks are not trimmed and near names are not accepted; an empty text gives no format rather
  // than a default.
  for (const char* bad : {" mp4", "mp4 ", "mpeg", "mkv", ""}) {
    EXPECT_FALSE(parse_output_format(bad).has_value()) << bad;
  }
}

TEST(ConversionArguments, FollowTheFormat) {
  // FLV is the one container here that gets -ar 44100; the AVI list below is otherwise the same.
  EXPECT_EQ(conversion_arguments("a.mp4", "a.flv", OutputFormat::Flv, {}, {}),
            (std::vector<std::string>{"-i", "a.mp4", "-c:v", "libx264", "-c:a", "aac", "-ar",
                                      "44100", "-strict", "experimental", "-y", "a.flv"}));
  EXPECT_EQ(conversion_arguments("a.mp4", "a.avi", OutputFormat::Avi, {}, {}),
            (std::vector<std::string>{"-i", "a.mp4", "-c:v", "libx264", "-c:a", "aac", "-strict",
                                      "experimental", "-y", "a.avi"}));
  struct Case {
    std::optional<std::uint32_t> fps;
    std::optional<std::string> resolution;
    std::string filter;
  };
  // Without a rate the filter falls back to 15 a second. A resolution name outside the known ones,
  // such as "captured" or "900p", adds no scale step, so the size stays. The height of -1 lets
  // ffmpeg derive it from the width and the aspect.
  const Case cases[] = {
      {30, "1080P", "fps=30,scale=1920:-1:flags=lanczos"},
      {std::nullopt, std::nullopt, "fps=15"},
      {24, "2K", "fps=24,scale=2560:-1:flags=lanczos"},
      {10, "480p", "fps=10,scale=854:-1:flags=lanczos"},
      {10, "8k", "fps=10,scale=7680:-1:flags=lanczos"},
      {30, "captured", "fps=30"},
      {30, "900p", "fps=30"},
      {50, "captured", "fps=50"},
      {60, "captured", "fps=50"},  // a GIF's delays are hundredths: 50 a second at most
      {120, "720p", "fps=50,scale=1280:-1:flags=lanczos"},
  };
  for (const auto& c : cases) {
    auto args = conversion_arguments("a.mp4", "a.gif", OutputFormat::Gif, c.fps, c.resolution);
    EXPECT_EQ(args, (std::vector<std::string>{"-i", "a.mp4", "-vf", c.filter, "-c:v", "gif", "-y",
                                              "a.gif"}));
  }
}

TEST(ConvertRecording, Mp4IsReturnedUnchangedAndAMissingInputStartsNothing) {
  // The path does not exist, which shows that Mp4 returns before the input is looked up.
  EXPECT_EQ(convert_recording("/nowhere/x.mp4", OutputFormat::Mp4).value(), "/nowhere/x.mp4");
  // The folder given does hold ffmpeg, so the absent input is the only reason left for this
  // failure.
  auto r =
      convert_recording("/nowhere/x.mp4", OutputFormat::Avi, {}, {}, brisko::testing::build_dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "输入文件不存在: /nowhere/x.mp4");
}

TEST(ConvertRecording, EachContainerIsReadableBesideTheKeptMp4) {
  brisko::testing::TempDir dir;
  auto mp4 = make_mp4(dir.path(), "rec.mp4");
  struct Case {
    OutputFormat format;
    std::string ext;
    std::string video_codec;
    bool audio;
  };
  const Case cases[] = {{OutputFormat::Avi, "avi", "h264", true},
                        {OutputFormat::Mov, "mov", "h264", true},
                        {OutputFormat::Flv, "flv", "h264", true},
                        {OutputFormat::Gif, "gif", "gif", false}};
  for (const auto& c : cases) {
    auto out = convert_recording(mp4, c.format, 10, "captured", brisko::testing::build_dir());
    ASSERT_TRUE(out) << out.error();
    // The extension is replaced, not appended: rec.mp4 becomes rec.avi in the same folder.
    EXPECT_EQ(*out, (dir.path() / ("rec." + c.ext)).string());
    auto probe = brisko::testing::ffprobe(*out);
    ASSERT_FALSE(probe.is_null()) << c.ext;
    // Gathered over all streams, so that the GIF case can also prove that there is no audio
    // stream.
    bool saw_audio = false;
    for (const auto& s : probe["streams"]) {
      if (s["codec_type"] == "video") {
        EXPECT_EQ(s["codec_name"], c.video_codec) << c.ext;
      }
      if (s["codec_type"] == "audio") {
        saw_audio = true;
        // The clip's tone is sampled at 48000 Hz, so 44100 here shows that the audio was
        // resampled.
        if (c.format == OutputFormat::Flv) {
          EXPECT_EQ(s["sample_rate"], "44100");
        }
      }
    }
    EXPECT_EQ(saw_audio, c.audio) << c.ext;
    EXPECT_TRUE(fs::exists(mp4));
  }
}

TEST(ConvertRecording, GifIsScaledByTheResolutionName) {
  brisko::testing::TempDir dir;
  auto mp4 = make_mp4(dir.path(), "clip");  // no extension: the GIF gets one appended
  auto out = convert_recording(mp4, OutputFormat::Gif, 5, "480p", brisko::testing::build_dir());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, mp4 + ".gif");
  auto probe = brisko::testing::ffprobe(*out);
  ASSERT_FALSE(probe.is_null());
  // The 160x120 clip is enlarged to width 854; the height is 854 * 120 / 160 = 640.5, hence the
  // tolerance of one pixel below.
  EXPECT_EQ(probe["streams"][0]["width"], 854);
  EXPECT_NEAR(probe["streams"][0]["height"].get<int>(), 640, 1);  // aspect kept
}

// Delays under 2/100 s play as 1/10 s: a GIF of a 60 fps recording must still play in real time.
TEST(ConvertRecording, GifOfAFastRecordingPlaysAtRealSpeed) {
  brisko::testing::TempDir dir;
  for (const int fps : {60, 30}) {
    auto mp4 = make_mp4(dir.path(), "fast" + std::to_string(fps) + ".mp4", fps, 4);
    auto out = convert_recording(mp4, OutputFormat::Gif, static_cast<std::uint32_t>(fps),
                                 "captured", brisko::testing::build_dir());
    ASSERT_TRUE(out) << out.error();
    auto probe = brisko::testing::ffprobe(*out);
    ASSERT_FALSE(probe.is_null());
    // At 60 fps the rate is capped to 50: 4 s give 200 pictures of 2/100 s, which is 4 s again.
    // Uncapped, 240 pictures shown for 1/10 s each would last 24 s.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 4.0, 0.1)
        << fps << " fps";
  }
}

TEST(ConvertRecording, FfmpegFailuresCarryItsErrorOutput) {
  brisko::testing::TempDir dir;
  auto bogus = dir / "bogus.mp4";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ffmpeg opens the file.
  std::ofstream(bogus) << "not a video";
  auto r =
      convert_recording(bogus.string(), OutputFormat::Mov, {}, {}, brisko::testing::build_dir());
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this is a prefix test. The checks after it
  // want the file named, on a single line and without ffmpeg's version banner.
  EXPECT_EQ(r.error().rfind("ffmpeg 转换失败: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("bogus.mp4"), std::string::npos);
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("ffmpeg version"), std::string::npos) << r.error();

  brisko::testing::TempDir empty;
  // The input exists this time, so the call gets as far as looking for the program, and the error
  // quotes the path that was tried.
  auto missing = convert_recording(bogus.string(), OutputFormat::Mov, {}, {}, empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ffmpeg 未找到，路径: \"" + (empty.path() / "ffmpeg").string() + "\"");
}

TEST(ConvertRecording, FindsFfmpegThroughALinkInTheProgramFolder) {
  brisko::testing::TempDir folder;
  fs::create_symlink(brisko::testing::build_dir() / "ffmpeg", folder / "ffmpeg");
  auto found = find_ffmpeg_for_convert(folder.path());
  ASSERT_TRUE(found);
  brisko::testing::TempDir dir;
  auto mp4 = make_mp4(dir.path(), "a.mp4");
  // The program folder and the recording's folder differ; the output must land beside the
  // recording.
  auto out = convert_recording(mp4, OutputFormat::Flv, {}, {}, folder.path());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (dir.path() / "a.flv").string());
}

// A disk that fills up while ffmpeg writes the converted file: the test runs itself again in a
// mount namespace of its own (`unshare -rm`) with the recording on a 64 KB tmpfs, where ffmpeg
// still ends with exit status 0. The conversion must fail, leave no unfinished file and keep
// the recording (the pipeline deletes the MP4 after a conversion that succeeded).
TEST(ConvertRecording, ADiskThatFillsUpFailsTheConversionAndKeepsTheRecording) {
  // The inner run, on the small disk. Only the script below sets this variable, together with the
  // program folder's, which must not be null when it is turned into a path.
  if (const char* small = std::getenv("BRISKO_CONVERT_SMALL_DISK")) {
    const fs::path mp4 = fs::path(small) / "rec.mp4";
    const auto before = fs::file_size(mp4);
    auto r = convert_recording(mp4.string(), OutputFormat::Avi, {}, {},
                               std::getenv("BRISKO_CONVERT_PROGRAM_FOLDER"));
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().rfind("ffmpeg 转换失败: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(fs::file_size(mp4), before);
    EXPECT_FALSE(fs::exists(fs::path(small) / "rec.avi"));
    // Without this return the inner run would go on to start itself yet again.
    return;
  }
  // A harmless trial command tells whether namespaces are permitted, so a machine that forbids
  // them skips the test instead of failing it.
  if (brisko::testing::run({"unshare", "-rm", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace for a user here (unshare -rm)";
  }
  brisko::testing::TempDir dir;
  const auto mp4 = make_mp4(dir.path(), "rec.mp4");  // about 46 KB; its AVI about 42 KB
  const auto small = dir / "small";
  fs::create_directories(small);
  // The recording of about 46 KB fits into 64 KB, but leaves only some 18 KB for an AVI of about
  // 42 KB. Codes 99 and 98 tell a failed mount from a failed copy, and exec makes the inner test's
  // exit status the script's own. The filter repeats this test's name, so the two must be renamed
  // together.
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; cp \"$2\" \"$1/rec.mp4\" || exit 98; "
      "BRISKO_CONVERT_SMALL_DISK=\"$1\" BRISKO_CONVERT_PROGRAM_FOLDER=\"$3\" exec \"$4\" "
      "--gtest_filter=ConvertRecording.ADiskThatFillsUpFailsTheConversionAndKeepsTheRecording";
  // The second "sh" becomes $0, so the paths start at $1 and need no quoting of their own. The
  // link to the executable is resolved here because inside the shell it would name another
  // program.
  auto r = brisko::testing::run({"unshare", "-rm", "sh", "-c", script, "sh", small.string(), mp4,
                                 brisko::testing::build_dir().string(),
                                 fs::read_symlink("/proc/self/exe").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A skipped test also exits with 0, so the status alone would not show that the inner half ran
  // and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}
