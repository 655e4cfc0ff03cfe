// A real server on port 0 over temporary state, in the test's process or as
// a `corvane serve 0` child, and a raw-socket client that sends exactly the
// bytes a test gives it.
#pragma once

#include "app/server.h"
#include "core/files.h"
#include "core/json.h"
#include "media/probe.h"
#include "media/tools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace corvane::testing {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json() const { return Json::parse(body); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes (or `limit` passes) and parses the answer;
// status 0 when nothing came.
inline Reply read_reply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::string raw;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  Reply reply;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(colon + 2);
    pos = eol + 2;
  }
  reply.body = raw.substr(end + 4);
  reply.headers["_status_line"] = raw.substr(0, raw.find("\r\n"));
  return reply;
}

inline Reply http_exchange(std::uint16_t port, const std::string& bytes,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Reply reply = read_reply(fd, limit);
  ::close(fd);
  return reply;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const fs::path& path) { return read_whole_file(path).value_or(""); }

// The two tables of a history as versions before the request column wrote
// it, for tests that fill such a file by hand and read it through the server.
inline constexpr const char* kEarlierHistoryTables =
    "CREATE TABLE projects (key TEXT PRIMARY KEY, name TEXT NOT NULL, created TEXT NOT NULL);"
    "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, project_key TEXT NOT NULL,"
    " file_name TEXT NOT NULL, file_path TEXT, file_size INTEGER, file_sig TEXT, verdict TEXT NOT NULL,"
    " n_pass INTEGER NOT NULL, n_fail INTEGER NOT NULL, n_warn INTEGER NOT NULL, specs TEXT NOT NULL,"
    " properties TEXT NOT NULL, reports TEXT NOT NULL);";

