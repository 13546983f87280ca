#include "src/media_tools/mp4_repair/mp4_repair_untrunc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

#include "foundation/events.h"
#include "foundation/process.h"
#include "src/media_tools/mp4_repair/untrunc_core.h"
#include "tests/support/display_override.h"
#include "tests/support/event_recorder.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace repair = brisko::media_tools::mp4_repair;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An MP4 as the muxer writes it without finishing: H.264 with B-frames and stereo AAC.
void make_recording(const fs::path& path, int seconds, const char* preset = "medium") {
  auto r = brisko::testing::run(
      {"ffmpeg",     "-v",
       "error",      "-y",
       "-f",         "lavfi",
       "-i",         "testsrc2=s=320x240:r=30:d=" + std::to_string(seconds),
       "-f",         "lavfi",
       "-i",         "sine=f=440:d=" + std::to_string(seconds) + ":sample_rate=48000",
       "-ac",        "2",
       "-c:v",       "libx264",
       "-preset",    preset,
       "-c:a",       "aac",
       path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The file cut off where the muxer would still have been writing media data: the index and the
// last fifth of the samples are gone.
void cut_off(const fs::path& from, const fs::path& to) {
  std::string data = bytes_of(from);
  const auto moov = data.find("moov");
  ASSERT_NE(moov, std::string::npos);
  data.resize((moov - 4) * 4 / 5);
  std::ofstream(to, std::ios::binary) << data;
}

// Each packet of a file as "stream size checksum", in file order.
std::vector<std::string> packets(const fs::path& file) {
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0", "-c",
                                 "copy", "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() >= 6) out.push_back(f[0] + f[4] + f[5]);
  }
  std::ranges::sort(out);
  return out;
}

double stream_duration(const fs::path& file, const char* type) {
  auto probe = brisko::testing::ffprobe(file.string());
  for (const auto& s : probe["streams"]) {
    if (s["codec_type"] == type && s.contains("duration"))
      return std::stod(s["duration"].get<std::string>());
  }
  return -1;
}

// A window that changes all over many times a second while it lives, so a recording of the
// screen has a lot to write.
class BusyWindow {
 public:
  BusyWindow() {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    uint32_t values[] = {0, 1};
    // A part of the screen only: the recording must keep up with it on a debug build.
    width_ = 480;
    height_ = 270;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    painter_ = std::jthread([this](std::stop_token stop) {
      std::uint32_t seed = 1;
      while (!stop.stop_requested()) {
        for (int i = 0; i < 200; ++i) {
          seed = seed * 1664525u + 1013904223u;
          uint32_t colour = seed >> 8;
          xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &colour);
          xcb_rectangle_t r{static_cast<int16_t>(seed % width_),
                            static_cast<int16_t>((seed >> 12) % height_), 40, 30};
          xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &r);
        }
        xcb_flush(conn_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~BusyWindow() {
    painter_ = {};
    xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t window_ = 0, gc_ = 0;
  uint16_t width_ = 0, height_ = 0;
  std::jthread painter_;
};

// An X server of the test's own for everything it opens and starts (brisko-invoke inherits the
// display): what it records is only what the test draws, whatever other tests show meanwhile.
struct OwnScreen {
  brisko::testing::PrivateX x{"1280x720x24"};
  brisko::testing::DisplayOverride display{x.display()};
};

// The line that starts a screen recording with system sound into `out` through brisko-invoke.
std::string start_line(const fs::path& out, const char* quality, int audio_bitrate) {
  return R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, )"
         R"("mode": "instant", "capture_system_audio": true, "recording_settings": {"video": )"
         R"({"frame_rate": 15, "quality": ")" +
         std::string(quality) + R"(", "preset": "ultrafast"}, "audio": {"sample_rate": )" +
         R"(48000, "bitrate": )" + std::to_string(audio_bitrate) + R"(}}}, "outputPath": ")" +
         out.string() + "\"}\n";
}

// The repair command, run through brisko-invoke.
brisko::testing::RunOutput repair_through_invoke(const std::string& invoke, const fs::path& damaged,
                                                 const fs::path& reference) {
  return brisko::testing::run(
      {invoke, "repair_mp4_untrunc",
       nlohmann::json{{"brokenPath", damaged.string()}, {"referencePath", reference.string()}}
           .dump()});
}

// brisko-invoke recording through `start`, handed over once the start has answered: the capture
// runs from then on, however long a busy machine took to get there.
struct RunningRecording {
  brisko::process::Child child;
  std::chrono::steady_clock::time_point started;
};
std::optional<RunningRecording> recording_once_started(const std::string& invoke,
                                                       const std::string& start) {
  brisko::process::SpawnOptions options;
  options.stdin_mode = brisko::process::StdinMode::Pipe;
  options.stderr_to = brisko::process::Null{};
  auto child = brisko::process::Child::spawn({invoke}, options);
  if (!child || !child->write_stdin(start + "sleep 60\n")) return std::nullopt;
  std::string answer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    answer += child->take_stdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (answer != "{\"ok\":null}\n") return std::nullopt;
  return RunningRecording{std::move(*child), std::chrono::steady_clock::now()};
}

}  // namespace

TEST(Mp4RepairCore, SliceHeadersGiveThePictureOrder) {
  // Order counts of a B-pyramid: I0 P8 B4 b2 b6 (lsb 0, 8, 4, 2, 6), then wrapping past 16.
  repair::PocCounter poc(4);
  auto slice = [](bool idr, int ref, std::uint32_t lsb) {
    repair::SliceInfo s;
    s.idr = idr;
    s.nal_ref_idc = ref;
    s.poc_lsb = lsb;
    return s;
  };
  EXPECT_EQ(poc.next(slice(true, 3, 0)), 0);
  EXPECT_EQ(poc.next(slice(false, 2, 8)), 8);
  EXPECT_EQ(poc.next(slice(false, 0, 4)), 4);
  EXPECT_EQ(poc.next(slice(false, 2, 14)), 14);
  EXPECT_EQ(poc.next(slice(false, 2, 4)), 20);  // past the wrap
  EXPECT_EQ(poc.next(slice(true, 3, 0)), 0);
}

TEST(Mp4RepairCore, EveryCompleteSampleComesBackInItsPlace) {
  brisko::testing::TempDir dir;
  make_recording(dir / "reference.mp4", 3);
  make_recording(dir / "whole.mp4", 8);
  cut_off(dir / "whole.mp4", dir / "damaged.mp4");
  const std::string damaged_before = bytes_of(dir / "damaged.mp4");
  const std::string reference_before = bytes_of(dir / "reference.mp4");
  auto report = repair::repair((dir / "reference.mp4").string(), (dir / "damaged.mp4").string(),
                               (dir / "fixed.mp4").string());
  ASSERT_TRUE(report) << report.error();
  EXPECT_GT(report->video_samples, 150u);
  EXPECT_GT(report->audio_samples, 200u);
  EXPECT_LT(report->bytes_skipped, 200000u);
  // The repaired packets are the whole file's, byte for byte, as far as the cut left them.
  const auto fixed = packets(dir / "fixed.mp4");
  const auto whole = packets(dir / "whole.mp4");
  ASSERT_EQ(fixed.size(), report->video_samples + report->audio_samples);
  std::vector<std::string> missing;
  std::ranges::set_difference(fixed, whole, std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " packets that the recording did not have";
  // It plays: every picture decodes, in display order, at the recording's rate.
  auto decode = brisko::testing::run(
      {"ffmpeg", "-v", "error", "-i", (dir / "fixed.mp4").string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  auto frames = [&](const fs::path& f) {
    return brisko::testing::run(
               {"ffmpeg", "-v", "error", "-i", f.string(), "-map", "0:v", "-f", "framemd5", "-"})
        .out;
  };
  std::istringstream a(frames(dir / "whole.mp4")), b(frames(dir / "fixed.mp4"));
  int same = 0;
  for (std::string la, lb; std::getline(a, la) && std::getline(b, lb);) {
    if (la[0] == '#') continue;
    if (la.substr(la.rfind(',')) == lb.substr(lb.rfind(','))) ++same;
  }
  EXPECT_GE(same, static_cast<int>(report->video_samples) - 2) << "pictures out of order";
  EXPECT_EQ(bytes_of(dir / "damaged.mp4"), damaged_before);
  EXPECT_EQ(bytes_of(dir / "reference.mp4"), reference_before);
}

TEST(Mp4RepairCore, WhatCannotBeRepairedIsSaid) {
  brisko::testing::TempDir dir;
  make_recording(dir / "reference.mp4", 2);
  std::ofstream(dir / "junk.mp4") << "no mp4 at all";
  auto junk = repair::repair((dir / "reference.mp4").string(), (dir / "junk.mp4").string(),
                             (dir / "o.mp4").string());
  EXPECT_FALSE(junk);
  EXPECT_EQ(brisko::testing::names_in(dir.path()),
            (std::vector<std::string>{"junk.mp4", "reference.mp4"}));
  auto bad_reference = repair::repair((dir / "junk.mp4").string(), (dir / "reference.mp4").string(),
                                      (dir / "o.mp4").string());
  EXPECT_TRUE(bad_reference.error().starts_with("无法打开参考视频")) << bad_reference.error();
  auto onto_input = repair::repair((dir / "reference.mp4").string(), (dir / "junk.mp4").string(),
                                   (dir / "junk.mp4").string());
  EXPECT_FALSE(onto_input);
  EXPECT_EQ(bytes_of(dir / "junk.mp4"), "no mp4 at all");
}

// Bits of an SPS as an encoder writes them, for records no encoder of ours would write.
class SpsWriter {
 public:
  SpsWriter& bits(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
    return *this;
  }
  SpsWriter& ue(std::uint64_t v) {
    int n = 0;
    while ((v + 1) >> (n + 1)) ++n;
    return bits(n, 0).bits(n + 1, v + 1);
  }
  SpsWriter& se(std::int64_t v) { return ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // The avcC record of this SPS: 4-byte NAL lengths, one SPS, no PPS.
  std::vector<std::uint8_t> avcc() const {
    std::vector<bool> b = bits_;
    b.push_back(true);  // rbsp_stop_one_bit
    while (b.size() % 8 != 0) b.push_back(false);
    std::vector<std::uint8_t> sps{0x67};
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>(byte << 1 | b[i + k]);
      sps.push_back(byte);
    }
    sps.resize(sps.size() + 8, 0xff);  // room the reader does not need, as in a real record
    std::vector<std::uint8_t> out{1,
                                  sps[1],
                                  sps[2],
                                  sps[3],
                                  0xff,
                                  0xe1,
                                  static_cast<std::uint8_t>(sps.size() >> 8),
                                  static_cast<std::uint8_t>(sps.size())};
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(0);  // no PPS
    return out;
  }

 private:
  std::vector<bool> bits_;
};

struct SpsFields {
  std::uint64_t profile = 100, sps_id = 0, chroma = 1, depth_luma = 0, depth_chroma = 0;
  bool scaling = false;
  std::int64_t scaling_delta = 0;
  std::uint64_t log2_frame_num = 0, poc_type = 0, log2_poc_lsb = 2, cycle = 0, ref_frames = 4;
};

std::vector<std::uint8_t> sps_record(const SpsFields& f) {
  SpsWriter w;
  w.bits(8, f.profile).bits(16, 0x001f).ue(f.sps_id);
  if (f.profile == 100) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.bits(1, 0);  // separate_colour_plane_flag
    w.ue(f.depth_luma).ue(f.depth_chroma).bits(1, 0).bits(1, f.scaling);
    if (f.scaling) {
      w.bits(1, 1).se(f.scaling_delta);
      for (int j = 1; j < 16; ++j) w.se(0);
      for (int i = 1; i < (f.chroma == 3 ? 12 : 8); ++i) w.bits(1, 0);
    }
  }
  w.ue(f.log2_frame_num).ue(f.poc_type);
  if (f.poc_type == 0) w.ue(f.log2_poc_lsb);
  if (f.poc_type == 1) {
    w.bits(1, 0).se(0).se(0).ue(f.cycle);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(f.cycle, 300); ++i) w.se(1);
  }
  w.ue(f.ref_frames).bits(1, 0).ue(119).ue(67).bits(1, 1);
  return w.avcc();
}

TEST(Mp4RepairCore, SpsFieldsOutsideTheirRangesAreRefused) {
  auto good = repair::parse_avcc(sps_record({}));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->log2_max_frame_num, 4);
  EXPECT_EQ(good->log2_max_poc_lsb, 6);
  EXPECT_EQ(good->nal_length_size, 4);
  SpsFields widest;
  widest.log2_frame_num = 12;
  widest.log2_poc_lsb = 12;
  widest.chroma = 3;
  widest.scaling = true;
  widest.scaling_delta = -128;
  auto wide = repair::parse_avcc(sps_record(widest));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->log2_max_frame_num, 16);
  EXPECT_EQ(wide->log2_max_poc_lsb, 16);

  // Values such a record can carry: they overflowed the sums and shifts made of them.
  const std::pair<const char*, SpsFields> cases[] = {
      {"frame number of 2^31 bits", {.log2_frame_num = 0x7ffffffe}},
      {"frame number of 17 bits", {.log2_frame_num = 13}},
      {"order count of 2^32 bits", {.log2_poc_lsb = 0xfffffffe}},
      {"order count of -2^31 bits", {.log2_poc_lsb = 0x7ffffffc}},
      {"order count of 17 bits", {.log2_poc_lsb = 13}},
      {"order count type 3", {.poc_type = 3}},
      {"order count cycle of 256", {.poc_type = 1, .cycle = 256}},
      {"parameter set 32", {.sps_id = 32}},
      {"chroma format 4", {.chroma = 4}},
      {"15-bit luma", {.depth_luma = 7}},
      {"15-bit chroma", {.depth_chroma = 7}},
      {"scaling step 2^31", {.scaling = true, .scaling_delta = 0x7fffffff}},
      {"scaling step -129", {.scaling = true, .scaling_delta = -129}},
      {"17 reference frames", {.ref_frames = 17}},
  };
  for (const auto& [name, fields] : cases) {
    auto r = repair::parse_avcc(sps_record(fields));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "参考视频的 SPS 无法读取") << name;
  }
}

