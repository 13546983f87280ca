/*
 * Tests the export and the probes at two levels: the helpers alone, by the exact arguments and
 * error texts they return, and the whole export on short clips generated for the purpose.
 * End-to-end cases build a clip in a temporary folder, run the export on it, then measure the
 * result with ffprobe. They also compare the folder's complete file listing, which shows both that
 * the output arrived and that no work file stayed behind. Tools are taken from the build folder,
 * so the cases that run them need ffmpeg and ffprobe there as well as for the test helpers.
 */
#include "src/editor/export.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "src/editor/probes.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace ed = brisko::editor;
namespace fs = std::filesystem;

namespace {

// A 3 s clip of 160x120 at 25 fps with a key frame every second, H.264 and AAC.
std::string make_clip(const fs::path& path) {
  // The key-frame interval of 25 pictures at 25 fps puts key frames at 0, 1 and 2 s, the values
  // the key-frame probe test expects. Changing the rate, length or interval here breaks that test
  // and the range limits tested against 3 s.
  auto r =
      brisko::testing::run({"ffmpeg",    "-v",         "error", "-y",
                            "-f",        "lavfi",      "-i",    "testsrc=s=160x120:r=25:d=3",
                            "-f",        "lavfi",      "-i",    "sine=f=440:d=3:sample_rate=48000",
                            "-c:v",      "libx264",    "-g",    "25",
                            "-pix_fmt",  "yuv420p",    "-c:a",  "aac",
                            "-shortest", path.string()});
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value, so they do not compile in
  // a function that returns a string.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path.string();
}

// Gives -1 when ffprobe returned no object, so a missing or unreadable output fails the caller's
// EXPECT_NEAR instead of throwing. ffprobe writes the duration as a JSON string, hence the stod.
double duration_of(const fs::path& path) {
  auto probe = brisko::testing::ffprobe(path.string());
  if (!probe.is_object()) return -1;
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// Takes the first stream of the given type. With no such stream the result is empty, which fails
// the caller's comparison with a readable message.
std::string codec_of(const fs::path& path, const char* type) {
  auto probe = brisko::testing::ffprobe(path.string());
  for (const auto& s : probe["streams"]) {
    if (s["codec_type"] == type) return s["codec_name"];
  }
  return {};
}

ed::ExportRequest request(const std::string& video, const fs::path& output,
                          std::vector<ed::PlaybackRange> ranges) {
  ed::ExportRequest r;
  r.video_path = video;
  r.ranges = std::move(ranges);
  r.output_path = output.string();
  // Matches the clip's own 25 fps, so the cuts neither drop nor repeat pictures to reach another
  // rate.
  r.video_fps = 25;
  return r;
}

// Leftovers beside an output: only the output itself (and the source) may stay.
using brisko::testing::names_in;

}  // namespace

TEST(EditorArguments, CutsSeekAfterTheInputAndScaleOnlyWithBothSizes) {
  // The range becomes a start and a length, not a start and an end: 12.25 - 10 gives "-t 2.250".
  // With -ss after -i, ffmpeg decodes from the beginning and discards up to the start, so a cut
  // need not fall on a key frame.
  ed::PlaybackRange r{10, 12.25, {}};
  auto plain = ed::cut_arguments("/v/in.mp4", r, 29.97, std::nullopt, "/t/segment_001.mp4");
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "-y",        "-hide_banner", "-loglevel", "error",   "-i",
                       "/v/in.mp4", "-ss",          "10.000",    "-t",      "2.250",
                       "-r",        "29.97",        "-pix_fmt",  "yuv420p", "-c:v",
                       "libx264",   "-preset",      "veryfast",  "-c:a",    "aac",
                       "-ar",       "48000",        "-ac",       "2",       "/t/segment_001.mp4"}));
  // Twelve arguments come before the filter, so the rate sits at index 11 and -vf at 12. Without a
  // size, index 12 would hold -pix_fmt.
  auto scaled = ed::cut_arguments("/v/in.mp4", r, 30, std::pair{1920u, 1080u}, "/t/s.mp4");
  ASSERT_EQ(scaled[12], "-vf");
  EXPECT_EQ(scaled[13],
            "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/"
            "2,setsar=1");
  EXPECT_EQ(scaled[11], "30");
  EXPECT_EQ(ed::three_decimals(1.5), "1.500");
  // A NaN must not be printed as "nan" into ffmpeg's arguments; anything not finite becomes zero.
  EXPECT_EQ(ed::three_decimals(std::nan("")), "0.000");
}

