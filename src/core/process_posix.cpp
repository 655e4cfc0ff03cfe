#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {
namespace {

// Process groups of running children, for the interrupt handler. A fixed
// table of atomics is all a signal handler may touch.
constexpr int kMaxTracked = 64;
std::atomic<pid_t> g_running[kMaxTracked];

void track(pid_t pid) {
  for (auto& slot : g_running) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

void untrack(pid_t pid) {
  for (auto& slot : g_running) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

extern "C" void kill_children_and_exit(int sig) {
  for (auto& slot : g_running) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(-pid, SIGKILL);
  }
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

  void reap() {
    while (!reaped) {
      const pid_t r = waitpid(pid, &status, 0);
      if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
    }
  }

  ~Spawned() {
    kill_and_reap();
    if (pid > 0) untrack(pid);
  }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> time_limit) {
  if (argv.empty()) throw ProcessError(ProcessError::Kind::StartFailed, "cannot start: empty command");
  const auto started = std::chrono::steady_clock::now();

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

  ProcessResult result;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd pfds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) pfds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) pfds[n++] = {err_r.fd, POLLIN, 0};
    int wait_ms = -1;
    if (time_limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started + *time_limit - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = poll(pfds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProcessError(ProcessError::Kind::StartFailed, errno_text("cannot read tool output", errno));
    }
    if (ready == 0) {
      child.kill_and_reap();
      const auto secs = std::chrono::duration<double>(*time_limit).count();
      char text[64];
      std::snprintf(text, sizeof text, "%g", secs);
      throw ProcessError(ProcessError::Kind::TimedOut,
                         "command " + argv[0] + " timed out after " + text + " seconds");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& fd = pfds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = pfds[i].fd == out_r.fd ? result.out : result.err;
      const ssize_t got = read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.close_now();
      }
    }
  }

  child.reap();
  untrack(child.pid);
  const int status = child.status;
  child.pid = -1;  // reaped: the destructor has nothing left to do
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  return result;
}

void forward_interrupts_to_children() {
  struct sigaction sa {};
  sa.sa_handler = kill_children_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

}  // namespace corvane
