#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsWholeAndTheExitStatus) {
  // More than a pipe buffer on both streams at once: a runner that drained
  // them one after the other would deadlock here.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  const ProcessResult r = run_process({"/bin/echo", "$HOME", "a b", "-n", ";", "`id`"});
  EXPECT_EQ(r.out, "$HOME a b -n ; `id`\n");
  EXPECT_EQ(run_process({"/bin/cat"}).out, "");  // standard input is /dev/null
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  try {
    run_process({"/nonexistent/tool", "x"});
    FAIL() << "expected ProcessError";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind, ProcessError::Kind::StartFailed);
    EXPECT_EQ(std::string(e.what()), "cannot start /nonexistent/tool: No such file or directory");
  }
  EXPECT_THROW(run_process({"/etc/hostname"}), ProcessError);  // not executable
}

TEST(RunProcess, AMemoryLimitBindsTheChildAlone) {
  constexpr std::size_t kLimit = 64u << 20;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  // The shell reports its own limit in KiB.
  EXPECT_EQ(run_process({"/bin/sh", "-c", "ulimit -v"}, std::nullopt, {}, {}, Capture::Whole, kLimit).out,
            std::to_string(kLimit / 1024) + "\n");
  // A 256 MiB buffer fails under it and succeeds without it.
  const std::vector<std::string> big = {"dd", "if=/dev/zero", "of=/dev/null", "bs=256M", "count=1"};
  const ProcessResult refused = run_process(big, std::nullopt, {}, {}, Capture::Whole, kLimit);
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.err.find("memory exhausted"), std::string::npos) << refused.err;
  EXPECT_EQ(run_process(big).exit_status, 0);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