TEST(EditorArguments, SecondPassCarriesOnlyTheSetFields) {
  // The text "null" in a field counts the same as an absent field, so neither form may trigger a
  // second pass.
  ed::AdvancedSettingsInput all_null{"null", "null", "null", "null",
                                     "null", "null", "null", "null"};
  EXPECT_FALSE(ed::any_setting_set(all_null));
  EXPECT_FALSE(ed::any_setting_set({}));
  ed::AdvancedSettingsInput rate;
  rate.frame_rate = "30";
  EXPECT_TRUE(ed::any_setting_set(rate));
  EXPECT_EQ(ed::second_pass_arguments("/a_temp.mp4", rate, "/a.mp4"),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-i",
                                      "/a_temp.mp4", "-r", "30", "/a.mp4"}));
  ed::AdvancedSettingsInput full{"libx264", "25", "320x240", "800k", "aac", "1", "44100", "128k"};
  EXPECT_TRUE(ed::check_advanced_settings(full));
  auto args = ed::second_pass_arguments("/i.mp4", full, "/o.mp4");
  // Skips the six fixed arguments up to and including the input, and drops the output at the end.
  // What remains is one option and value pair for each of the eight fields, in declaration order.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end() - 1),
            (std::vector<std::string>{"-c:v", "libx264", "-r", "25", "-vf", "scale=320x240", "-b:v",
                                      "800k", "-c:a", "aac", "-ac", "1", "-ar", "44100", "-b:a",
                                      "128k"}));
}

TEST(EditorArguments, BadSettingsAreRefusedNamingTheField) {
  struct Case {
    // A pointer to member lets one table put its bad value into a different field per row while
    // the others stay unset.
    std::optional<std::string> ed::AdvancedSettingsInput::*field;
    std::string value;
    std::string key;
  };
  // The pattern has to match the whole value: a mere search would accept
  // "1920x1080,drawtext=text=x" and append a second filter to the scale. The empty bitrate is
  // refused too, because a present field counts as set unless it is "null", and the pattern needs
  // at least one digit.
  const Case cases[] = {
      {&ed::AdvancedSettingsInput::resolution, "1920x1080,drawtext=text=x", "resolution"},
      {&ed::AdvancedSettingsInput::resolution, "wide", "resolution"},
      {&ed::AdvancedSettingsInput::video_codec, "-f", "videoCodec"},
      {&ed::AdvancedSettingsInput::audio_codec, "aac -y", "audioCodec"},
      {&ed::AdvancedSettingsInput::frame_rate, "30fps", "frameRate"},
      {&ed::AdvancedSettingsInput::video_bitrate, "5M;", "videoBitrate"},
      {&ed::AdvancedSettingsInput::audio_bitrate, "", "audioBitrate"},
      {&ed::AdvancedSettingsInput::audio_channel, "2.5", "audioChannel"},
      {&ed::AdvancedSettingsInput::sample_rate, "48k", "sampleRate"},
  };
  for (const auto& c : cases) {
    ed::AdvancedSettingsInput s;
    s.*c.field = c.value;
    auto r = ed::check_advanced_settings(s);
    ASSERT_FALSE(r) << c.value;
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
}

TEST(EditorArguments, FrameRatesNoOneMeansAreRefusedNamingTheField) {
  // 2147483648 ran ffmpeg with "-r 2147483648" until it was killed; "99999" turned one second
  // into 102,102 pictures.
  for (const char* text : {"99999", "1001", "2000/1", "0", "0.0", "30/0"}) {
    // These texts all have the right form, so it is the range check that refuses them. "2000/1" is
    // 2000, above the limit, and "30/0" fails on its denominator before any division.
    ed::AdvancedSettingsInput s;
    s.frame_rate = text;
    EXPECT_EQ(ed::check_advanced_settings(s).error(), "高级设置 frameRate 的值无效: \"" +
                                                          std::string(text) +
                                                          "\"（应为大于 0、不超过 1000 的帧率）");
  }
  for (const char* text : {"1000", "240", "30000/1001", "0.5", "23.976"}) {
    ed::AdvancedSettingsInput s;
    // The upper limit is inclusive, so "1000" passes; "30000/1001" is judged by its quotient,
    // about 29.97.
    s.frame_rate = text;
    EXPECT_TRUE(ed::check_advanced_settings(s)) << text;
  }
  brisko::testing::TempDir dir;
  // The content does not matter, since the rate is refused before ffmpeg or ffprobe opens the
  // file. It still has to exist as a regular file, because those checks come earlier.
  std::ofstream(dir / "v.mp4") << "never read";
  for (double fps : {2147483648.0, 1000.5, 0.0, -30.0, 1e308}) {
    auto r = request((dir / "v.mp4").string(), dir / "out.mp4", {{0, 1, {}}});
    // The request's own rate is a double and takes a separate path from the settings' text, with
    // its own error. 1000.5 lies just above the limit, and 1e308 is finite, so it is the limit
    // that stops it.
    r.video_fps = fps;
    auto result = ed::trim_and_concat_video(r, brisko::testing::build_dir());
    ASSERT_FALSE(result) << fps;
    EXPECT_TRUE(result.error().starts_with("videoFps 的值无效: ")) << result.error();
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"v.mp4"}));
}

