// The pages of the application, packed into the program at build time (tools/pack-assets) and
// served under its own origin. Each entry is keyed by its absolute web path ("/index.html") and
// holds the file as one brotli stream; serving decompresses it and types it by extension.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisko::assets {

struct Entry {
  std::string_view key;
  std::span<const unsigned char> packed;
};

// The generated table, sorted by key.
std::span<const Entry> packed_table();

struct Asset {
  std::string key;           // the entry actually served
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string bytes;         // decompressed
};

inline constexpr std::string_view kEntryPage = "/index.html";

// Content type of a file by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream; nullopt when the stream is damaged.
std::optional<std::string> decompress(std::span<const unsigned char> packed);

// The asset at `path` (no query). A path that is not a key is answered with the entry page,
// so the page script can show the route. Only when the table has no entry page either (or an
// entry cannot be decompressed) the result is empty.
std::optional<Asset> serve(std::span<const Entry> table, std::string_view path);
inline std::optional<Asset> serve(std::string_view path) {
  return serve(packed_table(), path);
}

}  // namespace brisko::assets