// A server over a temporary UI directory, specs directory, history database
// and feed cache; the feeds point at a closed port so nothing leaves the
// machine.
class TestServer {
 public:
  explicit TestServer(std::chrono::milliseconds reattach_grace = std::chrono::seconds(15)) {
    root_ = fs::temp_directory_path() / ("corvane_server_" + std::to_string(getpid()) + "_" + std::to_string(counter()++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "ui");
    fs::create_directories(root_ / "specs");
    write("ui/index.html", "<!DOCTYPE html><title>Corvane</title>");
    write("ui/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>logo-mark</title></svg>");
    setenv("CORVANE_SPEC_CACHE", (root_ / "specs_cache.json").c_str(), 1);
    setenv("CORVANE_SPEC_FEED_URL", "https://127.0.0.1:9/specs.json", 1);
    setenv("CORVANE_UPDATE_FEED_URL", "https://127.0.0.1:9/latest.json", 1);
    setenv("CORVANE_HISTORY_DB", (root_ / "history.db").c_str(), 1);
    server_ = make_server(
        "127.0.0.1", 0,
        ServerConfig{root_ / "ui", root_ / "specs", root_ / "history.db", {}, root_ / "prefs.json", reattach_grace});
    port_ = server_->address().second;
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ~TestServer() {
    server_->shutdown();
    thread_.join();
    // As the program does: connection threads are detached, and one still
    // closing its socket must not outlive the handler into the program's exit.
    server_->finish(std::chrono::seconds(5));
    fs::remove_all(root_);
  }

  std::uint16_t port() const { return port_; }
  const fs::path& root() const { return root_; }
  Server& server() { return *server_; }

  std::string write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
    return (root_ / relative).string();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  Reply get(const std::string& target, const std::string& extra_headers = "") const {
    return http_exchange(port_, "GET " + target + " HTTP/1.0\r\nHost: " + host() + "\r\n" + extra_headers + "\r\n");
  }
  Reply post(const std::string& target, const std::string& body,
             const std::string& content_type = "application/json", const std::string& extra_headers = "") const {
    std::string head = "POST " + target + " HTTP/1.0\r\nHost: " + host() + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n";
    return http_exchange(port_, head + body);
  }
  Reply post_json(const std::string& target, const Json& body) const { return post(target, dump_json(body)); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path root_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// `corvane serve` as a child with its own temporary state (the history, the
// feed cache and the data folder), or with `shared_state`, which several
// servers may use at once and which the caller removes; reads the port from
// its first line. `path_env`, when given, is the child's PATH.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& path_env = "", const fs::path& shared_state = {})
      : own_state_(shared_state.empty()) {
    state_ = own_state_ ? fs::temp_directory_path() /
                              ("corvane_serve_" + std::to_string(getpid()) + "_" + std::to_string(n_++))
                        : shared_state;
    fs::create_directories(state_);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("CORVANE_HISTORY_DB", (state_ / "history.db").c_str(), 1);
      setenv("CORVANE_SPEC_CACHE", (state_ / "cache.json").c_str(), 1);
      setenv("XDG_DATA_HOME", state_.c_str(), 1);
      setenv("CORVANE_SPEC_FEED_URL", "https://127.0.0.1:9/specs.json", 1);
      setenv("CORVANE_UPDATE_FEED_URL", "https://127.0.0.1:9/latest.json", 1);
      if (!path_env.empty()) {
        setenv("PATH", path_env.c_str(), 1);
        setenv("CORVANE_TOOL_DIRS", "", 1);
      }
      execl(CORVANE_BINARY, CORVANE_BINARY, "serve", "0", nullptr);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    first_line_ = line;
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    if (own_state_) fs::remove_all(state_);
  }

  // Interrupts the server as Ctrl-C does; its exit status and the rest of
  // its output.
  std::pair<int, std::string> interrupt() {
    kill(pid_, SIGINT);
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

  // Ends the server with SIGKILL, which it cannot catch.
  void kill_outright() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  const fs::path& state() const { return state_; }

  Reply post_json(const std::string& target, const Json& body) const {
    const std::string text = dump_json(body);
    return http_exchange(port_, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\n\r\n" + text);
  }
  Reply post_validate(const Json& body) const { return post_json("/api/validate", body); }
  Reply get(const std::string& target) const {
    return http_exchange(port_,
                         "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  }

 private:
  static inline int n_ = 0;
  bool own_state_;
  fs::path state_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

// The batch `job`'s state once it no longer runs; `guard` only keeps a
// batch that never ends from hanging the suite, and is far beyond what any
// machine needs.
inline Json wait_for_batch_end(TestServer& s, const std::string& job,
                               std::chrono::seconds guard = std::chrono::seconds(240)) {
  EXPECT_TRUE(s.server().handler->jobs().wait_batch_end(guard)) << "the batch still runs";
  return s.get("/api/batch?job=" + job).json();
}

// While it lives, the ffmpeg every media operation of this process finds
// first on the PATH is a stand-in that hands over to the real one with -re,
// reading the input at the pace of the media: a decode of N seconds of media
// lasts at least N seconds on any machine, so a test that needs a
// validation still running when it looks does not hang on the machine's
// speed. Make the test's media before, since the stand-in paces every run.
class PacedFfmpeg {
 public:
  explicit PacedFfmpeg(const fs::path& dir) : dir_(dir / "paced-tools") {
    const std::optional<std::string> real = find_tool("ffmpeg");
    fs::create_directories(dir_);
    // Each start writes a byte to a FIFO this object holds open for reading
    // and writing, so the write never blocks and a test can wait for it.
    const fs::path fifo = dir_ / "started";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    started_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\nprintf x > '" << fifo.string() << "'\nexec '"
                                   << real.value_or("ffmpeg") << "' -re \"$@\"\n";
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    if (path) old_path_ = path;
    setenv("PATH", (dir_.string() + ":" + (had_path_ ? old_path_ : "/usr/bin:/bin")).c_str(), 1);
  }
  ~PacedFfmpeg() {
    if (started_ >= 0) ::close(started_);
    if (had_path_) setenv("PATH", old_path_.c_str(), 1);
    else unsetenv("PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PacedFfmpeg(const PacedFfmpeg&) = delete;
  PacedFfmpeg& operator=(const PacedFfmpeg&) = delete;

  // Waits until ffmpeg has been started `count` times in all, or `limit`
  // has passed; whether it was.
  bool wait_started(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (starts_ < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{started_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char bytes[64];
      const ssize_t n = ::read(started_, bytes, sizeof bytes);
      if (n > 0) starts_ += static_cast<int>(n);
    }
    return true;
  }

 private:
  int started_ = -1;
  int starts_ = 0;
  fs::path dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace corvane::testing
