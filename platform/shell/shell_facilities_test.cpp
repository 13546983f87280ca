// The shell's facilities that need no window: shortcut texts, the autostart entry, the
// file-system scope, the window-state file and the updater's checks.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/shell/autostart.h"
#include "platform/shell/fs_scope.h"
#include "platform/shell/global_shortcuts.h"
#include "platform/shell/updater.h"
#include "platform/shell/window_state.h"
#include "tests/support/services.h"

namespace brisko::shell {
namespace {

namespace fs = std::filesystem;

using brisko::testing::read_text;

// Runs a table of accepted texts and then a list of refused ones through to_accelerator. The
// accepted rows fix the details: a letter key comes out in lower case, modifiers keep their order,
// and some key names change, so "Ctrl+PageDown" gives "<Ctrl>Page_Down". The "cmdorctrl+1" row
// shows that modifier names match in any case.
TEST(Accelerator, PageShortcutTextsBecomeDesktopAccelerators) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"CommandOrControl+H", "<Ctrl>h"},    {"CommandOrControl+Alt+Shift+R", "<Ctrl><Alt><Shift>r"},
      {"Alt+Space", "<Alt>space"},          {"Shift+F12", "<Shift>F12"},
      {"Ctrl+PageDown", "<Ctrl>Page_Down"}, {"Super+ArrowUp", "<Super>Up"},
      {"cmdorctrl+1", "<Ctrl>1"},
  };
  for (const auto& [in, out] : ok) {
    // A failed result has no text to compare, so the assertion ends the test before *r is read.
    auto r = to_accelerator(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
  }
  // Each text breaks one rule: nothing at all, a modifier without a key, an empty part before the
  // key, two keys, a key ahead of its modifier, or a key name that is not known.
  for (const std::string bad :
       {"", "Ctrl+", "+H", "Ctrl+H+J", "H+Ctrl", "Ctrl+F25", "Ctrl+Nope", "Ctrl++"}) {
    EXPECT_FALSE(to_accelerator(bad)) << "accepted: " << bad;
  }
}

TEST(Autostart, EntryStartsTheProgramAndCanBeRemoved) {
  testing::TempDir dir;
  // The path holds a space and a "$" so that quoting and escaping both show up in the Exec line.
  // Nothing here creates the "autostart" folder, so enabling has to.
  AutostartEntry e{dir / "autostart" / "brisko-ravo.desktop", "brisko", "/opt/brisko ravo/bin$x"};
  // A missing entry file counts as disabled, not as an error.
  EXPECT_FALSE(autostart_enabled(e));
  ASSERT_TRUE(enable_autostart(e));
  EXPECT_TRUE(autostart_enabled(e));
  const std::string text = read_text(e.file);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  // The newlines on both sides make the search match a whole line, so a longer key ending in
  // "Name" would not pass.
  EXPECT_NE(text.find("\nName=brisko\n"), std::string::npos) << text;
  // Quoted, with "$" escaped, and the escape's backslash itself escaped for the string value.
  EXPECT_NE(text.find("\nExec=\"/opt/brisko ravo/bin\\\\$x\"\n"), std::string::npos) << text;
  ASSERT_TRUE(disable_autostart(e));
  EXPECT_FALSE(autostart_enabled(e));
  EXPECT_TRUE(disable_autostart(e));  // removing twice is fine

  // A path without special characters stays unquoted.
  EXPECT_EQ(desktop_exec("/usr/bin/brisko_ravo"), "/usr/bin/brisko_ravo");
  // A single "%" starts a field code in an Exec line, so a literal one is doubled.
  EXPECT_EQ(desktop_exec("/a/100%"), "\"/a/100%%\"");
  EXPECT_FALSE(enable_autostart({e.file, "x", "relative/path"}));
}