// The reference's copy with the video track's media time scale replaced.
void with_video_time_scale(const fs::path& from, const fs::path& to, std::uint32_t scale) {
  std::string data = bytes_of(from);
  const auto mdhd = data.find("mdhd");  // the first track is the video
  ASSERT_NE(mdhd, std::string::npos);
  const std::size_t at = mdhd + 4 + 4 + (data[mdhd + 4] == 1 ? 16 : 8);
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(scale >> (24 - 8 * i));
  std::ofstream(to, std::ios::binary) << data;
}

TEST(Mp4RepairCore, AReferenceWhoseClockCannotTimePicturesIsRefused) {
  brisko::testing::TempDir dir;
  make_recording(dir / "reference.mp4", 2, "ultrafast");
  make_recording(dir / "whole.mp4", 3, "ultrafast");
  cut_off(dir / "whole.mp4", dir / "damaged.mp4");
  // A time scale of 0 or 2^32-1 is read as one tick a second: an 8 s recording came out
  // 122,880 s long, and that was answered as a repair.
  for (std::uint32_t scale : {0u, 0xffffffffu, 0x80000000u, 1u, 239u}) {
    SCOPED_TRACE(scale);
    with_video_time_scale(dir / "reference.mp4", dir / "bad.mp4", scale);
    auto r = repair::repair((dir / "bad.mp4").string(), (dir / "damaged.mp4").string(),
                            (dir / "fixed.mp4").string());
    ASSERT_FALSE(r) << r->output;
    EXPECT_TRUE(r.error().starts_with("参考视频的时间刻度无效: ")) << r.error();
  }
  // The coarsest clock kept: one tick per picture of the fastest recording.
  with_video_time_scale(dir / "reference.mp4", dir / "coarse.mp4", 240);
  auto r = repair::repair((dir / "coarse.mp4").string(), (dir / "damaged.mp4").string(),
                          (dir / "fixed.mp4").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(stream_duration(r->output, "video"), stream_duration(r->output, "audio"), 0.2);
  EXPECT_EQ(brisko::testing::names_in(dir.path()),
            (std::vector<std::string>{"bad.mp4", "coarse.mp4", "damaged.mp4", "fixed.mp4",
                                      "reference.mp4", "whole.mp4"}));
}

// A name planted where the repair writes, files that already have its output's name, and two
// repairs of one file at once: nothing is written through a link or replaced, and each repair
// gets a file of its own.
TEST(Mp4RepairCore, WritesOnlyNewFilesAndKeepsEarlierRepairs) {
  brisko::testing::TempDir dir;
  make_recording(dir / "reference.mp4", 2, "ultrafast");
  make_recording(dir / "whole.mp4", 3, "ultrafast");
  cut_off(dir / "whole.mp4", dir / "damaged.mp4");
  std::ofstream(dir / "victim") << "not to be written";
  fs::create_symlink(dir / "victim", dir / "fixed.mp4.part");
  std::ofstream(dir / "fixed.mp4") << "an earlier repair";

  std::optional<brisko::Result<repair::RepairReport>> first, second;
  {
    std::jthread a([&] {
      first = repair::repair((dir / "reference.mp4").string(), (dir / "damaged.mp4").string(),
                             (dir / "fixed.mp4").string());
    });
    std::jthread b([&] {
      second = repair::repair((dir / "reference.mp4").string(), (dir / "damaged.mp4").string(),
                              (dir / "fixed.mp4").string());
    });
  }
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  std::vector<std::string> outputs{(*first)->output, (*second)->output};
  std::ranges::sort(outputs);
  EXPECT_EQ(outputs, (std::vector<std::string>{(dir / "fixed_2.mp4").string(),
                                               (dir / "fixed_3.mp4").string()}));
  for (const auto& o : outputs) {
    auto decode = brisko::testing::run({"ffmpeg", "-v", "error", "-i", o, "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << o << ": " << decode.err;
    EXPECT_EQ(packets(o), packets(dir / "fixed_2.mp4"));
  }
  EXPECT_EQ(bytes_of(dir / "victim"), "not to be written");
  EXPECT_TRUE(fs::is_symlink(dir / "fixed.mp4.part"));
  EXPECT_EQ(bytes_of(dir / "fixed.mp4"), "an earlier repair");
  EXPECT_EQ(brisko::testing::names_in(dir.path()),
            (std::vector<std::string>{"damaged.mp4", "fixed.mp4", "fixed.mp4.part", "fixed_2.mp4",
                                      "fixed_3.mp4", "reference.mp4", "victim", "whole.mp4"}));
}

TEST(Mp4RepairCommand, RepairsBesideTheDamagedFileUnderTheFixedName) {
  brisko::testing::TempDir dir;
  make_recording(dir / "reference.mp4", 2);
  make_recording(dir / "whole.mp4", 4);
  cut_off(dir / "whole.mp4", dir / "clip.final.mp4");
  // Earlier repairs under both names stay as they are.
  std::ofstream(dir / "clip.final_已修复.mp4") << "an older repair";
  std::ofstream(dir / "clip.final_fixed.mp4") << "an older result of the repair program";
  auto sink = std::make_shared<brisko::testing::EventRecorder>();
  auto previous = brisko::events::set_sink(sink);
  auto r =
      repair::repair_mp4_untrunc((dir / "clip.final.mp4").string(),
                                 (dir / "reference.mp4").string(), brisko::testing::build_dir());
  ASSERT_TRUE(r) << r.error();
  brisko::events::set_sink(previous);
  EXPECT_EQ(*r, (dir / "clip.final_已修复_2.mp4").string());
  EXPECT_EQ(bytes_of(dir / "clip.final_已修复.mp4"), "an older repair");
  EXPECT_EQ(bytes_of(dir / "clip.final_fixed.mp4"), "an older result of the repair program");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "mp4-repair-complete");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"input_path", (dir / "clip.final.mp4").string()},
                                               {"output_path", *r}}));
  EXPECT_GT(stream_duration(*r, "video"), 2.5);
  EXPECT_EQ(
      brisko::testing::names_in(dir.path()),
      (std::vector<std::string>{"clip.final.mp4", "clip.final_fixed.mp4", "clip.final_已修复.mp4",
                                "clip.final_已修复_2.mp4", "reference.mp4", "whole.mp4"}));
}