TEST(EditorArguments, VideosThatAreNoRegularFileAreRefusedBeforeFfmpegWaitsOnThem) {
  brisko::testing::TempDir dir;
  const std::string fifo = (dir / "v.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto build = brisko::testing::build_dir();
  // No writer ever comes to the FIFO: ffprobe and ffmpeg blocked on it for ever.
  EXPECT_EQ(ed::trim_and_concat_video(request(fifo, dir / "out.mp4", {{0, 1, {}}}), build).error(),
            "视频文件不是普通文件: \"" + fifo + "\"");
  EXPECT_EQ(ed::get_video_frame_rate(fifo, build).error(),
            "执行 ffprobe 失败: 视频文件不是普通文件: " + fifo);
  EXPECT_EQ(ed::get_keyframe_timestamps(fifo, build).error(),
            "执行 ffprobe 失败: 视频文件不是普通文件: " + fifo);
  // The duration probe has no error text, just an absent value. The export then skips its
  // past-the-end check, so it cannot rely on this probe to report a bad source.
  EXPECT_EQ(ed::get_video_duration(fifo, build), std::nullopt);
  // The main video passes its check here, so the refusal comes from the separate check of each
  // range's own source, which adds the range's number.
  std::ofstream(dir / "real.mp4") << "x";
  EXPECT_EQ(ed::trim_and_concat_video(request((dir / "real.mp4").string(), dir / "out.mp4",
                                              {{0, 1, brisko::json::FilePath{fifo}}}),
                                      build)
                .error(),
            "第 0 个片段的视频文件不是普通文件: \"" + fifo + "\"");
}

TEST(EditorArguments, RangesAreCheckedInOrderWithTheirNumber) {
  using R = ed::PlaybackRange;
  // Negative zero is accepted because -0.0 < 0 is false.
  EXPECT_TRUE(ed::check_ranges({R{0, 5, {}}, R{-0.0, 1, {}}}));
  EXPECT_EQ(ed::check_ranges({R{5, 5, {}}}).error(), "第 0 个片段时间无效：end 必须大于 start");
  // The second range is both negative and NaN; finiteness is tested first, so that is the error
  // reported. Numbers count from 0, hence 1 for the second range.
  EXPECT_EQ(ed::check_ranges({R{0, 1, {}}, R{-1, std::nan(""), {}}}).error(),
            "第 1 个片段时间无效：start/end 不是有限数值");
  EXPECT_EQ(ed::check_ranges({R{-1, 2, {}}}).error(), "第 0 个片段时间无效：start/end 不能为负数");
  EXPECT_EQ(ed::check_ranges({R{3, 2, {}}}).error(), "第 0 个片段时间无效：end 必须大于 start");
}

TEST(EditorArguments, TemporaryFilesAreNewFilesBesideTheOutput) {
  EXPECT_EQ(ed::extension_text("/v/clip.MOV"), "mov");
  EXPECT_EQ(ed::extension_text("/v/clip"), "mp4");
  brisko::testing::TempDir dir;
  // This is the work file's name without its random letters, standing in for a file the user
  // happens to own.
  std::ofstream(dir / "clip_temp.mp4") << "the user's";
  // Both calls use the same output and kind while the first file still exists, so they can differ
  // only in the random part.
  auto a = ed::create_temporary_output(dir / "clip.mp4", "temp", ".mp4");
  auto b = ed::create_temporary_output(dir / "clip.mp4", "temp", ".mp4");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  for (const auto* t : {&*a, &*b}) {
    EXPECT_EQ(t->path().parent_path(), dir.path());
    EXPECT_TRUE(t->path().filename().string().starts_with("clip_temp_"));
    EXPECT_EQ(t->path().extension(), ".mp4");
  }
  EXPECT_EQ(brisko::testing::read_text(dir / "clip_temp.mp4"), "the user's");
}

// Files beside the output whose names look like the export's own work files, and outputs that
// are no plain file: the export never deletes, replaces or writes through any of them, whether
// it succeeds or fails.
TEST(EditorExport, NeverTouchesFilesBesideTheOutputNorOutputsThatAreNoFile) {
  const auto build = brisko::testing::build_dir();
  // Values follow the struct's declaration order: the sixth is the channel count. One set field is
  // enough to ask for a second pass.
  ed::AdvancedSettingsInput mono{"null", "null", "null", "null", "null", "1", "null", "null"};
  ed::AdvancedSettingsInput bad_codec = mono;
  // The name fits the codec pattern, so the settings check lets it through and ffmpeg fails in the
  // second pass. By then the joined file already lies beside the output and has to be removed.
  bad_codec.video_codec = "nosuchcodec";
  struct Case {
    const char* what;
    const char* source;  // the clip's name
    const char* output;
    std::vector<const char*> bystanders;  // files made beforehand beside the output
    std::optional<ed::AdvancedSettingsInput> settings;
    bool succeeds;
  };
  // Rows with empty settings finish by renaming the joined file; the others go on to the second
  // pass and its own work file. Together they cover both work names, on success and on failure.
  const Case cases[] = {
      {"the source named as the joined file", "clip_temp.mp4", "clip.mp4", {}, {}, true},
      {"the source named as the joined file, second pass fails",
       "v_temp.mkv",
       "v.mkv",
       {},
       bad_codec,
       false},
      {"the source named as the second pass's file", "o_temp_pass.mp4", "o.mp4", {}, mono, true},
      {"bystanders of both names",
       "clip.mp4",
       "out.mp4",
       {"out_temp.mp4", "out_temp_pass.mp4"},
       mono,
       true},
      {"bystanders, export fails",
       "clip.mp4",
       "out.mp4",
       {"out_temp.mp4", "out_temp_pass.mp4"},
       bad_codec,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case keeps the complete listing comparable with that case's expected
    // names.
    brisko::testing::TempDir dir;
    const auto clip = make_clip(dir / c.source);
    const std::string clip_bytes = brisko::testing::read_text(clip);
    std::vector<std::string> expected{c.source};
    for (const char* b : c.bystanders) {
      std::ofstream(dir / b) << "the user's " << b;
      expected.push_back(b);
    }
    if (c.succeeds) expected.push_back(c.output);
    // Vectors compare in order, so the names are sorted like the literal lists in the other tests.
    std::ranges::sort(expected);
    auto req = request(clip, dir / c.output, {{0, 1, {}}});
    req.advanced_settings = c.settings;
    auto r = ed::trim_and_concat_video(req, build);
    EXPECT_EQ(bool(r), c.succeeds) << (r ? "" : r.error());
    EXPECT_EQ(brisko::testing::read_text(clip), clip_bytes);
    for (const char* b : c.bystanders) {
      EXPECT_EQ(brisko::testing::read_text(dir / b), std::string("the user's ") + b);
    }
    EXPECT_EQ(names_in(dir.path()), expected);
    if (c.succeeds) {
      // The tolerance covers whole pictures of 40 ms and AAC frames of 1024 samples, about 21 ms
      // at 48 kHz, which keep a cut from being exactly 1 s.
      EXPECT_NEAR(duration_of(dir / c.output), 1.0, 0.1);
    }
  }

  // Outputs that name a link, a pipe or a device are refused before any work.
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  std::ofstream(dir / "target.mp4") << "linked";
  fs::create_symlink(dir / "target.mp4", dir / "link.mp4");
  // The check uses lstat, which looks at the link itself. Following it would report that nothing
  // exists, and the dangling link would pass as a free name.
  fs::create_symlink(dir / "nowhere.mp4", dir / "dangling.mp4");
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
  for (const fs::path& out : {dir / "link.mp4", dir / "dangling.mp4", dir / "fifo.mp4"}) {
    SCOPED_TRACE(out.string());
    auto r = ed::trim_and_concat_video(request(clip, out, {{0, 1, {}}}), build);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "输出路径不是普通文件: \"" + out.string() + "\"");
  }
  EXPECT_EQ(brisko::testing::read_text(dir / "target.mp4"), "linked");
  EXPECT_TRUE(fs::is_symlink(dir / "link.mp4"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.mp4"));
  EXPECT_FALSE(fs::exists(dir / "nowhere.mp4"));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.mp4"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mp4", "dangling.mp4", "fifo.mp4",
                                                            "link.mp4", "target.mp4"}));
  // The text is not compared because it depends on the user: one who may not write to /dev stops
  // at the folder check, while root reaches the file-type check.
  EXPECT_FALSE(ed::trim_and_concat_video(request(clip, "/dev/null", {{0, 1, {}}}), build));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(EditorExport, TwoRangesJoinToTheirSummedLength) {
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  // The upper-case extension is lowered for choosing the container, yet the output keeps its name
  // as given. The old file under that name is replaced by the final rename.
  const auto out = dir / "out.MP4";
  std::ofstream(out) << "the user's old file";
  // A blank path in the second range falls back to the main video. The lengths add up as 1 + 0.5 =
  // 1.5 s.
  auto r = ed::trim_and_concat_video(
      request(clip, out, {{0, 1, {}}, {2, 2.5, brisko::json::FilePath{"   "}}}),
      brisko::testing::build_dir());
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(duration_of(out), 1.5, 0.1);
  EXPECT_EQ(codec_of(out, "video"), "h264");
  EXPECT_EQ(codec_of(out, "audio"), "aac");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mp4", "out.MP4"}));
}

TEST(EditorExport, GifAndWebmAreMadeFromMp4Segments) {
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  // GIF cannot hold H.264, so the segments are MP4 and the join itself produces the GIF, without a
  // second pass.
  auto gif = ed::trim_and_concat_video(request(clip, dir / "out.gif", {{0, 1, {}}, {2, 2.5, {}}}),
                                       brisko::testing::build_dir());
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(codec_of(dir / "out.gif", "video"), "gif");
  EXPECT_NEAR(duration_of(dir / "out.gif"), 1.5, 0.15);
  // WebM forces a second pass even with no settings. That pass then carries no codec options, and
  // ffmpeg chooses VP9 from the output's extension.
  auto webm = ed::trim_and_concat_video(request(clip, dir / "out.webm", {{0, 1, {}}}),
                                        brisko::testing::build_dir());
  ASSERT_TRUE(webm) << webm.error();
  EXPECT_EQ(codec_of(dir / "out.webm", "video"), "vp9");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mp4", "out.gif", "out.webm"}));
}

TEST(EditorExport, AdvancedSettingsAndTargetSizeReachTheOutput) {
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  auto req = request(clip, dir / "out.mp4", {{0.5, 2, {}}});
  // Odd sizes are rounded down by clearing the lowest bit, 321 to 320 and 201 to 200, since
  // yuv420p with libx264 needs even sides. The 4:3 clip is scaled to fit 200 lines and padded out
  // to 320.
  req.output_width = 321;
  req.output_height = 201;
  // The cut writes 48000 Hz stereo, so one channel at 44100 Hz in the output proves the second
  // pass ran. The size comes from the cut and must survive that pass.
  ed::AdvancedSettingsInput s{"null", "null", "null", "null", "null", "1", "44100", "null"};
  req.advanced_settings = s;
  auto r = ed::trim_and_concat_video(req, brisko::testing::build_dir());
  ASSERT_TRUE(r) << r.error();
  auto probe = brisko::testing::ffprobe((dir / "out.mp4").string());
  for (const auto& st : probe["streams"]) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["width"], 320);
      EXPECT_EQ(st["height"], 200);
    } else {
      EXPECT_EQ(st["channels"], 1);
      EXPECT_EQ(st["sample_rate"], "44100");
    }
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mp4", "out.mp4"}));
}

