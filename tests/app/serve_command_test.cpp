/*
 * Runs the built corvane binary as a child process and checks what its caller can observe: exit
 * status, printed lines, HTTP answers and what becomes of the tools it starts. Tests about tools
 * put a directory of shell scripts first on the child's PATH, and those scripts write down their
 * own pid so that the test knows which process to watch. Where a tool hangs until the server is
 * stopped, the request is sent from a second thread, which must be waited for before the test
 * ends. Directory names carry the test's pid, and each directory is emptied before use.
 */
#include "server_harness.h"

#include "core/process.h"
#include "corvane_version.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kH264 = std::string(CORVANE_FIXTURE_DIR) + "/h264_aac.mp4";

// Reads the state letter that follows the command name in parentheses, as in "4711 (sleep) S 1
// ...". A zombie shows ") Z" there and counts as gone, since it no longer runs even if nobody has
// collected its status.
bool process_gone(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() || text.find(") Z") != std::string::npos;  // absent or a zombie awaiting its reaper
}

// Waits for `pid`, which need not be a child of this process, to end: a
// pidfd turns readable when it does. `guard` only keeps a process that
// never ends from hanging the suite. Whether it is gone.
bool wait_gone(pid_t pid, std::chrono::seconds guard = 120s) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH || process_gone(pid);  // already reaped, or no pidfd on this kernel
  pollfd p{fd, POLLIN, 0};
  // poll takes its limit as an int in milliseconds, so the default guard becomes 120000. On a
  // timeout the last line still asks /proc once.
  const int ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(guard).count()));
  close(fd);
  return ready > 0 || process_gone(pid);
}

// A directory of stand-in tools: the real ffprobe, unless `probe_script` is
// given, and an ffmpeg that records its pid and then hangs.
fs::path fake_tools(const fs::path& dir, const std::string& probe_script = "") {
  fs::create_directories(dir);
  // The stream is a temporary, so the script is written and closed by the end of that statement,
  // before it is made executable and anything can start it.
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  };
  // exec replaces the shell with sleep under the same pid, so the number written by `echo $$` is
  // that of the process that hangs. Without exec, sleep would be a child with another pid.
  script("ffmpeg", "echo $$ > \"" + (dir / "ffmpeg.pid").string() + "\"\nexec sleep 300");
  // The link needs a real ffprobe in /usr/bin. create_symlink throws if the name exists already,
  // which is why callers remove the directory first.
  if (probe_script.empty())
    fs::create_symlink("/usr/bin/ffprobe", dir / "ffprobe");
  else
    script("ffprobe", probe_script);
  return dir;
}

// Polls 200 times at 25 ms, so for about 5 seconds, and returns 0 if no pid turns up. The shell
// creates the file before echo fills it, so an empty file only means another try.
pid_t wait_for_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(25ms);
  }
  return 0;
}

TEST(ServeCommand, ArgumentAndBindErrors) {
  // Port 0 lets the system pick a free port, and `holder` keeps it occupied to the end of the
  // test, so asking for `taken` must fail.
  HttpServer holder("127.0.0.1", 0, [](const HttpRequest&) { return HttpResponse{}; });
  const std::string taken = std::to_string(holder.address().second);
  // 70000 is above 65535, the highest port number. The first four fail as arguments, the last only
  // when the port is bound.
  for (const std::string& arg : {std::string("abc"), std::string("70000"), std::string("-1"), std::string("1.5"), taken}) {
    const ProcessResult r = run_process({CORVANE_BINARY, "serve", arg}, 30s);
    EXPECT_NE(r.exit_status, 0) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_NE(r.err, "") << arg;
  }
  // One argument too many is a usage error with its own status, 2, and an exact message.
  const ProcessResult two = run_process({CORVANE_BINARY, "serve", "1", "2"}, 30s);
  EXPECT_EQ(two.exit_status, 2);
  EXPECT_EQ(two.err, "usage: corvane serve [PORT]\n");
}

TEST(ServeCommand, PrintsTheBoundPortServesAndStopsOnInterrupt) {
  ServeProcess serve;
  ASSERT_NE(serve.port(), 0) << serve.first_line();
  EXPECT_EQ(serve.first_line(), "Corvane running at  http://127.0.0.1:" + std::to_string(serve.port()));
  const Reply r = http_exchange(serve.port(), "GET /api/version HTTP/1.0\r\nHost: localhost:" +
                                                  std::to_string(serve.port()) + "\r\n\r\n");
  EXPECT_EQ(r.body, std::string(R"({"version": ")") + kVersion + "\"}");
  // interrupt() reads up to the end of the output, so `rest` is everything after the first line. A
  // status of 0 also shows that the server exited by itself, since death by the signal would give
  // -1.
  const auto [status, rest] = serve.interrupt();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rest, "Press Ctrl-C to stop.\n\nStopped.\n");
}

