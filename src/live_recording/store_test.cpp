// The task store and its file: what is written, what survives a restart, and the error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "src/live_recording/manager.h"
#include "src/live_recording/recorder.h"
#include "tests/support/services.h"

namespace {

using namespace brisko::live_recording;
namespace fs = std::filesystem;

// A valid config to vary from. Its status is "recording", yet the tasks made from it are expected
// as not_started, so the tests also show that this text is not carried over.
LiveStreamConfig config(const std::string& id) {
  LiveStreamConfig c;
  c.id = id;
  c.title = "t";
  c.room_url = "https://live.bilibili.com/1";
  c.filename = {"{title}"};
  c.directory = {"/tmp"};
  c.interval = 30;
  c.status = "recording";
  return c;
}

// Reads the bytes unchanged, so files with invalid UTF-8 can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(LiveStore, SavesPrettyOwnerOnlyAndNullForAbsentFields) {
  brisko::testing::TempDir dir;
  LiveRecordingManager m;
  EXPECT_TRUE(m.save()) << "no file yet: nothing written, success";
  // The folder "sub" does not exist yet; the save has to create it.
  m.set_tasks_file(dir / "sub" / "live_recording_tasks.json");
  ASSERT_TRUE(m.save());
  EXPECT_EQ(read(dir / "sub" / "live_recording_tasks.json"), "[]");

  m.put(task_from_config(config("a")));
  ASSERT_TRUE(m.save());
  const std::string text = read(dir / "sub" / "live_recording_tasks.json");
  // The whole text is compared, so key names, key order, the indent of two spaces and the missing
  // final line break are all fixed. A renamed or reordered field shows up here.
  EXPECT_EQ(
      text,
      "[\n  {\n    \"id\": \"a\",\n    \"title\": \"t\",\n    \"roomUrl\": "
      "\"https://live.bilibili.com/1\",\n"
      "    \"filename\": \"{title}\",\n    \"directory\": \"/tmp\",\n    \"interval\": 30,\n    "
      "\"line\": 0,\n"
      "    \"cookie\": null,\n    \"proxy\": null,\n    \"convertToMP4\": false,\n    "
      "\"liveUrls\": null,\n"
      "    \"status\": \"not_started\",\n    \"recordingTime\": null,\n    \"fileSize\": null,\n"
      "    \"errorMessage\": null\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub" / "live_recording_tasks.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "cookies and proxy passwords are kept owner-only";
}

// Both records have the id "x", and the second replaces the first. What belongs to a past run,
// such as the status, the time of 120, the size and the error, is reset, since no recording is
// running after a restart.
TEST(LiveStore, LoadKeepsDefinitionsOnlyAndTheLaterOfTwoIds) {
  brisko::testing::TempDir dir;
  write(dir / "f.json", R"([
    {"id":"x","title":"one","roomUrl":"r","filename":"f","directory":"d","interval":5,"line":1,
     "convertToMP4":true,"status":"recording","recordingTime":120,"fileSize":"1.00 MB","errorMessage":"boom"},
    {"id":"x","title":"two","roomUrl":"r","filename":"f","directory":"d","interval":5,"line":1,
     "convertToMP4":true,"status":"error"}])");
  LiveRecordingManager m;
  m.load(dir / "f.json");
  auto all = m.collect();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "two");
  EXPECT_EQ(all[0].status, LiveRecordingStatus::NotStarted);
  EXPECT_FALSE(all[0].recording_time || all[0].file_size || all[0].error_message);
  EXPECT_FALSE(all[0].cookie || all[0].proxy || all[0].live_urls);
}

// The names in a folder that start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// Keeps the order collect() gives, which need not be that of the file: below, a file with "good"
// before "b" is expected as "b", "good".
std::vector<std::string> ids(const LiveRecordingManager& m) {
  std::vector<std::string> out;
  for (const auto& t : m.collect()) out.push_back(t.id);
  return out;
}

