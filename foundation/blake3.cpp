/*
 * Computes BLAKE3 digests incrementally: update() buffers input in 64-byte blocks, folds full
 * blocks into the current chunk's chaining value, and pushes the values of full 1,024-byte chunks
 * onto a stack of subtrees. Both steps wait for more input, because the last block and the last
 * tree node need flags that can be set only at the end. finalize() closes the unfinished chunk,
 * joins it with the stack from top to bottom and compresses the last node as the root. It changes
 * no member, so update() may go on afterwards.
 */
#include "foundation/blake3.h"

#include <algorithm>
#include <cstring>

namespace brisko::blake3 {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kMsgPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Mixes two message words into the four state words at the given indexes. Each step uses the
// result of the one before, so the order is fixed; the additions wrap modulo 2^32.
inline void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t mx,
              std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(std::array<std::uint32_t, 16>& s, const std::array<std::uint32_t, 16>& m) {
  // Columns, then diagonals.
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block_words,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],
                                     cv[1],
                                     cv[2],
                                     cv[3],
                                     cv[4],
                                     cv[5],
                                     cv[6],
                                     cv[7],
                                     kIv[0],
                                     kIv[1],
                                     kIv[2],
                                     kIv[3],
                                     static_cast<std::uint32_t>(counter),
                                     static_cast<std::uint32_t>(counter >> 32),
                                     block_len,
                                     flags};
  std::array<std::uint32_t, 16> m = block_words;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // The message is permuted between rounds, so 7 rounds need 6 permutations.
    if (r == 6) break;
    // A second array is needed: slot 5 takes word 0, which an in-place loop would already have
    // overwritten with word 2.
    std::array<std::uint32_t, 16> permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // The lower half must be folded first, while s[i + 8] is still free of `cv`. The callers here
    // use just these first eight words.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<std::uint32_t, 16> words_of(const std::uint8_t* block) {
  std::array<std::uint32_t, 16> w;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    // Little-endian whatever the host's byte order: a block starting with "abc" and then zeros
    // gives 0x00636261 as its first word.
    w[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
  }
  return w;
}

std::array<std::uint32_t, 8> first_eight(const std::array<std::uint32_t, 16>& s) {
  std::array<std::uint32_t, 8> out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

std::uint32_t start_flag(std::uint8_t blocks_compressed) {
  return blocks_compressed == 0 ? kChunkStart : 0;
}

}  // namespace

std::array<std::uint32_t, 8> Hasher::Output::chaining_value() const {
  return first_eight(compress(input_cv, block_words, counter, block_len, flags));
}

Hasher::Hasher() {
  chunk_.cv = kIv;
}

// Describes the chunk's last block without compressing it, so the caller can still add the root
// flag. A chunk of at most 64 bytes has one block, which carries both the start and the end flag.
Hasher::Output Hasher::chunk_output(const ChunkState& c) {
  return Output{c.cv, words_of(c.block.data()), c.chunk_counter, c.block_len,
                start_flag(c.blocks_compressed) | kChunkEnd};
}

// The two child values fill one whole block, left child first; swapping them gives another hash.
// Parents use the initial vector and counter 0.
Hasher::Output Hasher::parent_output(const std::array<std::uint32_t, 8>& left,
                                     const std::array<std::uint32_t, 8>& right) {
  std::array<std::uint32_t, 16> words;
  std::copy(left.begin(), left.end(), words.begin());
  std::copy(right.begin(), right.end(), words.begin() + 8);
  return Output{kIv, words, 0, kBlockLen, kParent};
}

// Merges completed subtrees: after `total_chunks` chunks, every trailing zero bit of the count
// is one pair of equal-sized subtrees that can be joined into a parent.
void Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // With total_chunks = 4 (binary 100) the stack holds the values of chunks 0-1 and of chunk 2.
  // The new value joins chunk 2, then chunks 0-1, and one entry remains. The stack thus has one
  // entry for each one bit of the count, largest subtree at the bottom; a count of 0 must not be
  // passed.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv).chaining_value();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Hasher::update(const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A full chunk is closed only when more input follows: the last chunk may be the root.
    if (chunk_.len() == kChunkLen) {
      std::array<std::uint32_t, 8> cv = chunk_output(chunk_).chaining_value();
      // The counter starts at 0, so adding 1 gives both the number of closed chunks and the next
      // chunk's counter.
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.chunk_counter = total;
    }
    // Likewise a full block is compressed only when more input follows.
    if (chunk_.block_len == kBlockLen) {
      auto out = compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.chunk_counter, kBlockLen,
                          start_flag(chunk_.blocks_compressed));
      chunk_.cv = first_eight(out);
      ++chunk_.blocks_compressed;
      // words_of() reads all 64 bytes, so a short last block must be followed by zeros, not by old
      // input.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, size);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    in += take;
    size -= take;
  }
}

std::array<std::uint8_t, kOutLen> Hasher::finalize() const {
  Output out = chunk_output(chunk_);
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
    // Stack entries cover earlier input, so they are the left children. After 1,025 bytes the
    // stack holds chunk 0, and its parent with the one-byte chunk 1 is the root.
    out = parent_output(*it, out.chaining_value());
  }
  // Compresses the last node afresh with the root flag. Counter 0 fits both cases: a parent, or a
  // lone first chunk.
  auto words = compress(out.input_cv, out.block_words, 0, out.block_len, out.flags | kRoot);
  std::array<std::uint8_t, kOutLen> digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return digest;
}

std::string Hasher::finalize_hex() const {
  return to_hex(finalize());
}

std::string to_hex(const std::array<std::uint8_t, kOutLen>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kOutLen);
  for (std::uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string hash_hex(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.finalize_hex();
}

}  // namespace brisko::blake3
