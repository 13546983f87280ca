/*
 * Finds out from a manifest whether a newer version exists, and stores its package once the
 * detached signature verifies. check_for_update fetches the manifest and hands the text to
 * parse_manifest, which compares versions and picks the URL and signature for one target. The
 * caller passes that result to download_update, which fetches the package into memory, verifies it
 * and then writes the file. Both downloads go through fetch, which enforces the address rule and
 * the size and time limits. The stored configuration is shared under a mutex, but the network
 * functions take theirs as an argument and hold no lock while they block.
 */
#include "platform/shell/updater.h"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "foundation/atomic_file.h"

namespace brisko::shell {
namespace {

// Guards g_config.
std::mutex g_mutex;
UpdaterConfig g_config;

// A manifest is a few kilobytes; a package at most a few hundred megabytes. Bounds keep a
// misbehaving server from filling memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
// The timeouts are long because curl_easy_setopt is variadic and reads exactly that type for these
// options.
constexpr long kManifestTimeoutS = 30;
constexpr long kPackageTimeoutS = 30 * 60;
constexpr long kConnectTimeoutS = 15;

// Receives one response body. The overflow flag lets fetch tell a body over the limit from other
// transfer errors.
struct Sink {
  std::string data;
  std::size_t limit;
  bool overflow = false;
};

// libcurl calls this for each piece of the body. Returning a count other than size * n makes it
// abort the transfer, which is how the limit stops a download early. A body of exactly limit bytes
// still passes, and the piece that would exceed it is not stored.
size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->data.size() + size * n > s->limit) {
    s->overflow = true;
    return 0;
  }
  s->data.append(p, size * n);
  return size * n;
}

// Plain http is accepted only from this machine (a local mirror or a test server); anything
// that crosses a network must come over https.
bool is_loopback_http(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view h(host);
    loopback = std::string_view(scheme) == "http" &&
               (h == "127.0.0.1" || h == "[::1]" || h == "localhost");
  }
  // Either pointer may still be null if an earlier step failed; curl_free accepts that.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

// libcurl opens its connections without close-on-exec; a child started meanwhile (WebKit's
// helpers, the program's restart) would hold the connection open.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Passing the flag to socket() sets it in the same step that creates the descriptor, so a fork
  // in another thread finds no gap. A failure returns -1, which libcurl takes as a bad socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Returns the whole body of a 200 response, or an error. It blocks for up to timeout_s seconds,
// counted over the entire transfer and not per read.
Result<std::string> fetch(const std::string& url, std::size_t limit, long timeout_s) {
  const bool local = is_loopback_http(url);
  if (!local && !url.starts_with("https://")) {
    return fail("update addresses must use https: " + url);
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot start a download");
  Sink sink{{}, limit};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // The first request is held to the one scheme that the check above accepted.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, local ? "http" : "https");
  // A redirect leads to https only, never back to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Must come before the test of rc: a stop by collect also shows up there as a write error, which
  // would hide the real reason.
  if (sink.overflow) return fail("the download from " + url + " is too large");
  if (rc != CURLE_OK) return fail("cannot fetch " + url + ": " + curl_easy_strerror(rc));
  // libcurl reports success for a 404 too, since its transfer completed, so the status needs its
  // own check.
  if (status != 200) return fail("cannot fetch " + url + ": HTTP " + std::to_string(status));
  return std::move(sink.data);
}

// Decodes text and insists on the exact length, because the verify call reads fixed-size buffers
// and is given no lengths for key or signature. Line breaks and blanks are skipped, so a key
// pasted with a final newline works. With no end pointer passed, leftover characters make the
// decoding fail.
Result<std::vector<unsigned char>> base64(std::string_view text, std::size_t expected) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n\r\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected) {
    return fail("invalid base64 key or signature");
  }
  out.resize(len);
  return out;
}

// Splits a version into numbers: "v1.2.3-beta" loses the "v" and everything from the "-", giving
// 1, 2, 3. Reading stops at the first other character. A text with neither a digit nor a dot
// before that point, such as "latest", gives an empty list, which parse_manifest treats as
// invalid.
std::vector<long> version_parts(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<long> parts;
  long current = 0;
  bool any = false;
  for (char c : v) {
    if (c == '.') {
      parts.push_back(current);
      current = 0;
      any = false;
    } else if (c >= '0' && c <= '9') {
      current = current * 10 + (c - '0');
      any = true;
    } else {
      break;
    }
  }
  if (any || !parts.empty()) parts.push_back(current);
  return parts;
}

}  // namespace

