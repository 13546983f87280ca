// The updater against a real HTTP server on 127.0.0.1: the manifest is fetched, a newer
// package is downloaded and kept only when its signature verifies with the configured key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/updater.h"
#include "tests/support/services.h"

namespace brisko::shell {
namespace {

namespace fs = std::filesystem;

// Answers GET requests from a table of paths (404 for the rest) and records the paths asked
// for. One connection at a time, closed after each answer.
class HttpServer {
 public:
  // An answer built from nothing is a 200 with an empty body.
  struct Answer {
    int status = 200;
    std::string body;
  };

  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The
    // getsockname call below reads back which one it chose.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, when the socket is already listening. A client that connects before
    // the first accept waits in the queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // Set before the socket is shut down, so that a loop still finishing an answer ends instead of
    // accepting again. The shutdown makes a blocked accept return with an error, which also ends
    // serve.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the mutex and both tables, so it has to finish before the members are
    // destroyed. Destroying a thread that was not joined would also end the program.
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces any earlier answer for the path. It may be called while the server runs, and takes
  // effect from the next lookup.
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // Returns a copy made under the lock, since the server thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on the server thread until the socket is shut down, handling one request per connection.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The headers may arrive in several reads, so it collects until the blank line that ends
      // them. A GET has no body to wait for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto first_space = request.find(' ');
      // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, so
      // two characters are taken from position 4.
      const auto second_space = request.find(' ', first_space + 1);
      const std::string path =
          first_space == std::string::npos
              ? std::string()
              : request.substr(first_space + 1, second_space - first_space - 1);
      Answer answer{404, "not found"};
      {
        // The lock covers the record and the lookup. The answer is copied out, so a slow client
        // does not block set or requests.
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so paths answered with 404 appear in the list as well.
        requests_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body;
      std::size_t sent = 0;
      // A write may take part of the data, which is likely for a large package, so it repeats from
      // where the last one stopped.
      while (sent < reply.size()) {
        const ssize_t n = ::write(c, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while serve reads it on another.
  std::atomic<bool> stop_{false};
  // Guards answers_ and requests_, which the test and the server thread both use.
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  // Drops the closing NUL that the encoded length includes; a 64-byte signature leaves 88
  // characters.
  out.resize(out.size() - 1);
  return out;
}

// A fresh random pair for each object, so two of them stand for different signers.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string public_key() const { return b64(pk, sizeof pk); }
  // Signs the bytes as they are and returns the signature apart from them, in the form the
  // manifest carries.
  std::string sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), sk);
    return b64(sig, sizeof sig);
  }
};

constexpr const char* kManifestPath = "/brisko-ravo/ebwebview/latest.json";

// Gives each test its own server, key pair and folder, with a configuration that points to them
// and a current version of 1.3.0.
class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    config.endpoint = server.url(kManifestPath);
    config.public_key_base64 = maker.public_key();
    config.current_version = "1.3.0";
    // The fixture does not create this folder, so storing a package has to.
    config.download_folder = dir / "updates";
  }

  // A manifest offering `version` with the package at /pkg/brisko-ravo_<version>.tar.gz.
  std::string offer(const std::string& version, const std::string& signature) {
    const std::string path = "/pkg/brisko-ravo_" + version + ".tar.gz";
    // Publishes the manifest alone. The package must be set by the test under the returned path,
    // or its download gets a 404. A second call replaces the manifest.
    server.set(
        kManifestPath,
        {200,
         nlohmann::json{{"version", version},
                        {"notes", "修复录制问题"},
                        {"pub_date", "2025-03-07T09:05:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", server.url(path)}, {"signature", signature}}}}}}
             .dump()});
    return path;
  }

  testing::TempDir dir;
  HttpServer server;
  KeyPair maker;
  UpdaterConfig config;
};

