// A stand-in for a daemon of the monitoring product (kv_schd, kv_perf):
// started by its full path, it creates "<path>.ready" once it listens and
// appends a line "HUP" to "<path>.signals" for every SIGHUP. Named as the
// interpreter of a script ("#!" and its path), it takes the script's path
// (its argv[1]) as its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace {
volatile sig_atomic_t g_hups = 0;
void on_hup(int) { g_hups = g_hups + 1; }
}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 1 ? argv[1] : argv[0];
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_hup;
  sigaction(SIGHUP, &sa, nullptr);
  const int ready = ::open((self + ".ready").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ready >= 0) ::close(ready);

  sigset_t wait_mask;
  sigemptyset(&wait_mask);
  int recorded = 0;
  for (;;) {
    sigsuspend(&wait_mask);
    while (recorded < g_hups) {
      const int fd = ::open((self + ".signals").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "HUP\n", 4);
        ::close(fd);
      }
      ++recorded;
    }
  }
}
