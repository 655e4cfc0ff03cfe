// Runs one external tool as a child process and captures its output.
//
// The argument vector is passed as is, never through a shell. The child gets
// /dev/null as standard input and a process group of its own; standard output
// and standard error are read to the end concurrently and kept whole, as raw
// bytes. The time limit covers the whole run, the wait for the child's exit
// included: a tool that closes its output and goes on running is ended too.
// At the limit, or when `stop` is requested, the whole process group gets
// SIGTERM, then SIGKILL a second later, so nothing the tool started outlives
// the run; a stop is noticed within kStopPollInterval. The child's exit is
// noticed as it happens, and the child is always reaped, on every path,
// exceptions included. On Linux the tool also dies (SIGKILL) with the thread
// that started it, however the program ends, even by kill -9; what the tool
// itself started is reached only by the group kills below.
//
// Failure: ProcessError with kind StartFailed when the program cannot be
// started (missing, not executable, no descriptor or process to spare; the
// message names the step that failed), TimedOut when the limit was reached,
// Cancelled ("cancelled") when `stop` was requested before or during the run.
// A non-zero exit status is not a failure; it is reported in the result.
//
// Thread-safety: run_process may run on many threads at once; every pipe is
// close-on-exec so concurrent runs never inherit each other's descriptors.
#pragma once

#include "core/errors.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ProcessResult {
  int exit_status = 0;  // the exit code, or minus the signal number that ended the child
  std::string out;      // raw bytes of standard output
  std::string err;      // raw bytes of standard error
};

struct ProcessError : Error {
  enum class Kind { StartFailed, TimedOut, Cancelled };
  ProcessError(Kind kind, const std::string& message)
      : Error(kind == Kind::Cancelled ? ErrorKind::Cancelled : ErrorKind::Process, message), kind(kind) {}
  Kind kind;
};

inline constexpr std::chrono::milliseconds kStopPollInterval{50};

enum class Stream { Out, Err };

// Called on the running thread with each line of a stream as it arrives,
// without its end: a line ends at "\n" or "\r" (tools redraw their status
// line with "\r"), empty lines are skipped, and a last line without an end
// comes when the stream closes. The streams are still returned whole.
using LineCallback = std::function<void(Stream stream, std::string_view line)>;

// What the result keeps. OutOnly hands standard error to `on_line` alone and
// leaves `err` empty, so that a tool writing without end (a decoder that
// reports every damaged block of a long file) costs no memory for it.
enum class Capture { Whole, OutOnly };

// A default-constructed `stop` is never requested. `memory_limit`, when
// given, is the child's address-space limit in bytes (RLIMIT_AS, set before
// exec): an allocation past it fails inside the tool, which then ends as it
// handles that (commonly a non-zero exit status), so one huge input cannot
// take the machine's memory. It counts reserved address space, thread stacks
// included, not only memory in use.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                          std::stop_token stop = {}, const LineCallback& on_line = {},
                          Capture capture = Capture::Whole, std::optional<std::size_t> memory_limit = std::nullopt);

// Makes SIGINT, SIGTERM and SIGHUP end every running child's process group
// before the program itself ends, so an interrupted command never leaves a
// tool decoding in the background. Called once by the command-line entry.
void forward_interrupts_to_children();

// Sends SIGKILL to the process group of every child running now, however
// many, from any thread; each run then ends as the killed tool leaves it (exit status -9,
// or Cancelled/TimedOut when its own stop or limit came first). A child that
// starts after the call is not affected: stop starting new runs first. The
// server calls it at shut-down so that no decode outlives it.
void kill_running_children();

// The cores this process may run on: its CPU affinity, so that a run pinned
// with taskset counts only its own; at least 1.
int usable_cores();

}  // namespace corvane
