// What the process runner (process_posix.cpp) needs from the platform beyond
// POSIX; on Linux it comes from process_linux.cpp. Internal to the runner.
#pragma once

#include <sys/types.h>

namespace corvane::process_platform {

// Runs `child(arg)` in a new process and returns the child's pid once that
// process has replaced itself with exec or has ended; -1 with errno set when
// no process could be made. Until then the child may share the caller's
// memory, as with vfork: it may make only async-signal-safe calls, change no
// memory but its own stack, and must end in exec or _exit. The caller blocks
// every signal around the call so that no handler runs in the child.
pid_t start_child(int (*child)(void*), void* arg);

// Called in the child before exec: SIGKILL ends it as soon as the thread that
// started it ends, however its process ends. `parent` is the starting
// process's pid, read before the child was made: if that process has already
// gone the child _exits at once. Returns 0, or the errno of the failed step.
int die_with_starting_thread(pid_t parent);

// A close-on-exec descriptor that polls readable once the child `pid` has
// ended (it must not have been reaped yet), or -1 where the platform has
// none; the runner then looks for the exit in short pauses instead.
int exit_descriptor(pid_t pid);

}  // namespace corvane::process_platform