TEST(EditorExport, FailuresLeaveNoOutputAndTheSourceUntouched) {
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  const auto before = fs::file_size(clip);
  const auto build = brisko::testing::build_dir();
  const auto out = dir / "out.mp4";
  const std::string missing = (dir / "nope.mp4").string();
  EXPECT_EQ(ed::trim_and_concat_video(request(missing, out, {{0, 1, {}}}), build).error(),
            "视频文件不存在: \"" + missing + "\"");
  // An empty list is refused by its own check, because the range check loops over nothing and
  // would succeed.
  EXPECT_EQ(ed::trim_and_concat_video(request(clip, out, {}), build).error(), "ranges 不能为空");
  EXPECT_EQ(ed::trim_and_concat_video(request(clip, out, {{0, 1, brisko::json::FilePath{missing}}}),
                                      build)
                .error(),
            "第 0 个片段的视频文件不存在: \"" + missing + "\"");
  // Not a video: ffmpeg's own complaint comes back.
  std::ofstream(dir / "text.mp4") << "not a video";
  // With no known duration the past-the-end check is skipped, so the file gets as far as the cut
  // and ffmpeg's error is the one returned.
  auto junk =
      ed::trim_and_concat_video(request((dir / "text.mp4").string(), out, {{0, 1, {}}}), build);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("ffmpeg 裁剪失败: ")) << junk.error();
  // A range that starts past the end of its video is refused with its number, also after a
  // good range (whose segment alone would otherwise be exported as if it were all).
  EXPECT_EQ(ed::trim_and_concat_video(request(clip, out, {{10, 11, {}}}), build).error(),
            "第 0 个片段超出视频末尾：start 10.000 秒不小于视频时长 3.000 秒");
  // A start equal to the duration is refused as well, since nothing is left to cut. The first
  // range has already produced a segment by then, and it must not reach the output.
  EXPECT_EQ(ed::trim_and_concat_video(request(clip, out, {{0, 1, {}}, {3, 4, {}}}), build).error(),
            "第 1 个片段超出视频末尾：start 3.000 秒不小于视频时长 3.000 秒");
  // A folder that cannot be written.
  auto unwritable =
      ed::trim_and_concat_video(request(clip, dir / "no" / "dir" / "o.mp4", {{0, 1, {}}}), build);
  // The parent folder does not exist; the access check fails for that just as for missing
  // permission and gives the same message.
  EXPECT_EQ(unwritable.error(), "输出目录不可写: \"" + (dir / "no" / "dir").string() + "\"");
  // Bad settings are refused before anything runs.
  auto bad = request(clip, out, {{0, 1, {}}});
  bad.advanced_settings = ed::AdvancedSettingsInput{};
  bad.advanced_settings->resolution = "1x1,split";
  EXPECT_FALSE(ed::trim_and_concat_video(bad, build));
  // ffmpeg not found.
  EXPECT_TRUE(ed::trim_and_concat_video(request(clip, out, {{0, 1, {}}}), dir.path())
                  .error()
                  .starts_with("ffmpeg 未找到，路径: "));
  EXPECT_EQ(fs::file_size(clip), before);
  // One listing at the end covers every failure above, as they all share this folder; a leftover
  // from any of them would show here.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mp4", "text.mp4"}));
}