void set_updater_config(UpdaterConfig config) {
  std::lock_guard lock(g_mutex);
  g_config = std::move(config);
}

// Returns a copy, so a caller can run a long download with it while another thread sets a new
// configuration.
UpdaterConfig updater_config() {
  std::lock_guard lock(g_mutex);
  return g_config;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  // Pads the shorter list with zeros: "1.2" becomes 1, 2, 0 and equals "1.2.0". A text without any
  // parts therefore compares as zero.
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

Result<UpdateInfo> parse_manifest(std::string_view text, std::string_view current_version,
                                  std::string_view target) {
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object and
  // fails the next check. That check must come first, because value() throws on anything but an
  // object.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.value("version", nlohmann::json()).is_string()) {
    return fail("the update manifest is not valid");
  }
  UpdateInfo info;
  info.version = doc["version"].get<std::string>();
  if (version_parts(info.version).empty())
    return fail("the update manifest's version is not valid");
  // The type is tested before the text is read, since value() would throw on a number. Optional
  // fields of the wrong type become empty and do not spoil the manifest.
  info.notes = doc.value("notes", nlohmann::json("")).is_string() ? doc.value("notes", "") : "";
  info.date =
      doc.value("pub_date", nlohmann::json("")).is_string() ? doc.value("pub_date", "") : "";
  info.available = compare_versions(info.version, current_version) > 0;
  // Leaves before the package lookup, so a manifest with no newer version need not list this
  // target. The URL and signature stay empty in that case.
  if (!info.available) return info;
  const auto platforms = doc.value("platforms", nlohmann::json::object());
  const auto entry = platforms.is_object() ? platforms.value(std::string(target), nlohmann::json())
                                           : nlohmann::json();
  if (!entry.is_object() || !entry.value("url", nlohmann::json()).is_string() ||
      !entry.value("signature", nlohmann::json()).is_string()) {
    return fail("the update manifest offers no package for " + std::string(target));
  }
  info.url = entry["url"].get<std::string>();
  info.signature = entry["signature"].get<std::string>();
  return info;
}

Status verify_signature(std::string_view data, std::string_view signature_base64,
                        std::string_view public_key_base64) {
  // sodium_init may be called repeatedly and returns 1 when it has already run, so only negative
  // values are failures.
  if (sodium_init() < 0) return fail("the signature library cannot start");
  if (public_key_base64.empty()) return fail("no update signature public key is configured");
  auto key = base64(public_key_base64, crypto_sign_PUBLICKEYBYTES);
  if (!key) return fail("the configured update public key is not valid");
  auto sig = base64(signature_base64, crypto_sign_BYTES);
  if (!sig) return fail("the update package's signature is not valid");
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key->data()) != 0) {
    return fail("the update package's signature does not match");
  }
  return {};
}

Result<UpdateInfo> check_for_update(const UpdaterConfig& config) {
  // Without a key no package could be accepted, so the manifest is not requested either.
  if (config.public_key_base64.empty()) return fail("no update signature public key is configured");
  auto text = fetch(config.endpoint, kMaxManifestBytes, kManifestTimeoutS);
  if (!text) return fail(text.error());
  return parse_manifest(*text, config.current_version, config.target);
}

Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info) {
  if (!info.available) return fail("no update is available");
  auto data = fetch(info.url, kMaxPackageBytes, kPackageTimeoutS);
  if (!data) return fail(data.error());
  // The check runs on the bytes in memory and comes before the write, so a package that fails it
  // does not reach the download folder.
  if (auto v = verify_signature(*data, info.signature, config.public_key_base64); !v) {
    return fail(v.error());
  }
  std::string name = info.url.substr(info.url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty() || name == "." || name == "..") name = "brisko-ravo-" + info.version;
  const auto path = config.download_folder / name;
  if (auto w = write_file_atomic(path, *data); !w) return fail(w.error());
  return path;
}

}  // namespace brisko::shell