// Builds a scope root with a sibling folder outside it and a link inside that leads there, then
// checks that reads, writes and removals stay under the root.
TEST(FsScope, PathsStayInsideTheScope) {
  testing::TempDir dir;
  const fs::path root = dir / "home";
  fs::create_directories(root / "videos");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "escape");
  // The scope is shared state: the fs_ calls below take no scope argument and work against the one
  // set here.
  set_fs_scope(FsScope({root}));

  ASSERT_TRUE(fs_write((root / "videos" / "a.txt").string(), "录制"));
  auto read = fs_read((root / "videos" / "a.txt").string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "录制");
  // The folder x does not exist yet, so the true argument has to make both levels.
  EXPECT_TRUE(fs_mkdir((root / "x" / "y").string(), true));
  auto listing = fs_read_dir(root.string());
  ASSERT_TRUE(listing);
  // The listing covers direct children, so videos/a.txt and x/y are not counted, while the link
  // is.
  EXPECT_EQ(listing->size(), 3u);  // videos, escape, x

  const std::vector<std::string> refused = {
      (root / ".." / "outside" / "f").string(),  // climbs out
      (root / "escape" / "f").string(),          // a link that leads out
      "videos/a.txt",                            // relative
      (dir / "homeless").string(),               // shares the root's prefix only
      "/etc/passwd",
  };
  for (const auto& p : refused) {
    // The write is the stronger check, since a read would also fail on a file that merely does not
    // exist.
    EXPECT_FALSE(fs_write(p, "x")) << p;
    EXPECT_FALSE(fs_read(p)) << p;
  }
  // Both of the first two refused paths lead to this file, so its absence shows that the writes
  // had no effect, beyond returning an error.
  EXPECT_FALSE(fs::exists(dir / "outside" / "f"));
  EXPECT_FALSE(fs_remove(root.string(), true)) << "the root itself must stay";
  // x still holds y, so this removal depends on the recursive flag.
  EXPECT_TRUE(fs_remove((root / "x").string(), true));
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST(WindowStateFile, KeepsEachWindowsEntryAndRejectsDamage) {
  testing::TempDir dir;
  const fs::path file = dir / ".window-state.json";
  EXPECT_FALSE(read_saved_state(file, "screen"));
  ASSERT_TRUE(write_saved_state(file, "screen", {10, 20, 370, 546, false}));
  // The second save goes to the same file and must leave the "screen" entry as it was, which the
  // reads below check.
  ASSERT_TRUE(write_saved_state(file, "other", {1, 2, 3, 4, true}));
  auto s = read_saved_state(file, "screen");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->x, 10);
  EXPECT_EQ(s->y, 20);
  EXPECT_EQ(s->width, 370);
  EXPECT_EQ(s->height, 546);
  EXPECT_FALSE(s->maximized);
  EXPECT_TRUE(read_saved_state(file, "other")->maximized);

  // Three kinds of damage: an entry with fields missing, text that is not JSON, and a complete
  // entry whose width is zero.
  for (const std::string damaged : {"{\"screen\": {\"x\": 1}}", "not json",
                                    "{\"screen\": {\"x\":0,\"y\":0,\"width\":0,\"height\":5}}"}) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_FALSE(read_saved_state(file, "screen")) << damaged;
  }
  // A damaged file is replaced whole on the next save.
  ASSERT_TRUE(write_saved_state(file, "screen", {0, 0, 400, 600, true}));
  EXPECT_TRUE(read_saved_state(file, "screen"));
}

TEST(Updater, VersionsCompareByNumber) {
  // Parts compare as numbers, not as text: "0.9" against "0.10" is 9 against 10 and gives -1.
  // Missing parts count as zero, so "1.2" equals "1.2.0".
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.2.3", "1.2.3", 0},  {"1.2.10", "1.2.9", 1},     {"1.2", "1.2.0", 0},
      {"v2.0.0", "1.9.9", 1}, {"1.0.0-beta", "1.0.0", 0}, {"0.9", "0.10", -1},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " " << b;
}

TEST(Updater, ManifestOffersAPackageOnlyWhenNewer) {
  const std::string manifest = R"({"version": "1.4.0", "notes": "修复", "pub_date": "2025-03-07",
    "platforms": {"linux-x86_64": {"url": "https://example.invalid/p.deb", "signature": "c2ln"}}})";
  auto newer = parse_manifest(manifest, "1.3.9", "linux-x86_64");
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_TRUE(newer->available);
  EXPECT_EQ(newer->version, "1.4.0");
  EXPECT_EQ(newer->notes, "修复");
  EXPECT_EQ(newer->url, "https://example.invalid/p.deb");
  auto same = parse_manifest(manifest, "1.4.0", "linux-x86_64");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->available);
  // A newer version without a package for the target is an error, not a result saying that nothing
  // is available.
  EXPECT_FALSE(parse_manifest(manifest, "1.0.0", "linux-aarch64"));
  // Valid JSON, but not an object.
  EXPECT_FALSE(parse_manifest("[]", "1.0.0", "linux-x86_64"));
  // "latest" starts with no digit and yields no version parts, so it is refused before any
  // comparison.
  EXPECT_FALSE(parse_manifest(R"({"version": "latest"})", "1.0.0", "linux-x86_64"));
}

TEST(Updater, PackagesMustCarryTheConfiguredKeysSignature) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_pk, other_sk);
  auto b64 = [](const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which must not stay in the string. A 32-byte key
    // needs 45 characters, of which 44 are kept.
    out.resize(out.size() - 1);
    return out;
  };
  const std::string package = "package bytes \x01\x02";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), sk);
  const std::string key = b64(pk, sizeof pk), signature = b64(sig, sizeof sig);

  EXPECT_TRUE(verify_signature(package, signature, key));
  EXPECT_FALSE(verify_signature(package + "x", signature, key));
  EXPECT_FALSE(verify_signature(package, signature, b64(other_pk, sizeof other_pk)));
  EXPECT_FALSE(verify_signature(package, "not base64!", key));
  // This text decodes cleanly to 10 bytes, so it is the length check against 64 that refuses it.
  EXPECT_FALSE(verify_signature(package, b64(sig, 10), key));
  const auto no_key = verify_signature(package, signature, "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "no update signature public key is configured");

  UpdaterConfig config;
  config.endpoint = "http://example.invalid/latest.json";  // not https
  config.public_key_base64 = key;
  // Refused on the address alone, before a connection is tried.
  EXPECT_FALSE(check_for_update(config));
  config.public_key_base64.clear();
  EXPECT_FALSE(check_for_update(config));
}

}  // namespace
}  // namespace brisko::shell