TEST(Mp4RepairCommand, FailuresCarryTheirTexts) {
  brisko::testing::TempDir dir;
  const std::string a = (dir / "a.mp4").string(), b = (dir / "b.mp4").string();
  EXPECT_EQ(repair::repair_mp4_untrunc(a, b).error(), "损坏视频不存在: " + a);
  std::ofstream(a) << "damaged";
  EXPECT_EQ(repair::repair_mp4_untrunc(a, b).error(), "参考视频不存在: " + b);
  std::ofstream(b) << "reference";
  // The repair program fails: its code and both outputs come back.
  auto failed = repair::repair_mp4_untrunc(a, b, brisko::testing::build_dir());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("untrunc 修复失败 (退出码: Some(1)):\nstdout: \nstderr: "))
      << failed.error();
  EXPECT_EQ(bytes_of(a), "damaged");
  // No repair program beside the program nor on the PATH.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", dir.path().c_str(), 1);
  auto missing = repair::run_untrunc_repair(b, a, dir.path());
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing.error(), "未找到 untrunc: \"" + (dir / "untrunc" / "untrunc").string() + "\"");
  // A program that exits 0 but writes nothing.
  fs::create_directories(dir / "fake" / "untrunc");
  fs::create_symlink("/bin/true", dir / "fake" / "untrunc" / "untrunc");
  auto nothing = repair::run_untrunc_repair(b, a, dir / "fake");
  EXPECT_EQ(nothing.error(), "修复失败：未生成输出文件 " + (dir / "a_fixed.mp4").string());
  EXPECT_EQ(repair::exit_code_text(3, 0), "Some(3)");
  EXPECT_EQ(repair::exit_code_text(-1, 9), "None");
}

