#include "src/editor/video_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/services.h"

namespace ed = brisko::editor;

namespace {

// One request over a fresh connection; the whole answer, head and body.
std::string fetch(const std::string& url, const std::string& extra_headers = "",
                  const std::string& method = "GET") {
  const auto host_end = url.find('/', 7);
  const std::string host = url.substr(7, host_end - 7);
  const int port = std::stoi(host.substr(host.find(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = method + " " + url.substr(host_end) + " HTTP/1.1\r\nHost: " + host +
                              "\r\n" + extra_headers + "Connection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace

TEST(EditorVideoRanges, HeadersAreReadAsBrowsersSendThem) {
  using R = ed::ByteRange;
  auto eq = [](std::optional<R> r, std::uint64_t a, std::uint64_t b, bool partial) {
    return r && r->first == a && r->last == b && r->partial == partial;
  };
  EXPECT_TRUE(eq(ed::parse_range("", 100), 0, 99, false));
  EXPECT_TRUE(eq(ed::parse_range("bytes=0-", 100), 0, 99, true));
  EXPECT_TRUE(eq(ed::parse_range("bytes=10-19", 100), 10, 19, true));
  EXPECT_TRUE(eq(ed::parse_range("bytes=90-200", 100), 90, 99, true));
  EXPECT_TRUE(eq(ed::parse_range("bytes=-10", 100), 90, 99, true));
  EXPECT_TRUE(eq(ed::parse_range("bytes=-1000", 100), 0, 99, true));
  EXPECT_FALSE(ed::parse_range("bytes=100-", 100));
  EXPECT_FALSE(ed::parse_range("bytes=20-10", 100));
  EXPECT_TRUE(eq(ed::parse_range("bytes=x-y", 100), 0, 99, false));
}

TEST(EditorVideoServer, ServesOnlyTheHandedFileWithRanges) {
  brisko::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir / "clip one.mp4", std::ios::binary) << content;
  std::ofstream(dir / "other.mp4") << "other";
  auto url = ed::serve_editor_video((dir / "clip one.mp4").string());
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  EXPECT_TRUE(url->ends_with("/clip%20one.mp4")) << *url;

  auto whole = fetch(*url);
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole.substr(0, 200);
  EXPECT_NE(whole.find("Access-Control-Allow-Origin: brisko://localhost"), std::string::npos);
  EXPECT_NE(whole.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_EQ(body_of(whole), content);

  auto part = fetch(*url, "Range: bytes=100000-100009\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part.substr(0, 200);
  EXPECT_NE(part.find("Content-Range: bytes 100000-100009/300000"), std::string::npos);
  EXPECT_EQ(body_of(part), content.substr(100000, 10));
  EXPECT_TRUE(fetch(*url, "Range: bytes=400000-\r\n").starts_with("HTTP/1.1 416"));
  EXPECT_TRUE(fetch(*url, "", "HEAD").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(fetch(*url, "", "PUT").starts_with("HTTP/1.1 405"));

  // Other paths of the server name nothing: no other file, no guessing the folder.
  const std::string base = url->substr(0, url->find("/video/"));
  EXPECT_TRUE(fetch(base + "/video/0123/other.mp4").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(fetch(base + "/").starts_with("HTTP/1.1 404"));
  // A new hand-over replaces the file and the address.
  auto next = ed::serve_editor_video((dir / "other.mp4").string());
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *url);
  const auto old = fetch(*url);
  EXPECT_TRUE(old.starts_with("HTTP/1.1 404")) << old.substr(0, 300) << *url << " " << *next;
  EXPECT_EQ(body_of(fetch(*next)), "other");
  EXPECT_FALSE(ed::serve_editor_video((dir / "missing.mp4").string()));
  EXPECT_FALSE(ed::serve_editor_video(dir.path().string()));
}