TEST(RunProcess, TimeLimitKillsTheChildAndEverythingItStarted) {
  const auto t0 = std::chrono::steady_clock::now();
  // The grandchild ignores SIGTERM and holds the pipes open: only killing the
  // whole group ends it.
  try {
    run_process({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $! ; wait"}, 300ms);
    FAIL() << "expected a time-out";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind, ProcessError::Kind::TimedOut);
    EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // No zombie left behind: every child of this process has been reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// Each command is asked to outlive the run in one phase of it: while it holds
// its output open, and after closing it (when only the wait for its exit is
// left).
constexpr const char* kOutlivers[] = {
    "sleep 30",
    "exec >&- 2>&-; exec sleep 30",
    "trap '' TERM; exec >&- 2>&-; sleep 30 & wait",
};

TEST(RunProcess, TimeLimitHoldsInEveryPhaseOfTheRun) {
  for (const char* script : kOutlivers) {
    SCOPED_TRACE(script);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      run_process({"/bin/sh", "-c", script}, 300ms);
      ADD_FAILURE() << "expected a time-out";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind, ProcessError::Kind::TimedOut);
      EXPECT_EQ(std::string(e.what()), "command /bin/sh timed out after 0.3 seconds");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(RunProcess, StopCancelsInEveryPhaseOfTheRun) {
  for (const char* script : kOutlivers) {
    SCOPED_TRACE(script);
    std::stop_source source;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      source.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
      run_process({"/bin/sh", "-c", script}, std::nullopt, source.get_token());
      ADD_FAILURE() << "expected a cancellation";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind, ProcessError::Kind::Cancelled);
      EXPECT_STREQ(e.what(), "cancelled");
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(RunProcess, AStopRequestedBeforehandStartsNothing) {
  const std::string marker = testing::TempDir() + "corvane-started-" + std::to_string(getpid());
  std::stop_source source;
  source.request_stop();
  try {
    run_process({"/bin/touch", marker}, std::nullopt, source.get_token());
    FAIL() << "expected a cancellation";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.kind, ProcessError::Kind::Cancelled);
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // A token whose source never stops is no limit at all.
  EXPECT_EQ(run_process({"/bin/echo", "x"}, std::nullopt, std::stop_source().get_token()).out, "x\n");
}

TEST(RunProcess, KillRunningChildrenEndsEveryRunOnAnyThreadWhateverTheirNumber) {
  // As many runs as a busy server holds: more than a fixed table of 64 would
  // keep. Half the tools hold their output open through a background
  // grandchild, half wait with their output closed.
  constexpr int kRuns = 70;
  std::stop_source cleanup;  // ends the runs that the kill did not reach
  std::mutex mu;
  std::condition_variable cv;
  int up = 0, ended = 0, killed = 0;
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      const char* script = i % 2 ? "echo up; sleep 30 & wait" : "echo up; exec >&- 2>&-; exec sleep 30";
      int status = 0;
      try {
        status = run_process({"/bin/sh", "-c", script}, std::nullopt, cleanup.get_token(), [&](Stream, std::string_view) {
                   std::lock_guard lock(mu);
                   ++up;
                   cv.notify_all();
                 }).exit_status;
      } catch (const ProcessError&) {
      }
      std::lock_guard lock(mu);
      ++ended;
      killed += status == -SIGKILL;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  const bool all_up = cv.wait_for(lock, 30s, [&] { return up == kRuns; });
  const auto t0 = std::chrono::steady_clock::now();
  if (all_up) kill_running_children();
  const bool all_ended = cv.wait_for(lock, 3s, [&] { return ended == kRuns; });
  const auto took = std::chrono::steady_clock::now() - t0;
  lock.unlock();
  cleanup.request_stop();
  for (auto& t : runs) t.join();
  ASSERT_TRUE(all_up);
  EXPECT_TRUE(all_ended) << "runs left after the kill: " << kRuns - killed;
  EXPECT_EQ(killed, kRuns);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(run_process({"/bin/echo", "after"}).out, "after\n");  // nothing left that a later run could hit
}

TEST(RunProcess, SignalEndsAreReportedAsNegativeStatus) {
  EXPECT_EQ(run_process({"/bin/sh", "-c", "kill -9 $$"}).exit_status, -9);
}

TEST(RunProcess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j)
        if (run_process({"/bin/echo", std::to_string(i * 100 + j)}).out == std::to_string(i * 100 + j) + "\n") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(RunProcess, ReportsLinesAsTheyArriveAndStillReturnsTheStreamsWhole) {
  std::vector<std::pair<Stream, std::string>> lines;
  std::vector<std::chrono::steady_clock::time_point> when;
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", "printf 'one\\ntwo\\r\\n'; printf 'status 1\\rstatus 2\\r' >&2; sleep 0.3; printf 'last'"},
      std::chrono::seconds(10), {}, [&](Stream s, std::string_view line) {
        lines.emplace_back(s, std::string(line));
        when.push_back(std::chrono::steady_clock::now());
      });
  EXPECT_EQ(r.out, "one\ntwo\r\nlast");
  EXPECT_EQ(r.err, "status 1\rstatus 2\r");
  const std::vector<std::pair<Stream, std::string>> expected = {
      {Stream::Out, "one"}, {Stream::Out, "two"}, {Stream::Err, "status 1"}, {Stream::Err, "status 2"},
      {Stream::Out, "last"}};
  ASSERT_EQ(lines.size(), expected.size());
  // Streams interleave as the tool wrote them; within each the order holds.
  for (Stream s : {Stream::Out, Stream::Err}) {
    std::vector<std::string> got, want;
    for (const auto& [stream, text] : lines)
      if (stream == s) got.push_back(text);
    for (const auto& [stream, text] : expected)
      if (stream == s) want.push_back(text);
    EXPECT_EQ(got, want);
  }
  // The first lines came before the tool's pause, not at its end.
  EXPECT_LT(when.front() - started, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Started as `core_tests --run-tools-then-wait COUNT SCRIPT`, the test binary
// plays the program: it runs COUNT tools `/bin/sh -c SCRIPT` at once, each on
// a thread of its own as the server runs its analyses, prints "helper PID"
// and then "tool LINE" for each line a tool prints, and waits to be killed.
// It takes over before the tests are even listed.
const bool kActsAsToolHelper = [] {
  const std::vector<std::string> args = own_arguments();
  if (args.size() != 4 || args[1] != "--run-tools-then-wait") return false;
  forward_interrupts_to_children();  // as the program's entry does
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  static std::mutex out_mu;
  const auto say = [](const std::string& line) {
    std::lock_guard lock(out_mu);
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
  };
  say("helper " + std::to_string(getpid()));
  std::vector<std::thread> runs;
  for (int i = 0; i < std::stoi(args[2]); ++i)
    runs.emplace_back([&] {
      try {
        run_process({"/bin/sh", "-c", args[3]}, std::nullopt, {},
                    [&](Stream, std::string_view line) { say("tool " + std::string(line)); });
      } catch (const ProcessError&) {
      }
    });
  for (auto& t : runs) t.join();
  std::_Exit(0);
}();

// The helper above, run by this process on a thread of its own until the
// helper has reported the tools' lines.
class ToolHelper {
 public:
  ToolHelper(int count, const std::string& script) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::vector<std::string> argv = {std::string(self, n > 0 ? n : 0), "--run-tools-then-wait",
                                           std::to_string(count), script};
    thread_ = std::thread([this, argv] {
      int status = 0;
      try {
        status = run_process(argv, 60s, {}, [this](Stream, std::string_view line) {
                   std::lock_guard lock(mu_);
                   const auto word_end = line.find(' ');
                   const pid_t pid = std::atoi(std::string(line.substr(word_end + 1)).c_str());
                   if (line.substr(0, word_end) == "helper") helper_ = pid;
                   else tools_.push_back(pid);
                   cv_.notify_all();
                 }).exit_status;
      } catch (const ProcessError& e) {
        ADD_FAILURE() << e.what();
      }
      std::lock_guard lock(mu_);
      status_ = status;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return status_ || static_cast<int>(tools_.size()) == count; });
  }
  ~ToolHelper() {
    {
      std::lock_guard lock(mu_);
      if (!status_ && helper_ > 0) kill(helper_, SIGKILL);
    }
    thread_.join();
  }

  pid_t helper() const {
    std::lock_guard lock(mu_);
    return helper_;
  }
  std::vector<pid_t> tools() const {
    std::lock_guard lock(mu_);
    return tools_;
  }
  // The helper's exit status, once it has ended.
  std::optional<int> wait_for_end() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  pid_t helper_ = 0;
  std::vector<pid_t> tools_;
  std::optional<int> status_;
  std::thread thread_;
};

// True while `pid` runs; a zombie has ended.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

// The processes among `pids` still running after `limit`; they are killed, so
// that a failing test leaves nothing behind either.
std::vector<pid_t> still_running_after(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> left = pids;
  while (true) {
    std::erase_if(left, [](pid_t pid) { return !running(pid); });
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : left) kill(pid, SIGKILL);
  return left;
}

TEST(RunProcess, ToolsDieWithTheProgramThatStartedThemHoweverItEnds) {
  // SIGKILL cannot be caught; the others end a program that does not handle
  // them. The stand-in tool is the process the runner started (it execs).
  for (const int sig : {SIGKILL, SIGQUIT, SIGUSR1, SIGPIPE, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    ToolHelper helper(1, "echo $$; exec sleep 30");
    ASSERT_EQ(helper.tools().size(), 1u);
    kill(helper.helper(), sig);
    EXPECT_EQ(helper.wait_for_end(), -sig);
    EXPECT_EQ(still_running_after(helper.tools(), 1s), std::vector<pid_t>{});
  }
}

TEST(RunProcess, AnInterruptEndsTheGroupsOfEveryRunningToolWhateverTheirNumber) {
  // More tools than a fixed table of 64 would keep. Each reports a child of
  // its own, which only the kill of the tool's process group reaches.
  ToolHelper helper(70, "sleep 30 & echo $!; wait");
  ASSERT_EQ(helper.tools().size(), 70u);
  kill(helper.helper(), SIGTERM);
  EXPECT_EQ(helper.wait_for_end(), -SIGTERM);
  EXPECT_EQ(still_running_after(helper.tools(), 1s), std::vector<pid_t>{});
}

TEST(RunProcess, WaitsForTheExitWithoutWakingUp) {
  // The tool closes its output at once and ends half a second later. A
  // runner that looked for the exit in pauses would wake a dozen times
  // meanwhile and notice it up to a pause late; one that is told of it
  // sleeps through.
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  const ProcessResult r = run_process({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 0.5"}, 10s);
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 10);
}

// Open descriptors of this process, by number.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

TEST(RunProcess, RunningOutOfDescriptorsIsAStartFailureThatLeavesNothingBehind) {
  // With fewer and fewer descriptors free, each step of a start fails in
  // turn (the output pipes, the pipe that reports a failed exec, the exit
  // descriptor, which the runner can do without). Whatever the step, the run
  // either works or is a clear StartFailed, and no descriptor or child is
  // left.
  const std::set<int> fds_before = open_descriptors();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::set<std::string> outcomes;
  for (int spare = 0; spare <= 8; ++spare) {
    SCOPED_TRACE(spare);
    // The limit that leaves exactly `spare` descriptor numbers free.
    rlimit limit = saved;
    limit.rlim_cur = 0;
    for (int free_below = 0; free_below < spare; ++limit.rlim_cur)
      free_below += !fds_before.contains(static_cast<int>(limit.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::string outcome;
    try {
      outcome = run_process({"/bin/echo", "ran"}, 10s).out;
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.kind, ProcessError::Kind::StartFailed);
      outcome = e.what();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    outcomes.insert(outcome);
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"cannot create pipe: Too many open files", "ran\n"}));
}

}  // namespace
}  // namespace corvane
