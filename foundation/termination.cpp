#include "foundation/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/threads.h"

namespace brisko::termination {
namespace {

// The write end of the pipe the handler writes the signal's number into; -1 until watched.
int g_write_fd = -1;

extern "C" void on_signal(int signal) {
  const int saved = errno;  // write() may change it under the interrupted code
  const unsigned char number = static_cast<unsigned char>(signal);
  if (g_write_fd >= 0) (void)!::write(g_write_fd, &number, 1);
  errno = saved;
}

}  // namespace

void watch_signals(std::function<void(int)> on_request) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  threads::start("termination", [read_fd = fds[0], on_request = std::move(on_request)] {
    unsigned char number = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &number, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone: nothing more will come
    }
    on_request(number);
  }).detach();
}

}  // namespace brisko::termination