// A file that does not read whole is kept as it was under `.bad-<ms>`; the records of it that
// still read are loaded and written back, and later saves never touch the kept copy.
TEST(LiveStore, ABadFileIsKeptAsideAndTheRecordsThatReadAreKept) {
  // The intact record carries a cookie, so the test can show at the end that rewriting the file
  // does not lose it.
  const std::string good =
      R"({"id":"good","title":"t","roomUrl":"r","filename":"f","directory":"d","interval":5,"line":1,"cookie":"SESSDATA=1","convertToMP4":true,"status":"recording"})";
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> loaded;
  };
  // The loss is limited to the record at fault. A wrong status or a negative interval drops that
  // record, and a cut drops what follows the last whole one. A record with a broken byte in its
  // title is still loaded, yet its file counts as bad and is kept aside too.
  const Case cases[] = {
      {"one bad status",
       "[" + good +
           R"(,{"id":"x","title":"t","roomUrl":"r","filename":"f","directory":"d","interval":5,"line":1,"convertToMP4":true,"status":"paused"}])",
       {"good"}},
      {"one negative interval",
       R"([{"id":"x","title":"t","roomUrl":"r","filename":"f","directory":"d","interval":-1,"line":1,"convertToMP4":true,"status":"error"},)" +
           good + "]",
       {"good"}},
      {"a byte that is not UTF-8",
       "[" + good +
           ",{\"id\":\"b\",\"title\":\"\xff\",\"roomUrl\":\"r\",\"filename\":\"f\",\"directory\":"
           "\"d\",\"interval\":5,\"line\":1,\"convertToMP4\":true,\"status\":\"error\"}]",
       {"b", "good"}},
      {"cut off in a record", "[" + good + R"(,{"id":"y","title":"t","roomU)", {"good"}},
      {"cut off after a record", "[" + good + ",", {"good"}},
      {"not json", "not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brisko::testing::TempDir dir;
    const fs::path file = dir / "live_recording_tasks.json";
    write(file, c.content);
    LiveRecordingManager m;
    m.load(file);
    EXPECT_EQ(ids(m), c.loaded);
    const auto kept = files_starting(dir.path(), "live_recording_tasks.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), c.content);
    // When no record could be read, no new file is written: the bad one has been moved away and
    // its place stays empty until the next save.
    if (c.loaded.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      // A second manager reads the file again, which proves that the records reached the disk and
      // not only the memory of the first.
      LiveRecordingManager again;
      again.load(file);
      EXPECT_EQ(ids(again), c.loaded) << "written back";
    }
    // Saving must work again after the bad file was moved, and the copy must still hold the
    // original bytes afterwards.
    ASSERT_TRUE(m.add_and_save(task_from_config(config("new"))));
    EXPECT_NE(read(file).find("\"new\""), std::string::npos);
    EXPECT_EQ(read(kept[0]), c.content);
    if (!c.loaded.empty()) {
      EXPECT_NE(read(file).find("SESSDATA=1"), std::string::npos) << "the cookie is kept";
    }
  }
}

TEST(LiveStore, ATaskFileThatIsNoRegularFileIsNotRead) {
  // A FIFO no one writes blocked the start for ever; a device was read until memory ran out.
  brisko::testing::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fs::path(fifo), fs::path("/dev/zero")}) {
    LiveRecordingManager m;
    m.load(path);
    EXPECT_TRUE(m.collect().empty()) << path;
    // The add is refused and also taken back, so the list stays empty instead of holding a task
    // that would be gone after a restart.
    EXPECT_FALSE(m.add_and_save(task_from_config(config("new")))) << "nothing replaces it";
    EXPECT_TRUE(m.collect().empty());
  }
  // A save that replaced the path would have left a regular file here, so the file types are
  // checked at the end.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST(LiveStore, ABadFileThatCannotBeMovedAsideIsNeverOverwritten) {
  brisko::testing::TempDir dir;
  // A name that takes no ".bad-<ms>" suffix within the file system's limit of 255 bytes.
  const fs::path file = dir / (std::string(250, 'l') + ".json");
  // 250 letters and ".json" make exactly 255 bytes. This write therefore succeeds, while a name
  // with the suffix is too long to be created.
  write(file, "[{\"id\":\"a\",\"cut");
  LiveRecordingManager m;
  m.load(file);
  EXPECT_TRUE(m.collect().empty());
  // The unread file is still in its place, so the manager has to refuse to write there. Otherwise
  // this add would replace records that nobody has a copy of.
  auto added = m.add_and_save(task_from_config(config("new")));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("写入任务文件失败: ")) << added.error();
  EXPECT_TRUE(m.collect().empty());
  EXPECT_EQ(read(file), "[{\"id\":\"a\",\"cut");
}

// A change the task file does not take leaves the list as it was.
TEST(LiveStore, ChangesThatCannotBeSavedAreNotKept) {
  brisko::testing::TempDir dir;
  const fs::path file = dir / "live_recording_tasks.json";
  LiveRecordingManager m;
  m.load(file);
  ASSERT_TRUE(m.add_and_save(task_from_config(config("a"))));
  const std::string saved = read(file);
  fs::remove(file);
  fs::create_directory(file);  // a folder where the file should be: no write can replace it
  EXPECT_FALSE(m.add_and_save(task_from_config(config("b"))));
  // A task with an id that is already present goes through the same call and replaces the old one.
  // When the save fails, the old version must come back, not just the new one vanish.
  auto changed = config("a");
  changed.title = "changed";
  EXPECT_FALSE(m.add_and_save(task_from_config(changed)));
  EXPECT_FALSE(m.remove_and_save("a"));
  EXPECT_EQ(ids(m), std::vector<std::string>{"a"});
  EXPECT_EQ(m.get("a")->title, "t");
  // An unknown id is answered before anything is written: the error is "not found" although the
  // file cannot be replaced at this point.
  EXPECT_EQ(m.remove_and_save("zz").error(), "任务不存在: zz");
  // Once the folder is gone the same manager can save again, so a failed write does not block
  // later ones.
  fs::remove(file);
  ASSERT_TRUE(m.remove_and_save("a"));
  EXPECT_EQ(read(file), "[]");
}