TEST_F(UpdaterServer, NewerSignedPackageIsFetchedAndKept) {
  // libcurl hands over at most 16 KiB at a time, so 200,000 bytes take at least 13 calls and show
  // that the pieces are joined correctly.
  const std::string package(200'000, '\x7f');
  const std::string path = offer("1.4.0", maker.sign(package));
  server.set(path, {200, package});

  auto info = check_for_update(config);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->version, "1.4.0");
  EXPECT_EQ(info->notes, "修复录制问题");
  auto kept = download_update(config, *info);
  ASSERT_TRUE(kept) << kept.error();
  // The file name is the last part of the package's URL.
  EXPECT_EQ(*kept, config.download_folder / "brisko-ravo_1.4.0.tar.gz");
  EXPECT_EQ(testing::read_text(*kept), package);
  // Exactly two requests in this order: the download uses the URL from the check and does not
  // fetch the manifest again.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{kManifestPath, path}));
}

TEST_F(UpdaterServer, PackageWithoutTheConfiguredKeysSignatureIsRefused) {
  const std::string package = "the real package";
  const KeyPair stranger;
  // served is what the server sends as the package, and signature is what the manifest claims for
  // it.
  struct Case {
    std::string name, served, signature;
  };
  const std::vector<Case> cases = {
      {"altered bytes", package + " with a payload", maker.sign(package)},
      {"signed by another key", package, stranger.sign(package)},
      {"signature of the wrong length", package,
       b64(reinterpret_cast<const unsigned char*>("x"), 1)},
  };
  for (const auto& c : cases) {
    const std::string path = offer("2.0.0", c.signature);
    server.set(path, {200, c.served});
    auto info = check_for_update(config);
    // The check succeeds even with a bad signature, because it does not look at the package; the
    // refusal belongs to the download.
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    auto kept = download_update(config, *info);
    ASSERT_FALSE(kept) << c.name;
    // The prefix covers both messages: the first two cases end in "does not match", while the
    // one-byte signature is "not valid" because of its length.
    EXPECT_TRUE(kept.error().starts_with("the update package's signature")) << kept.error();
    EXPECT_FALSE(fs::exists(config.download_folder / "brisko-ravo_2.0.0.tar.gz")) << c.name;
  }
}

TEST_F(UpdaterServer, NothingIsDownloadedWithoutANewerVersionOrAKey) {
  // The same version as the configured one, so the comparison gives 0 and nothing is offered.
  offer("1.3.0", maker.sign("x"));
  auto same = check_for_update(config);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->available);
  // Refused for lack of an available update, before any address is used.
  EXPECT_FALSE(download_update(config, *same));

  // Without a configured key the manifest is not even fetched.
  const auto asked = server.requests().size();
  UpdaterConfig no_key = config;
  no_key.public_key_base64.clear();
  auto refused = check_for_update(no_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no update signature public key is configured");
  // An unchanged count shows that the refusal came before any request.
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(UpdaterServer, ServerAndAddressFailuresAreErrors) {
  // No manifest on the server.
  auto missing = check_for_update(config);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404"), std::string::npos) << missing.error();

  // A 200 with an HTML page passes the download step and fails at the JSON parsing, so the error
  // differs from the 404 above.
  server.set(kManifestPath, {200, "<html>maintenance</html>"});
  auto garbage = check_for_update(config);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "the update manifest is not valid");

  // A package that has gone missing.
  offer("1.5.0", maker.sign("gone"));
  auto info = check_for_update(config);
  // The manifest is sound, so the check passes; the missing package shows up when it is
  // downloaded.
  ASSERT_TRUE(info) << info.error();
  auto kept = download_update(config, *info);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("HTTP 404"), std::string::npos) << kept.error();

  // Plain http is for this machine only.
  UpdaterConfig remote = config;
  // The host is not a loopback name, so the address is refused before it is looked up and the test
  // needs no network.
  remote.endpoint = "http://updates.example.invalid/brisko-ravo/ebwebview/latest.json";
  auto insecure = check_for_update(remote);
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(insecure.error().starts_with("update addresses must use https")) << insecure.error();
}

}  // namespace
}  // namespace brisko::shell
