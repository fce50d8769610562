/*
 * Takes SIGINT and SIGTERM as data read by a thread rather than in a signal handler. The
 * constructor blocks them, opens a signalfd for them and an eventfd for shutdown, and starts Run,
 * which polls both. The first signal cancels the context and puts a limit on the poll; a further
 * signal or the end of that limit exits with status 1. The destructor wakes Run through the
 * eventfd and joins it.
 */
#include "common/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace emberlane {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for fds[0] or fds[1] to become readable, at most timeout_ms (-1:
// without end); the index that is, or -1 on time-out.
int waitReadable(pollfd (&fds)[2], int timeout_ms) {
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // The wake descriptor wins when both are readable, so a StopSignals being destroyed ends its
    // thread instead of acting on a late signal.
    return (fds[1].revents & POLLIN) ? 1 : 0;
  }
}

}  // namespace

StopSignals::StopSignals(std::chrono::milliseconds bound) : bound_(bound) {
  sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-write is an error code, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (sigfd_ < 0 || wake_ < 0) log::Fatalf("signals: %s", ErrnoText(errno).c_str());
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  // Run uses the descriptors and cancel_ without a lock, so the thread starts only once they are
  // set.
  thread_ = std::thread([this] { Run(); });
}

StopSignals::~StopSignals() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Run polls both descriptors, so they may be closed only after it has returned.
  thread_.join();
  ::close(sigfd_);
  ::close(wake_);
}

void StopSignals::Run() {
  pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    int ready = waitReadable(fds, timeout);
    if (ready == 1) return;
    if (ready < 0) {
      log::Printf("still stopping after %lld ms: ending now", static_cast<long long>(bound_.count()));
      // _Exit skips the usual flush of stdio buffers, so it is done by hand.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    signalfd_siginfo info{};
    if (::read(sigfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (received_.load() != 0) {
      log::Printf("second signal %u: ending now", info.ssi_signo);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    // Stored before cancel_ runs, so code woken by stopping() already finds the number in
    // received().
    received_ = static_cast<int>(info.ssi_signo);
    log::Printf("stopping on signal %u", info.ssi_signo);
    cancel_();
    timeout = static_cast<int>(bound_.count());
  }
}

void DefaultSignalsForChild(posix_spawnattr_t* attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  short flags = 0;
  // Flags the caller has set before are read back and kept.
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace emberlane
