#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {
namespace {

// Process groups of running children, for the interrupt handler and
// kill_running_children. Lock-free atomics are all a signal handler may
// touch, so the table is a chain of fixed blocks that only grows: a block,
// once linked, is never moved or freed, and the handler can walk the chain
// whatever the other threads are doing. Its length follows the most children
// ever run at once.
struct TrackBlock {
  std::atomic<pid_t> slots[64];
  std::atomic<TrackBlock*> next{nullptr};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<TrackBlock*>::is_always_lock_free);
constinit TrackBlock g_tracked;
std::mutex g_grow_mu;  // serialises the linking of a new block

// Held by kill_running_children while it signals, and by a run while it
// removes its child from the table. A run removes the entry before it reaps
// the child, and an unreaped child keeps its process group id from being
// reused, so under this lock every id in the table names one of our groups.
// (The signal handler cannot lock; it kills on its way out of the program.)
std::mutex g_untrack_mu;

template <typename F>
void for_each_slot(F&& f) {
  for (TrackBlock* block = &g_tracked; block != nullptr; block = block->next.load())
    for (auto& slot : block->slots) f(slot);
}

void track(pid_t pid) {
  for (TrackBlock* block = &g_tracked;;) {
    for (auto& slot : block->slots) {
      pid_t expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) return;
    }
    TrackBlock* next = block->next.load();
    if (next == nullptr) {
      std::lock_guard lock(g_grow_mu);
      next = block->next.load();
      if (next == nullptr) {
        next = new TrackBlock();
        block->next.store(next);
      }
    }
    block = next;
  }
}

void untrack(pid_t pid) {
  std::lock_guard lock(g_untrack_mu);
  bool done = false;
  for_each_slot([&](std::atomic<pid_t>& slot) {
    pid_t expected = pid;
    if (!done && slot.compare_exchange_strong(expected, 0)) done = true;
  });
}

void kill_tracked_groups() {
  for_each_slot([](std::atomic<pid_t>& slot) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(-pid, SIGKILL);
  });
}

extern "C" void kill_children_and_exit(int sig) {
  kill_tracked_groups();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() { close_now(); }
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Spawned {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // Ends the group and reaps the child; used on time-out and on unwinding.
  // The leader is reaped last: while it is a zombie its group id cannot be
  // reused, so the final SIGKILL reaches only what it started.
  void kill_and_reap() {
    if (pid <= 0 || reaped) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100 && !has_exited(); ++i) usleep(10'000);
    kill(-pid, SIGKILL);
    reap();
  }

  bool has_exited() {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Waits for the child's exit, then takes it out of the table while it is
  // still a zombie (see g_untrack_mu), then reaps it.
  void reap() {
    if (pid <= 0 || reaped) return;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    untrack(pid);
    while (!reaped) {
      const pid_t r = waitpid(pid, &status, 0);
      if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
    }
  }

  ~Spawned() { kill_and_reap(); }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> time_limit, std::stop_token stop,
                          const LineCallback& on_line) {
  using Clock = std::chrono::steady_clock;
  if (argv.empty()) throw ProcessError(ProcessError::Kind::StartFailed, "cannot start: empty command");
  if (stop.stop_requested()) throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
  const auto started = Clock::now();

  Fd out_r, out_w, err_r, err_w;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(ProcessError::Kind::StartFailed, errno_text("cannot create pipe", errno));
  out_r.fd = fds[0], out_w.fd = fds[1];
  if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(ProcessError::Kind::StartFailed, errno_text("cannot create pipe", errno));
  err_r.fd = fds[0], err_w.fd = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Spawned child;
  const int rc = posix_spawnp(&child.pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    throw ProcessError(ProcessError::Kind::StartFailed, errno_text("cannot start " + argv[0], rc));
  }
  track(child.pid);
  out_w.close_now();
  err_w.close_now();

  // Ends the run when the limit has passed or a stop was requested.
  const auto check_limits = [&] {
    if (stop.stop_requested()) {
      child.kill_and_reap();
      throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
    }
    if (time_limit && Clock::now() >= started + *time_limit) {
      child.kill_and_reap();
      char text[64];
      std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(*time_limit).count());
      throw ProcessError(ProcessError::Kind::TimedOut, "command " + argv[0] + " timed out after " + text + " seconds");
    }
  };
  // How long to wait for the child before looking at the limits again; -1
  // is for ever.
  const auto wait_ms = [&](std::chrono::milliseconds longest) -> int {
    auto wait = stop.stop_possible() ? std::min(longest, kStopPollInterval) : longest;
    if (time_limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + *time_limit - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait == std::chrono::milliseconds::max() ? -1 : static_cast<int>(std::min<long long>(wait.count(), 1 << 30));
  };

  ProcessResult result;
  // Where the next line of each stream starts in its sink.
  size_t line_start[2] = {0, 0};
  const auto deliver_lines = [&](Stream stream, const std::string& sink, bool closed) {
    size_t& start = line_start[stream == Stream::Out ? 0 : 1];
    while (true) {
      const size_t end = sink.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      if (end > start) on_line(stream, std::string_view(sink).substr(start, end - start));
      start = end + 1;
    }
    if (closed && start < sink.size()) {
      on_line(stream, std::string_view(sink).substr(start));
      start = sink.size();
    }
  };
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    check_limits();
    pollfd pfds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) pfds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) pfds[n++] = {err_r.fd, POLLIN, 0};
    const int ready = poll(pfds, n, wait_ms(std::chrono::milliseconds::max()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProcessError(ProcessError::Kind::StartFailed, errno_text("cannot read tool output", errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const Stream stream = pfds[i].fd == out_r.fd ? Stream::Out : Stream::Err;
      Fd& fd = stream == Stream::Out ? out_r : err_r;
      std::string& sink = stream == Stream::Out ? result.out : result.err;
      const ssize_t got = read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
        if (on_line) deliver_lines(stream, sink, false);
      } else if (got == 0 || errno != EINTR) {
        fd.close_now();
        if (on_line) deliver_lines(stream, sink, true);
      }
    }
  }

  // Closing its output is not the end of a tool: one that goes on running
  // (or hangs in its exit on a stalled mount) is still under the limits.
  if (time_limit || stop.stop_possible()) {
    auto pause = std::chrono::milliseconds(1);
    while (!child.has_exited()) {
      check_limits();
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(pause)));
      pause = std::min(pause * 2, kStopPollInterval);
    }
  }
  child.reap();
  const int status = child.status;
  child.pid = -1;  // reaped: the destructor has nothing left to do
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  return result;
}

void kill_running_children() {
  std::lock_guard lock(g_untrack_mu);
  kill_tracked_groups();
}

void forward_interrupts_to_children() {
  struct sigaction sa {};
  sa.sa_handler = kill_children_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

}  // namespace corvane