TEST(Mp4RepairCommand, NeitherAFifoNorAStuckRepairHoldsTheCommand) {
  brisko::testing::TempDir dir;
  const std::string fifo = (dir / "fifo.mp4").string(), file = (dir / "file.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "x";
  // No writer ever comes to the FIFO: the repair program blocked on it for ever.
  EXPECT_EQ(repair::repair_mp4_untrunc(fifo, file).error(), "损坏视频不是普通文件: " + fifo);
  EXPECT_EQ(repair::repair_mp4_untrunc(file, fifo).error(), "参考视频不是普通文件: " + fifo);
  EXPECT_EQ(repair::repair_mp4_untrunc("/dev/zero", file).error(),
            "损坏视频不是普通文件: /dev/zero");
  // The repair program itself meets the FIFO when the command is bypassed.
  auto direct = repair::repair(file, fifo, (dir / "o.mp4").string());
  EXPECT_FALSE(direct);
  // A repair program that never ends is stopped at its time limit.
  fs::create_directories(dir / "stuck" / "untrunc");
  std::ofstream(dir / "stuck" / "untrunc" / "untrunc") << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(dir / "stuck" / "untrunc" / "untrunc", fs::perms::owner_all);
  auto stuck = repair::run_untrunc_repair(file, file, dir / "stuck", std::chrono::seconds(1));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().find("did not finish within 1000 ms and was stopped"), std::string::npos)
      << stuck.error();
  EXPECT_EQ(repair::repair_time_limit(0), std::chrono::minutes(10));
  EXPECT_EQ(repair::repair_time_limit(std::uint64_t{4} << 30), std::chrono::seconds(600 + 4096));
}

