/*
 * Tests the hasher against two fixed digests and against the external b3sum program, which must be
 * installed for these tests to pass. One test walks sizes around the tree's boundaries; another
 * feeds the same data whole and in random pieces and expects equal digests.
 */
#include "foundation/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::blake3 {
namespace {

// The published test input: byte i is i mod 251.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string b3sum(const std::string& data) {
  auto r = brisko::testing::run({"b3sum", "--no-names"}, data);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The digest is the first 64 characters; what follows, such as the newline, is cut off.
  return r.out.substr(0, 64);
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(hash_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Sizes around every block, chunk and tree boundary, checked against the b3sum program.
TEST(Blake3, MatchesB3sumAcrossBoundaries) {
  for (std::size_t n :
       {0u,    1u,    63u,   64u,   65u,   1023u, 1024u,  1025u,  2048u,  2049u,  3072u,
        3073u, 4096u, 4097u, 5121u, 8192u, 8193u, 16384u, 31744u, 65536u, 65537u, 102400u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(hash_hex(pattern(n)), b3sum(pattern(n)));
  }
}

TEST(Blake3, SplitUpdatesGiveTheSameDigest) {
  // The fixed seed makes data and split points repeat from run to run.
  std::mt19937 rng(7);
  std::string data(3 * 1024 * 1024 + 517, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string whole = hash_hex(data);
  EXPECT_EQ(whole, b3sum(data));
  Hasher h;
  std::size_t pos = 0;
  // A step may be 0, so empty updates are covered too, and steps over 1,024 bytes cross chunk ends
  // within one call.
  std::uniform_int_distribution<std::size_t> step(0, 5000);
  while (pos < data.size()) {
    std::size_t n = std::min(step(rng), data.size() - pos);
    h.update(data.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(h.finalize_hex(), whole);
}

}  // namespace
}  // namespace brisko::blake3
