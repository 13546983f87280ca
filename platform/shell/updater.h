// The updater: fetches the update manifest and checks each update package against the
// signature public key of the configuration before anything is done with it.
//
// Manifest (JSON): {"version": "1.2.3", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// The signature is a detached Ed25519 signature (64 bytes, base64) of the package's bytes;
// the public key is 32 bytes, base64. Addresses must use https, except plain http to this
// machine (127.0.0.1, [::1], localhost: a local mirror).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace brisko::shell {

struct UpdaterConfig {
  std::string endpoint;           // the manifest's address (https; plain http to this machine)
  std::string public_key_base64;  // empty: updates are refused
  std::string current_version;
  std::filesystem::path download_folder;
  std::string target = "linux-x86_64";
};

struct UpdateInfo {
  bool available = false;
  std::string version, notes, date, url, signature;
};

void set_updater_config(UpdaterConfig config);
UpdaterConfig updater_config();

// -1, 0 or 1 as `a` is older, equal or newer than `b` (dotted numbers; a "v" prefix and a
// pre-release suffix after "-" are ignored).
int compare_versions(std::string_view a, std::string_view b);

Result<UpdateInfo> parse_manifest(std::string_view text, std::string_view current_version,
                                  std::string_view target);
Status verify_signature(std::string_view data, std::string_view signature_base64,
                        std::string_view public_key_base64);

// Blocking (network): fetch the manifest and say whether a newer version is offered.
Result<UpdateInfo> check_for_update(const UpdaterConfig& config);
// Blocking: downloads the package, verifies its signature and keeps it in the download folder.
// A package whose signature does not verify is deleted and reported as an error.
Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info);

}  // namespace brisko::shell