TEST(ServeCommand, InterruptEndsTheToolsOfValidationsInFlight) {
  const fs::path tools = fs::temp_directory_path() / ("corvane_tools_" + std::to_string(getpid()));
  fs::remove_all(tools);
  ServeProcess serve(fake_tools(tools).string() + ":/bin");
  // The request leaves loudness on and therefore starts the fake ffmpeg, which does not finish, so
  // the call would block this thread before it could interrupt the server.
  auto answer = std::async(std::launch::async, [&] {
    return serve.post_validate({{"path", kH264}, {"library", {"website-h264-2026"}}});
  });
  // A pid in the file proves that the decode is under way, so the interrupt cannot arrive too
  // early to test anything.
  const pid_t ffmpeg = wait_for_pid(tools / "ffmpeg.pid");
  ASSERT_GT(ffmpeg, 0);
  EXPECT_FALSE(process_gone(ffmpeg));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(serve.interrupt().first, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The server has ended its tools before exiting; a loaded machine may be
  // a moment late to show the process gone, so wait for it to end.
  EXPECT_TRUE(wait_gone(ffmpeg));
  // The other thread still uses `serve`, so it has to finish first. Its reply is not checked,
  // because the server went away in the middle of the request.
  answer.wait();
  fs::remove_all(tools);
}

// However the server ends, no decode it started goes on without it.
TEST(ServeCommand, ToolsDieWithAServerKilledOutright) {
  const fs::path tools = fs::temp_directory_path() / ("corvane_tools_kill_" + std::to_string(getpid()));
  fs::remove_all(tools);
  fake_tools(tools);
  ServeProcess serve(tools.string() + ":/bin");
  auto answer = std::async(std::launch::async, [&] {
    return serve.post_validate({{"path", kH264}, {"library", {"website-h264-2026"}}});
  });
  const pid_t ffmpeg = wait_for_pid(tools / "ffmpeg.pid");
  ASSERT_GT(ffmpeg, 0);
  EXPECT_FALSE(process_gone(ffmpeg));
  serve.kill_outright();
  // kill_outright() has already reaped the server here, so the second allowed below covers only
  // the end of the orphaned tool, which would otherwise sleep for 300 seconds.
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_gone(ffmpeg));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 1s);
  EXPECT_TRUE(process_gone(ffmpeg));
  answer.wait();
  fs::remove_all(tools);
}

TEST(ServeCommand, AFailedProbeIsTheAnswerAndStopsTheLoudnessDecode) {
  const fs::path tools = fs::temp_directory_path() / ("corvane_tools_probe_" + std::to_string(getpid()));
  fs::remove_all(tools);
  // The probe fails only once the loudness decode is surely running.
  const std::string probe = "while [ ! -s \"" + (tools / "ffmpeg.pid").string() +
                            "\" ]; do sleep 0.05; done\necho 'moov atom not found' >&2\nexit 1";
  ServeProcess serve(fake_tools(tools, probe).string() + ":/bin");
  const auto started = std::chrono::steady_clock::now();
  const Reply r = serve.post_validate({{"path", kH264}, {"library", {"website-h264-2026"}}});
  // Far below the 300 seconds the fake ffmpeg sleeps, so the answer cannot have waited for the
  // decode to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.json()["error"].get<std::string>().find("moov atom not found"), std::string::npos) << r.body;
  const pid_t ffmpeg = wait_for_pid(tools / "ffmpeg.pid");
  // Checked without waiting: the decode has to be over by the time the answer arrives.
  EXPECT_TRUE(process_gone(ffmpeg));
  fs::remove_all(tools);
}

TEST(ServeCommand, AProbeThatNeverAnswersIsTheToolsFailureNotTheServers) {
  const fs::path tools = fs::temp_directory_path() / ("corvane_tools_stall_" + std::to_string(getpid()));
  fs::remove_all(tools);
  fake_tools(tools, "echo $$ > \"" + (tools / "ffprobe.pid").string() + "\"\nexec sleep 300");
  const std::string path_env = tools.string() + ":/bin";
  // Set before the server is started, because the child inherits this environment when it is
  // forked.
  setenv("CORVANE_PROBE_SECONDS", "0.5", 1);
  const std::string expected = "ffprobe could not read the file:\nit gave no answer within 0.5 seconds"
                               " (a stalled drive or network share?)";
  {
    // The block ends this server before the command line tool is run against the same fake
    // ffprobe.
    ServeProcess serve(path_env);
    // Loudness is off so that the stalled probe is the only thing that can decide the answer.
    const Reply r = serve.post_validate({{"path", kH264}, {"library", {"website-h264-2026"}}, {"loudness", false}});
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json()["error"], expected) << r.body;
    EXPECT_TRUE(process_gone(wait_for_pid(tools / "ffprobe.pid")));
  }
  const std::vector<std::string> env = {"PATH=" + path_env, "CORVANE_TOOL_DIRS=", "CORVANE_PROBE_SECONDS=0.5"};
  // The `probe` command must report the same text as the server. env gives it the fake tools and
  // the short limit.
  const ProcessResult cli = run_process({"/usr/bin/env", env[0], env[1], env[2], CORVANE_BINARY, "probe", kH264}, 30s);
  EXPECT_EQ(cli.exit_status, 1);
  EXPECT_EQ(cli.err, "ERROR: " + expected + "\n");
  // Later tests in this process would otherwise start their servers with the half-second limit.
  unsetenv("CORVANE_PROBE_SECONDS");
  fs::remove_all(tools);
}

}  // namespace
}  // namespace corvane
