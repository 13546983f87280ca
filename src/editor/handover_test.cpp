/*
 * Checks the pending slot, the window placement and the file reader in a process where no editor
 * window can be created. The slot is shared by the whole process, so the tests that fill it also
 * take the path out again before they end.
 */
#include "src/editor/handover.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/services.h"

namespace ed = brisko::editor;

TEST(EditorHandOver, PendingPathIsTakenOnce) {
  EXPECT_EQ(ed::take_pending_editor_video(), std::nullopt);
  ed::set_pending_editor_video("/a.mp4");
  ed::set_pending_editor_video("/b.mp4");
  EXPECT_EQ(ed::take_pending_editor_video(), "/b.mp4");
  EXPECT_EQ(ed::take_pending_editor_video(), std::nullopt);
}

TEST(EditorHandOver, WithoutAShellTheWindowFailsButThePathWaits) {
  auto r = ed::open_editor("  /v/clip one.mp4 \n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建窗口失败: ")) << r.error();
  EXPECT_EQ(ed::take_pending_editor_video(), "/v/clip one.mp4");
  // Blanks trim to an empty path, which is not stored, so the slot is still empty after this
  // failed open.
  EXPECT_FALSE(ed::open_editor("   "));
  EXPECT_EQ(ed::take_pending_editor_video(), std::nullopt);
}

TEST(EditorHandOver, WindowIsCentredInLogicalPixels) {
  auto p = ed::editor_position(3840, 2160, 0, 0, 2.0);
  // 3840 / 2 = 1920 logical pixels, and (1920 - 1275) / 2 = 322.5. Likewise (1080 - 800) / 2 =
  // 140.
  EXPECT_DOUBLE_EQ(p.x, 322.5);
  EXPECT_DOUBLE_EQ(p.y, 140);
  auto q = ed::editor_position(1920, 1080, 1920, 0, 1.0);
  EXPECT_DOUBLE_EQ(q.x, 1920 + 322.5);
}

TEST(EditorReadFile, SmallFilesAsBytesLargeOnesRefused) {
  brisko::testing::TempDir dir;
  std::ofstream(dir / "empty");
  EXPECT_TRUE(ed::read_file_binary((dir / "empty").string())->empty());
  // The explicit length of 3 keeps the NUL and the byte after it; without it the string would end
  // after "a".
  std::ofstream(dir / "abc", std::ios::binary) << std::string("a\0\xff", 3);
  EXPECT_EQ(*ed::read_file_binary((dir / "abc").string()),
            (std::vector<std::uint8_t>{'a', 0, 255}));
  EXPECT_TRUE(
      ed::read_file_binary((dir / "missing").string()).error().starts_with("读取文件失败: "));
  {
    std::ofstream big(dir / "big", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file limit + 1 bytes long, the smallest
    // size that is refused.
    big.seekp(static_cast<std::streamoff>(ed::kReadFileBinaryLimitBytes));
    big.put('x');
  }
  auto big = ed::read_file_binary((dir / "big").string());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("文件过大"), std::string::npos) << big.error();
  // A FIFO no one writes blocked the command for ever; a device has no end.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ed::read_file_binary(fifo).error(), "读取文件失败: not a regular file");
  EXPECT_EQ(ed::read_file_binary("/dev/zero").error(), "读取文件失败: not a regular file");
}
