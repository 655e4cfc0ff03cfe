#include "core/process_platform.h"

#include "core/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::process_platform {

pid_t start_child(int (*child)(void*), void* arg) {
  // The child borrows the caller's memory until exec, so a start costs no
  // copy of the page tables however large the server has grown; it runs on a
  // stack of its own so that the caller's frames stay as they were. (The
  // stacks of the machines we build for grow down: the child starts at the
  // top.)
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = clone(child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  const int err = errno;
  munmap(stack, kStackSize);  // the child no longer runs on it: it has exec'd or ended
  errno = err;
  return pid;
}

int die_with_starting_thread(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The signal is only armed for a parent that is still there: if it died
  // before the prctl, the child has been handed to another process already.
  if (getppid() != parent) _exit(127);
  return 0;
}

int exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  // Linux 5.3 and later; older kernels (or a sandbox that forbids the call)
  // answer with an error and the runner falls back to pauses.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace corvane::process_platform

namespace corvane {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace corvane
