#include "core/process.h"

#include "core/process_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

struct Fd {
  int fd = -1;
  ~Fd() { close_now(); }
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The programs to try for argv[0], in the order execvp tries them: the name
// itself when it holds a slash, else the name in each directory of PATH.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (size_t start = 0;;) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, end - start);
    candidates.push_back(dir.empty() ? name : std::string(dir) + "/" + name);  // empty: the working directory
    if (end == dirs.size()) break;
    start = end + 1;
  }
  return candidates;
}

// Everything the child needs between its start and exec, prepared by the
// parent: the child shares the parent's memory (see
// process_platform::start_child), so it only reads this and makes
// async-signal-safe calls.
struct ChildPlan {
  std::vector<const char*> programs;
  char* const* argv;
  char* const* envp;
  int out_fd, err_fd;  // write ends of the output pipes
  int report_fd;       // close-on-exec: a ChildReport arrives only when the start failed
  pid_t parent;
  std::optional<rlim_t> address_space;  // RLIMIT_AS of the tool, when limited
};

enum class Step : int { Signals, Group, Descriptors, Stdin, Parent, Memory, Exec };
struct ChildReport {
  Step step;
  int err;
};

std::string start_failure_text(const std::string& program, const ChildReport& report) {
  const char* what = nullptr;
  switch (report.step) {
    case Step::Signals: what = "cannot reset its signals"; break;
    case Step::Group: what = "cannot give it a process group"; break;
    case Step::Descriptors: what = "cannot connect its output"; break;
    case Step::Stdin: what = "cannot open /dev/null"; break;
    case Step::Parent: what = "cannot tie it to this process"; break;
    case Step::Memory: what = "cannot limit its memory"; break;
    case Step::Exec: break;
  }
  return os_error_message(what ? "cannot start " + program + ": " + what : "cannot start " + program, report.err);
}