TEST(EditorProbes, FrameRateAndKeyFramesOfAClip) {
  brisko::testing::TempDir dir;
  const auto clip = make_clip(dir / "clip.mp4");
  auto rate = ed::get_video_frame_rate(clip, brisko::testing::build_dir());
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_DOUBLE_EQ(*rate, 25.0);
  auto keys = ed::get_keyframe_timestamps(clip, brisko::testing::build_dir());
  ASSERT_TRUE(keys) << keys.error();
  // Fatal, because the lines below index three elements.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_NEAR((*keys)[0], 0, 1e-6);
  EXPECT_NEAR((*keys)[1], 1, 1e-6);
  EXPECT_NEAR((*keys)[2], 2, 1e-6);
  // A missing file is reported under a different prefix from the one the FIFO test expects, so
  // callers can tell the two apart by text.
  auto missing =
      ed::get_video_frame_rate((dir / "nope.mp4").string(), brisko::testing::build_dir());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ffprobe 执行失败: ")) << missing.error();
  EXPECT_TRUE(ed::get_keyframe_timestamps(clip, dir.path())
                  .error()
                  .starts_with("获取 ffprobe 路径失败: briskoenc 未找到，路径: "));
}

TEST(EditorProbes, OutputsAreReadAsFfprobeWritesThem) {
  // The trailing newline of the tool's output must not spoil the denominator.
  EXPECT_DOUBLE_EQ(*ed::parse_frame_rate("30000/1001\n", false), 30000.0 / 1001);
  EXPECT_DOUBLE_EQ(*ed::parse_frame_rate("25/1", false), 25);
  EXPECT_DOUBLE_EQ(*ed::parse_frame_rate("0/0", false), 0);  // asks again
  // A zero numerator over a valid denominator is a rate of 0, not an error, even with the flag
  // set.
  EXPECT_DOUBLE_EQ(*ed::parse_frame_rate("0/1", true), 0);
  EXPECT_EQ(ed::parse_frame_rate("30", false).error(), "帧率格式不正确: 30");
  EXPECT_EQ(ed::parse_frame_rate("", false).error(), "无法获取视频帧率，输出为空");
  EXPECT_EQ(ed::parse_frame_rate("x/1", false).error(), "解析帧率分子失败: invalid float literal");
  EXPECT_EQ(ed::parse_frame_rate("1/", false).error(),
            "解析帧率分母失败: cannot parse float from empty string");
  // With the flag set a zero denominator is an error, whereas "0/0" without it gave 0 above.
  EXPECT_EQ(ed::parse_frame_rate("1/0", true).error(), "帧率分母不能为0");
  // Of the six lines two survive: 2.0, despite its carriage return, and 0.0, and they come back in
  // ascending order. Dropped are the picture without a K flag, the time "N/A", the negative time
  // and the line without a comma.
  EXPECT_EQ(ed::parse_keyframes("2.000000,K__\r\n0.033333,___\n0.000000,K__\nN/A,K__\n-1,K_\nx"),
            (std::vector<double>{0, 2}));
  EXPECT_TRUE(ed::parse_keyframes("").empty());
}
