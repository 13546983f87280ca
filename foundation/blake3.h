// BLAKE3 hashing (the default, unkeyed mode with a 32-byte output), written from the published
// algorithm: 1,024-byte chunks of 64-byte blocks compressed with 7 rounds, chunk chaining values
// merged in a binary tree, the root compressed with the ROOT flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

class Hasher {
 public:
  Hasher();
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The hash of everything fed so far; the hasher stays usable.
  std::array<std::uint8_t, kOutLen> finalize() const;
  std::string finalize_hex() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };
  struct Output {
    std::array<std::uint32_t, 8> input_cv;
    std::array<std::uint32_t, 16> block_words;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
    std::array<std::uint32_t, 8> chaining_value() const;
  };

  static Output chunk_output(const ChunkState& c);
  static Output parent_output(const std::array<std::uint32_t, 8>& left,
                              const std::array<std::uint32_t, 8>& right);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::vector<std::array<std::uint32_t, 8>> cv_stack_;
};

std::string to_hex(const std::array<std::uint8_t, kOutLen>& digest);

// The hash of one buffer as 64 lower-case hexadecimal digits.
std::string hash_hex(std::string_view data);

}  // namespace brisko::blake3
