/*
 * Checks the editor's video server at three levels: range headers parsed directly, raw request
 * heads turned into answer plans without a socket, and real connections over loopback. The socket
 * tests hand over a temporary file, take the port and path out of the returned address, send a
 * request by hand and compare the raw answer text. They share one server per process, started by
 * the first hand-over, so a test must hand over its own file before it fetches: the previous
 * test's file and token stay in force until then. The last two tests wait on the server's time
 * limits and on a full descriptor table, and so take longer.
 */
#include "src/editor/video_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace ed = brisko::editor;

namespace {

int port_of(const std::string& url) {
  const auto host_end = url.find('/', 7);
  const std::string host = url.substr(7, host_end - 7);
  return std::stoi(host.substr(host.find(':') + 1));
}

// A connection to the server whose reads give up after a minute.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request over a fresh connection; the whole answer, head and body (empty when no answer
// came within a minute).
std::string fetch(const std::string& url, const std::string& extra_headers = "",
                  const std::string& method = "GET", std::string host = "") {
  // From this slash on, the address is the request target, so it goes into the request line
  // unchanged, percent-encoding included.
  const auto host_end = url.find('/', 7);
  // A host given by the caller changes only the Host field; the connection still goes to the port
  // in the address. That is how a foreign name can reach this server.
  if (host.empty()) host = url.substr(7, host_end - 7);
  const int fd = connect_to(port_of(url));
  if (fd < 0) return {};
  // Extra headers must be whole lines, each ending in CRLF, since they are pasted in before the
  // last field. "Connection: close" makes the server hang up after its answer; without it the read
  // loop below would wait for the server's idle limit.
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

// The first empty line ends the head, and 4 is the length of its CRLF CRLF. An answer without one
// gives an empty string, the same as an answer with an empty body.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace

TEST(EditorVideoRanges, OnlyWellFormedSingleRangesAreRanges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    // 0 not satisfiable; 1 the whole file; 2 the part first..last
    int kind;
    // Compared only for kind 2; the other kinds leave them at zero.
    std::uint64_t first = 0, last = 0;
  };
  // A suffix range counts from the end: "bytes=-10" of 100 gives 100 - 10 = 90 to 99, and
  // "bytes=-1000" is capped at the size and starts at 0. Numbers past 64 bits saturate, so as an
  // end they are cut to 99, and as a start they lie past the end and cannot be satisfied. With
  // size 0 even "bytes=0-0" has no first byte to give.
  const Case cases[] = {
      {"", 100, 1},
      {"bytes=0-", 100, 2, 0, 99},
      {"bytes=10-19", 100, 2, 10, 19},
      {"Bytes=10-19", 100, 2, 10, 19},
      {"bytes=90-200", 100, 2, 90, 99},
      {"bytes=0-99999999999999999999999", 100, 2, 0, 99},
      {"bytes=-10", 100, 2, 90, 99},
      {"bytes=-1000", 100, 2, 0, 99},
      {"bytes=-99999999999999999999999", 100, 2, 0, 99},
      {"bytes=100-", 100, 0},
      {"bytes=99999999999999999999999-", 100, 0},
      {"bytes=-0", 100, 0},
      {"bytes=0-0", 0, 0},
      {"bytes=-5", 0, 0},
      {"", 0, 1},
      // Not ranges at all: the header is ignored.
      {"bytes= 0-1", 100, 1},
      {"bytes=0 -1", 100, 1},
      {"bytes=0- 1", 100, 1},
      {"bytes=+1-2", 100, 1},
      {"bytes=0-+2", 100, 1},
      {"bytes=0-1x", 100, 1},
      {"bytes=x-y", 100, 1},
      {"bytes=-", 100, 1},
      {"bytes=1-2-3", 100, 1},
      {"bytes=0-1,5-6", 100, 1},
      {"bytes=20-10", 100, 1},
      {"bytes=0x10-20", 100, 1},
      {"items=0-1", 100, 1},
      {"bytes 0-1", 100, 1},
      {"bytes=", 100, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.header + "\" of " + std::to_string(k.size));
    const auto r = ed::parse_range(k.header, k.size);
    if (k.kind == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    // "bytes=0-" covers the whole file and is still partial, so it is the form of the header and
    // not the extent that decides between 206 and 200.
    EXPECT_EQ(r->partial, k.kind == 2);
    if (k.kind == 2) {
      EXPECT_EQ(r->first, k.first);
      EXPECT_EQ(r->last, k.last);
    } else {
      EXPECT_EQ(r->first, 0u);
      // An empty file reports last as 0, because size - 1 would wrap around in unsigned
      // arithmetic.
      EXPECT_EQ(r->last, k.size == 0 ? 0 : k.size - 1);
    }
  }
}

TEST(EditorVideoRequests, HeadsAreAnsweredByHostMethodPathAndRange) {
  using K = ed::AnswerKind;
  const ed::ServedVideo served{"abc123", 4321, 1000};
  struct Case {
    std::string head;
    K kind;
    // Stays false for refusals, for the preflight and for HEAD, so only the GET rows that are
    // served set it.
    bool body = false;
  };
  auto get = [](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
  };
  const std::string host = "Host: 127.0.0.1:4321\r\n";
  // The token must be followed by nothing or a slash: "abc1234" leaves "4" after the token and is
  // not found. What follows that slash is ignored, so the "../../etc/passwd" row still plans the
  // one served video; the plan carries no path at all. The 9000-byte field alone exceeds the
  // 8192-byte head limit.
  const Case cases[] = {
      {get("/video/abc123/clip.mp4", host), K::Video, true},
      {get("/video/abc123", host), K::Video, true},
      {get("/video/abc123/clip.mp4", "Host: LocalHost:4321\r\n"), K::Video, true},
      {"HEAD /video/abc123/x HTTP/1.1\r\n" + host + "\r\n", K::Video, false},
      {get("/video/abc123/clip.mp4", host + "Range: bytes=2000-\r\n"), K::NotSatisfiable},
      {"OPTIONS /video/abc123/x HTTP/1.1\r\n" + host + "\r\n", K::Preflight},
      {"PUT /video/abc123/x HTTP/1.1\r\n" + host + "\r\n", K::MethodNotAllowed},
      {get("/video/abc1234/clip.mp4", host), K::NotFound},
      {get("/video/abc12/clip.mp4", host), K::NotFound},
      {get("/video/", host), K::NotFound},
      {get("/", host), K::NotFound},
      {get("/video/abc123/../../etc/passwd", host), K::Video, true},
      // Another name for this machine, another port, no port.
      {get("/video/abc123/clip.mp4", "Host: evil.example:4321\r\n"), K::Forbidden},
      {get("/video/abc123/clip.mp4", "Host: 127.0.0.1:80\r\n"), K::Forbidden},
      {get("/video/abc123/clip.mp4", "Host: 127.0.0.1:04321x\r\n"), K::Forbidden},
      {get("/video/abc123/clip.mp4", "Host: 127.0.0.1\r\n"), K::Forbidden},
      // No Host, or two of them.
      {get("/video/abc123/clip.mp4", ""), K::BadRequest},
      {get("/video/abc123/clip.mp4", host + "Host: evil.example:4321\r\n"), K::BadRequest},
      // Heads that are not HTTP, are cut short, announce a body or are too long.
      {"GET /video/abc123 HTTP/1.1\r\n" + host, K::BadRequest},
      {"\x01\x02garbage\r\n\r\n", K::BadRequest},
      {"GET /video/abc123 HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", K::BadRequest},
      {"GET /video/abc123 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       K::BadRequest},
      {get("/video/abc123", host + "X-Long: " + std::string(9000, 'a') + "\r\n"), K::BadRequest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head.substr(0, 120));
    const auto plan = ed::plan_answer_to_head(k.head, served);
    EXPECT_EQ(plan.kind, k.kind);
    EXPECT_EQ(plan.body, k.body);
  }
  // An empty token has to be refused explicitly: any text starts with an empty string, so
  // "/video/" would otherwise match.
  EXPECT_EQ(ed::plan_answer_to_head(get("/video/", host), {"", 4321, 0}).kind, K::NotFound)
      << "before any hand-over nothing is served";
}

TEST(EditorVideoServer, ServesOnlyTheHandedFileWithRanges) {
  brisko::testing::TempDir dir;
  std::string content;
  // 300000 bytes are more than one 262144-byte chunk, so the body takes at least two rounds of
  // reading and writing. The second round starts at letter 'm' (262144 % 26 = 12), so a body that
  // began again at the file's start would not compare equal.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  // The stream is a temporary, closed at the end of the statement, so the content is written out
  // before the file is handed over.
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
  // The port stays the same for the life of the process; it is the fresh token, and here also the
  // name, that makes the address differ.
  EXPECT_NE(*next, *url);
  const auto old = fetch(*url);
  EXPECT_TRUE(old.starts_with("HTTP/1.1 404")) << old.substr(0, 300) << *url << " " << *next;
  EXPECT_EQ(body_of(fetch(*next)), "other");
  EXPECT_FALSE(ed::serve_editor_video((dir / "missing.mp4").string()));
  // A directory can be opened for reading, so it is the regular-file check after the open that
  // refuses it.
  EXPECT_FALSE(ed::serve_editor_video(dir.path().string()));
}

TEST(EditorVideoServer, ServesTheFileOpenedAtHandOverWhateverItsNameBecomes) {
  brisko::testing::TempDir dir;
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "the handed video";
  std::ofstream(dir / "secret.txt") << "not for the page";
  auto url = ed::serve_editor_video((dir / "clip.mp4").string());
  ASSERT_TRUE(url) << url.error();
  namespace fs = std::filesystem;
  // The name now leads elsewhere: through a link, then to a FIFO nobody writes.
  fs::rename(dir / "clip.mp4", dir / "moved.mp4");
  // A server that opened the name again for each request would now send the other file's text.
  fs::create_symlink(dir / "secret.txt", dir / "clip.mp4");
  EXPECT_EQ(body_of(fetch(*url)), "the handed video");
  fs::remove(dir / "clip.mp4");
  // Opening a FIFO for reading normally blocks until a writer comes, so a server going by name
  // would hang here instead of answering.
  ASSERT_EQ(::mkfifo((dir / "clip.mp4").c_str(), 0600), 0);
  EXPECT_EQ(body_of(fetch(*url)), "the handed video");
  EXPECT_EQ(body_of(fetch(*url, "Range: bytes=4-9\r\n")), "handed");

  // Links and what is not a regular file are not handed over at all.
  fs::create_symlink(dir / "moved.mp4", dir / "link.mp4");
  EXPECT_FALSE(ed::serve_editor_video((dir / "link.mp4").string()));
  EXPECT_FALSE(ed::serve_editor_video((dir / "clip.mp4").string())) << "a FIFO";
  EXPECT_FALSE(ed::serve_editor_video("/dev/zero"));
  // The file and token are replaced only after the new file has opened and passed its checks, so
  // the three refusals above leave the old address working.
  EXPECT_EQ(body_of(fetch(*url)), "the handed video") << "a refused hand-over keeps the old one";

  // Only this server's own name is answered.
  EXPECT_TRUE(fetch(*url, "", "GET", "evil.example:" + std::to_string(port_of(*url)))
                  .starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(fetch(*url, "", "GET", "localhost:" + std::to_string(port_of(*url)))
                  .starts_with("HTTP/1.1 200"));
}

TEST(EditorVideoServer, IdleAndSlowConnectionsAreClosed) {
  brisko::testing::TempDir dir;
  std::ofstream(dir / "clip.mp4") << "video";
  auto url = ed::serve_editor_video((dir / "clip.mp4").string());
  ASSERT_TRUE(url) << url.error();
  const int port = port_of(*url);
  // One sends nothing; the other sends a head a few bytes at a time and never ends it.
  const int idle = connect_to(port);
  const int slow = connect_to(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // Shared between this thread and the sender, hence atomic.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; a SIGPIPE would end
    // the whole test process.
    if (::send(slow, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
    while (!done) {
      // Eight bytes every half second come to about 240 in the server's 15 seconds, far below the
      // 8 KiB head limit, so it is the time limit that ends this connection. The limit is set once
      // per head, and arriving bytes do not extend it.
      if (::send(slow, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  char byte;
  // Each read ends when the server closes, or after a minute when it does not.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "an idle connection stays open";
  // Zero means the peer closed; a timed-out read gives -1. These checks must not return early,
  // because destroying the sender thread before it is joined would terminate the process.
  EXPECT_EQ(::recv(slow, &byte, 1, 0), 0) << "a head that never ends keeps its connection";
  done = true;
  trickle.join();
  ::close(idle);
  ::close(slow);
  EXPECT_TRUE(fetch(*url).starts_with("HTTP/1.1 200"));
}

TEST(EditorVideoServer, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
  brisko::testing::TempDir dir;
  std::ofstream(dir / "clip.mp4") << "video";
  auto url = ed::serve_editor_video((dir / "clip.mp4").string());
  ASSERT_TRUE(url) << url.error();
  const int port = port_of(*url);
  ASSERT_TRUE(fetch(*url).starts_with("HTTP/1.1 200"));

  // The process's standard output, where the server logs its failed accepts, goes to a file for
  // the flood; the file is read through a descriptor opened before every other one is taken.
  const auto out_path = dir / "stdout.txt";
  // Text already buffered must leave through the old descriptor, or it would end up in the file.
  std::fflush(stdout);
  const int saved_stdout = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::dup2(out, 1), 1);
  ::close(out);
  const int out_reader = ::open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(out_reader, 0);
  // Reading at offset 0 returns the log from its start on each call, up to 64 KiB, and needs no
  // new descriptor, so it works while the table is full.
  auto logged = [&] {
    std::string text(64 * 1024, '\0');
    const ssize_t n = ::pread(out_reader, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  };

  // A low descriptor limit for this process, so that connections to the server use it up.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int open_now = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  // The limit bounds descriptor numbers, so this leaves room for roughly 64 more. Client and
  // server share the process, so an accepted connection costs two: after the four reserves, some
  // 30 connections fill the table. Only the soft limit is lowered, which lets the test raise it
  // again later.
  low.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> reserve;
  for (int i = 0; i < 4; ++i) reserve.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<int> flood;
  // Ends when no further socket can be created and connect_to returns -1.
  for (int fd; (fd = connect_to(port)) >= 0;) flood.push_back(fd);
  // Every descriptor is taken: each reserve one handed back becomes a connection that the
  // server cannot accept.
  for (int fd : reserve) {
    ::close(fd);
    // The kernel completes a connection while it waits in the listen queue, so connecting succeeds
    // although the server has no descriptor left to accept it with. If the server takes the freed
    // descriptor first, this attempt fails and is skipped.
    if (int c = connect_to(port); c >= 0) flood.push_back(c);
  }
  // The server meets the full table: its accept fails, and it says so.
  const bool refused = brisko::testing::wait_until(std::chrono::minutes(1), [&] {
    // Must match the text of the server's accept warning; changing that message makes this wait
    // run out.
    return logged().find("视频服务接受连接失败") != std::string::npos;
  });
  // The flood is closed and the limit restored before anything is judged, so that later steps have
  // descriptors again.
  for (int fd : flood) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  // Checked only once standard output is back, so a failure is reported there and not in the file.
  // The reader is still open for the message.
  EXPECT_TRUE(refused) << "the server never met the full table: " << logged();
  ::close(out_reader);
  EXPECT_GT(flood.size(), 10u);

  // The server retries 100 ms after a failed accept, well within the minute that fetch waits.
  const auto answer = fetch(*url);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "no answer after the flood";
  // A hand-over opens the file anew, so this also shows that descriptors are available again.
  auto next = ed::serve_editor_video((dir / "clip.mp4").string());
  ASSERT_TRUE(next);
  EXPECT_EQ(body_of(fetch(*next)), "video");
}