[[noreturn]] void child_fail(int report_fd, Step step, int err) {
  const ChildReport report{step, err};
  while (write(report_fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  _exit(127);
}

int child_main(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  int report = plan.report_fd, out = plan.out_fd, err = plan.err_fd;

  // Every signal is blocked (the parent did it for the start). Caught ones go
  // back to their defaults, so that no handler of ours ever runs here; these
  // five go back even when ignored, as a tool expects them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;  // a number the C library keeps for itself
    const bool always = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
    if (always || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      if (sigaction(sig, &dfl, nullptr) != 0) child_fail(report, Step::Signals, errno);
    }
  }
  if (setpgid(0, 0) != 0) child_fail(report, Step::Group, errno);

  // A parent started without standard descriptors may hold the pipes on 0-2:
  // move them out of the way before 0-2 are filled.
  for (int* fd : {&report, &out, &err}) {
    if (*fd > 2) continue;
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) child_fail(report, Step::Descriptors, errno);
    *fd = moved;
  }
  close(0);  // /dev/null then takes number 0, the lowest, without a spare descriptor
  const int null = open("/dev/null", O_RDONLY);
  if (null != 0) child_fail(report, Step::Stdin, null < 0 ? errno : EBADF);
  if (dup2(out, 1) < 0 || dup2(err, 2) < 0) child_fail(report, Step::Descriptors, errno);

  if (const int e = process_platform::die_with_starting_thread(plan.parent)) child_fail(report, Step::Parent, e);
  // Limits are the child's own (it is a process, not a thread), so this
  // leaves the parent's untouched although the memory is shared until exec.
  if (plan.address_space) {
    const rlimit limit{*plan.address_space, *plan.address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) child_fail(report, Step::Memory, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(report, Step::Signals, errno);

  // As execvp: a missing candidate passes to the next; a refused one is
  // remembered in case no later one runs.
  int failure = ENOENT;
  bool denied = false;
  for (const char* program : plan.programs) {
    execve(program, plan.argv, plan.envp);
    failure = errno;
    if (failure == EACCES) denied = true;
    else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV && failure != ETIMEDOUT)
      break;
  }
  child_fail(report, Step::Exec, denied ? EACCES : failure);
}

struct Spawned {
  pid_t pid = -1;
  Fd exit;  // readable once the child has ended; -1 where the platform has none
  bool reaped = false;
  int status = 0;

  // Ends the group and reaps the child; used on time-out and on unwinding.
  // The leader is reaped last: while it is a zombie its group id cannot be
  // reused, so the final SIGKILL reaches only what it started.
  void kill_and_reap() {
    if (pid <= 0 || reaped) return;
    kill(-pid, SIGTERM);
    wait_for_exit(milliseconds(1000));
    kill(-pid, SIGKILL);
    reap();
  }

  bool has_exited() {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // True when the child has ended within `limit`.
  bool wait_for_exit(milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!has_exited()) {
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
      if (left <= milliseconds(0)) return false;
      if (exit.fd >= 0) {
        pollfd p{exit.fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, milliseconds(10)));
      }
    }
    return true;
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

void open_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw ProcessError(ProcessError::Kind::StartFailed, os_error_message("cannot create pipe", errno));
  read_end.fd = fds[0], write_end.fd = fds[1];
}

// Starts the child with its output on the pipes' write ends. The child dies
// with the thread that calls this (see die_with_starting_thread): run_process
// does not return before its child is reaped, so that thread always outlives
// the child.
void start(Spawned& child, const std::vector<std::string>& argv, int out_fd, int err_fd,
           std::optional<std::size_t> memory_limit) {
  Fd report_r, report_w;
  open_pipe(report_r, report_w);

  std::vector<std::string> programs = program_candidates(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildPlan plan{{}, args.data(), environ, out_fd, err_fd, report_w.fd, getpid(), std::nullopt};
  if (memory_limit) plan.address_space = static_cast<rlim_t>(*memory_limit);
  for (const auto& p : programs) plan.programs.push_back(p.c_str());

  sigset_t all, saved;
  sigfillset(&all);
  if (const int e = pthread_sigmask(SIG_BLOCK, &all, &saved))
    throw ProcessError(ProcessError::Kind::StartFailed,
                       os_error_message("cannot block signals to start " + argv[0], e));
  const pid_t pid = process_platform::start_child(child_main, &plan);
  const int start_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0)
    throw ProcessError(ProcessError::Kind::StartFailed, os_error_message("cannot start " + argv[0], start_err));
  child.pid = pid;
  track(pid);

  // The child has exec'd or ended by now; its end of the pipe closes either way.
  report_w.close_now();
  ChildReport report{};
  ssize_t got;
  while ((got = read(report_r.fd, &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    child.reap();
    child.pid = -1;
    throw ProcessError(ProcessError::Kind::StartFailed, start_failure_text(argv[0], report));
  }
  child.exit.fd = process_platform::exit_descriptor(pid);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<milliseconds> time_limit,
                          std::stop_token stop, const LineCallback& on_line, Capture capture,
                          std::optional<std::size_t> memory_limit) {
  if (argv.empty()) throw ProcessError(ProcessError::Kind::StartFailed, "cannot start: empty command");
  if (stop.stop_requested()) throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
  const auto started = Clock::now();

  Fd out_r, out_w, err_r, err_w;
  open_pipe(out_r, out_w);
  open_pipe(err_r, err_w);
  Spawned child;
  start(child, argv, out_w.fd, err_w.fd, memory_limit);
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
  const auto wait_ms = [&](milliseconds longest) -> int {
    auto wait = stop.stop_possible() ? std::min(longest, kStopPollInterval) : longest;
    if (time_limit) {
      const auto left = std::chrono::ceil<milliseconds>(started + *time_limit - Clock::now());
      wait = std::clamp(left, milliseconds(0), wait);
    }
    return wait == milliseconds::max() ? -1 : static_cast<int>(std::min<long long>(wait.count(), 1 << 30));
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
    if (capture == Capture::OutOnly && stream == Stream::Err) {
      result.err.erase(0, start);
      start = 0;
    }
  };

  // The run lasts until both streams are closed and the child has ended:
  // closing its output is not the end of a tool, and one that goes on
  // running (or hangs in its exit on a stalled mount) is still under the
  // limits.
  char buf[65536];
  bool exited = false;
  auto pause = milliseconds(1);  // between looks at a child that has no exit descriptor
  while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
    check_limits();
    pollfd pfds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) pfds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) pfds[n++] = {err_r.fd, POLLIN, 0};
    if (!exited && child.exit.fd >= 0) pfds[n++] = {child.exit.fd, POLLIN, 0};
    if (n == 0) {
      // Only the exit is left, and nothing signals it: without limits reap()
      // waits for it; with them, look in growing pauses.
      if (!time_limit && !stop.stop_possible()) break;
      exited = child.has_exited();
      if (!exited) std::this_thread::sleep_for(milliseconds(wait_ms(pause)));
      pause = std::min(pause * 2, kStopPollInterval);
      continue;
    }
    const int ready = poll(pfds, n, wait_ms(milliseconds::max()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProcessError(ProcessError::Kind::StartFailed, os_error_message("cannot read tool output", errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (pfds[i].fd == child.exit.fd) {
        exited = true;
        continue;
      }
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
        if (capture == Capture::OutOnly && stream == Stream::Err) result.err.clear();
      }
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