// A recording of this program, killed while it records (the encoder keeps up with the screen, so
// what was captured is in the file but for the muxer's last buffer), is repaired with a finished
// recording of the same settings.
TEST(Mp4RepairEndToEnd, ARecordingKilledAfterTenSecondsPlaysAgain) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  OwnScreen screen;
  ASSERT_TRUE(screen.x.ok());
  brisko::testing::TempDir dir;
  BusyWindow busy;
  const std::string invoke = (brisko::testing::build_dir() / "brisko-invoke").string();
  const auto line = [](const fs::path& out) { return start_line(out, "web", 192); };
  const fs::path reference = dir / "reference.mp4", damaged = dir / "damaged.mp4";
  auto finished = brisko::testing::run({invoke}, line(reference) + "sleep 3\nstop_recording {}\n");
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  ASSERT_GT(stream_duration(reference, "video"), 2);

  auto recording = recording_once_started(invoke, line(damaged));
  ASSERT_TRUE(recording) << "the start did not answer";
  std::this_thread::sleep_for(std::chrono::seconds(10));
  recording->child.kill(9);
  recording->child.wait();
  ASSERT_TRUE(fs::exists(damaged));
  EXPECT_LT(stream_duration(damaged, "video"), 0) << "the cut-off recording has no index";
  const std::string before = bytes_of(damaged);

  auto repaired = repair_through_invoke(invoke, damaged, reference);
  ASSERT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  const fs::path fixed = dir / "damaged_已修复.mp4";
  EXPECT_EQ(repaired.out, nlohmann::json(fixed.string()).dump() + "\n");
  // Ten seconds were recorded from the start's answer; the last moments before the kill never
  // reached the disk.
  EXPECT_GE(stream_duration(fixed, "video"), 8.0) << repaired.err;
  EXPECT_GE(stream_duration(fixed, "audio"), 8.0);
  auto decode =
      brisko::testing::run({"ffmpeg", "-v", "error", "-i", fixed.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(bytes_of(damaged), before);
}

// A still screen and silence write a few hundred bytes a second, so the muxer's buffer would hold
// the last many seconds of such a recording when it is killed. Its file is pushed out twice a
// second: the repair brings back all but the last moment before the kill.
TEST(Mp4RepairEndToEnd, AKilledRecordingOfAStillScreenLosesNoMoreThanItsLastMoment) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  OwnScreen screen;
  ASSERT_TRUE(screen.x.ok());
  brisko::testing::TempDir dir;
  const std::string invoke = (brisko::testing::build_dir() / "brisko-invoke").string();
  const auto line = [](const fs::path& out) { return start_line(out, "potato", 128); };
  const fs::path reference = dir / "reference.mp4", damaged = dir / "damaged.mp4";
  auto finished = brisko::testing::run({invoke}, line(reference) + "sleep 2\nstop_recording {}\n");
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;

  // What follows the start's answer until the kill is surely recorded.
  auto recording = recording_once_started(invoke, line(damaged));
  ASSERT_TRUE(recording) << "the start did not answer";
  std::this_thread::sleep_for(std::chrono::seconds(6));
  recording->child.kill(9);
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recording->started).count();
  recording->child.wait();
  const std::string before = bytes_of(damaged);
  EXPECT_LT(before.size(), 200'000u) << "a still screen writes little";

  auto repaired = repair_through_invoke(invoke, damaged, reference);
  ASSERT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  const fs::path fixed = dir / "damaged_已修复.mp4";
  // Half a second of flush interval, and a little for the last packets on their way.
  EXPECT_GE(stream_duration(fixed, "video"), recorded - 1.0) << "recorded " << recorded << " s";
  EXPECT_GE(stream_duration(fixed, "audio"), recorded - 1.0) << "recorded " << recorded << " s";
  EXPECT_EQ(bytes_of(damaged), before);
}
