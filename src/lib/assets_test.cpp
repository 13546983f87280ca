// Serving the packed pages: keys, the entry-page fall-back and content types.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "src/click_show/manager.h"
#include "src/lib/assets.h"

namespace brisko::assets {
namespace {

// BrotliEncoderCompress reads `size` as the room in `out` and overwrites it with the bytes
// written. The check is EXPECT, since ASSERT cannot be used in a function that returns a value.
std::vector<unsigned char> pack(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  // Without this cut the unused tail of the buffer would count as part of the stream.
  out.resize(size);
  return out;
}

TEST(Assets, KeysAreServedAndEveryOtherPathGetsTheEntryPage) {
  const auto index = pack("<html>entry</html>");
  const auto js = pack(std::string(200000, 'x'));  // larger than one output chunk
  const auto svg = pack("<svg/>");
  // An Entry only views its key and bytes, so the packed vectors must outlive the table. The keys
  // stand in sorted order, as in the generated table.
  const std::vector<Entry> table = {
      {"/assets/icon/a.svg", svg}, {"/index.html", index}, {"/main-abc.js", js}};
  struct Case {
    std::string path, key, type;
  };
  // The type follows the entry served, not the path asked for: "/assets/icon/missing.svg" falls
  // back to "/index.html" and so comes back as text/html.
  const std::vector<Case> cases = {
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/main-abc.js", "/main-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/icon/a.svg", "/assets/icon/a.svg", "image/svg+xml"},
      {"/screen-recorder", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/assets/icon/missing.svg", "/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},  // keys are exact
  };
  for (const auto& c : cases) {
    // ASSERT ends the test on an empty result, before `a` is dereferenced below.
    auto a = serve(table, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    EXPECT_EQ(a->content_type, c.type) << c.path;
  }
  EXPECT_EQ(serve(table, "/main-abc.js")->bytes, std::string(200000, 'x'));
  EXPECT_EQ(serve(table, "/nope")->bytes, "<html>entry</html>");
}

TEST(Assets, DamagedStreamsAndMissingEntryPageServeNothing) {
  const std::vector<unsigned char> junk = {1, 2, 3, 4, 5};
  auto good = pack("ok");
  // Without its last byte the stream never reaches its end; decompress must reject it, not return
  // the part it could read.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
  EXPECT_FALSE(decompress(junk));
  EXPECT_FALSE(decompress(truncated));
  // The one key is still served, but an unknown path has no entry page to fall back on.
  const std::vector<Entry> no_entry = {{"/a.js", good}};
  EXPECT_TRUE(serve(no_entry, "/a.js"));
  EXPECT_FALSE(serve(no_entry, "/screen-recorder"));
}

TEST(Assets, ContentTypesByExtension) {
  // Extensions match in any case ("/a.JPG"), unlike keys. The dot in "/x.d/file" belongs to a
  // folder, so that file has no extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.png", "image/png"},
      {"/a.JPG", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},
      {"/help/Microphone.mp4", "video/mp4"},
      {"/font/x.ttf", "font/ttf"},
      {"/a.woff2", "font/woff2"},
      {"/x.d/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// The one-argument serve reads the table generated at build time, so this test checks the real
// pages.
TEST(Assets, ThePackedTableHasTheEntryPage) {
  auto a = serve("/screen-recorder");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, "/index.html");
  EXPECT_NE(a->bytes.find("<html"), std::string::npos);
  const auto table = packed_table();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Entry& x, const Entry& y) { return x.key < y.key; }));
}

// The click-show overlay's blank page gets its renderer from the packed pages, built on its own.
TEST(Assets, ThePackedTableHasTheClickShowRendererAsAScript) {
  auto a = serve(click_show::kRendererPath);
  ASSERT_TRUE(a);
  // A missing renderer would still pass the ASSERT above, because serve answers unknown paths with
  // the entry page; only the key tells them apart.
  EXPECT_EQ(a->key, click_show::kRendererPath);
  EXPECT_EQ(a->content_type, "text/javascript; charset=utf-8");
  EXPECT_NE(a->bytes.find("window.__addTrailPoint"), std::string::npos);
  EXPECT_EQ(a->bytes.find("import "), std::string::npos) << "a blank page loads no module";
}

}  // namespace
}  // namespace brisko::assets