TEST(LiveStore, UpdatesOfAMissingTaskAnswerNotFound) {
  LiveRecordingManager m;
  m.put(task_from_config(config("a")));
  // The error is set before the status on purpose of the check below: the status change that
  // follows must leave it in place.
  ASSERT_TRUE(m.set_error("a", "bad"));
  ASSERT_TRUE(m.update_status("a", LiveRecordingStatus::Monitoring));
  auto a = m.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, LiveRecordingStatus::Monitoring);
  EXPECT_EQ(a->error_message, "bad") << "a status change keeps the last error";
  // Once the task has been taken out, late updates from a recording that is still ending must
  // report it missing and must not create it again.
  ASSERT_TRUE(m.take("a"));
  EXPECT_EQ(m.update_status("a", LiveRecordingStatus::Recording).error(), "任务不存在: a");
  EXPECT_EQ(m.update_progress("a", 1, "1 B").error(), "任务不存在: a");
  EXPECT_TRUE(m.collect().empty());
}

TEST(LiveStore, AFolderThatCannotBeMadeFailsTheSaveButKeepsTheTask) {
  brisko::testing::TempDir dir;
  write(dir / "file", "x");
  LiveRecordingManager m;
  // "file" is a regular file, so no folder can be made below it.
  m.set_tasks_file(dir / "file" / "sub" / "tasks.json");
  m.put(task_from_config(config("a")));
  auto saved = m.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("创建目录失败: ")) << saved.error();
  // put and save are separate steps, and a failed save does not undo the put. That is the
  // difference from add_and_save, which takes its change back.
  EXPECT_EQ(m.collect().size(), 1u);
}

TEST(LiveRecords, ConfigReadingNamesTheFaultyKey) {
  using brisko::json::from_text;
  // All keys but status are present, so the error has to point at that one.
  auto missing = from_text<LiveStreamConfig>(
      R"({"id":"a","title":"t","roomUrl":"r","filename":"f","directory":"d","interval":1,"line":0,"convertToMP4":false})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("status"), std::string::npos) << missing.error();
  // A key the type does not know, here "pageOnly", is ignored, and a cookie of null reads the same
  // as no cookie.
  auto extra = from_text<LiveStreamConfig>(
      R"({"id":"a","title":"t","roomUrl":"r","filename":"f","directory":"d","interval":1,"line":0,"status":"x","convertToMP4":false,"pageOnly":1,"cookie":null})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_FALSE(extra->cookie);
  auto t = task_from_config(*extra);
  EXPECT_EQ(t.status, LiveRecordingStatus::NotStarted) << "the page's status text is not taken";
}

// The recording is one file directly in its folder, whatever the title holds, and the folder is
// a local one: FFmpeg is handed a "file:" name.
TEST(LiveRecords, TheRecordingIsOneFileInALocalFolder) {
  struct Case {
    std::string title;
    std::string name;
  };
  // Each slash or backslash becomes one underscore, and so does each "..". "../../ESCAPED" has two
  // of either and gets four underscores; "a\b/..c" becomes "a_b__c". A colon and spaces stay as
  // they are.
  for (const Case& c :
       {Case{"../../ESCAPED", "____ESCAPED.flv"},
        Case{"https://live.bilibili.com/1", "https:__live.bilibili.com_1.flv"}, Case{"..", "_.flv"},
        Case{"a\\b/..c", "a_b__c.flv"}, Case{"直播 2", "直播 2.flv"}}) {
    LiveStreamConfig cfg = config("a");
    cfg.directory = {"/tmp/live"};
    cfg.title = c.title;
    auto path = build_output_path(cfg);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, "/tmp/live/" + c.name) << c.title;
  }
  // Only a folder that starts with "/" passes. "~/Videos" is refused because the tilde is not
  // expanded, and the error repeats the folder as it was given.
  for (const char* folder : {"http://127.0.0.1:8080/upload", "out", "", "~/Videos", "file:/tmp"}) {
    LiveStreamConfig cfg = config("a");
    cfg.directory = {folder};
    auto path = build_output_path(cfg);
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error(), std::string("保存目录必须是本地绝对路径: ") + folder);
  }
  auto argv =
      recording_arguments("/usr/bin/ffmpeg", config("a"), "https://cdn/x.flv", "/tmp/live/t.flv");
  EXPECT_EQ(argv.back(), "file:/tmp/live/t.flv");
}

TEST(LiveRecords, AFileNameCutShortByANulInTheTitleIsRefused) {
  LiveStreamConfig c = config("a");
  c.directory = {"/tmp/live"};
  // The NUL is added as a single character because a string literal would end at it. The string
  // keeps all its characters, but a file call that takes a C string would see only "show" and lose
  // the extension.
  c.title = std::string("show") + '\0' + ".mp4";
  auto path = brisko::live_recording::build_output_path(c);
  ASSERT_FALSE(path) << *path;
  // The error names the template, not the filled-in name, which could not be shown whole.
  EXPECT_EQ(path.error(), "文件名含有空字符 (NUL): {title}");
  c.title = "show";
  path = brisko::live_recording::build_output_path(c);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, "/tmp/live/show.flv");
}

}  // namespace
