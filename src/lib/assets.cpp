/*
 * Answers a page path with unpacked bytes and a content type, taken from a table of Brotli-packed
 * entries. The path is looked up by binary search, with the entry page as fallback, and the entry
 * found is unpacked in full on every call, as nothing is cached. The type follows the key of the
 * entry served, not the path asked for.
 */
#include "src/lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brisko::assets {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Gives none for damaged, cut-off or empty input, and also when bytes are left over after the end
// of the stream.
std::optional<std::string> decompress(std::span<const unsigned char> packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // Chunk of output grown at a time; pages are mostly a few kilobytes to a few megabytes.
  constexpr std::size_t kChunkBytes = 64 * 1024;
  const uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    out.resize(used + kChunkBytes);
    std::size_t avail_out = kChunkBytes;
    // Taken anew in each round, since the resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Drops the unused tail. For 100000 bytes the second round leaves 31072 free: 65536 + 65536 -
    // 31072 = 100000.
    out.resize(used + kChunkBytes - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

namespace {
// The table must be sorted by key in ascending order, or entries are missed. The result points
// into the table.
const Entry* find(std::span<const Entry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}
}  // namespace

std::optional<Asset> serve(std::span<const Entry> table, std::string_view path) {
  const Entry* entry = find(table, path.empty() ? kEntryPage : path);
  // An unknown path gets the entry page instead of an error, so a missing file looks like a
  // successful HTML answer.
  if (entry == nullptr) entry = find(table, kEntryPage);
  if (entry == nullptr) return std::nullopt;
  auto bytes = decompress(entry->packed);
  if (!bytes) return std::nullopt;
  return Asset{std::string(entry->key), std::string(content_type_for(entry->key)),
               std::move(*bytes)};
}

}  // namespace brisko::assets
