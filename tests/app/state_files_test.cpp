// Something other than a regular file in a state file's place (a FIFO, a
// device, a folder): every request that touches it answers at once with
// what it is, and the next request, once the file is mended, is not held up.
#include "server_harness.h"

#include "app/desktop_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// A request that reads a blocked file hangs for ever; one that answers does
// so at once. The limit only keeps a failing test from hanging too.
constexpr auto kLimit = 30s;

struct Kind {
  const char* name;
  std::function<void(const fs::path&)> make;
};

const Kind kKinds[] = {
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
    {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
};

TEST(StateFiles, WhatIsNotARegularFileIsSaidAtOnce) {
  struct Call {
    const char* method;
    std::string target;
    std::string body;
  };
  const struct {
    const char* file;
    std::string error;  // before the path
    std::vector<Call> calls;
    Call after;  // answers 200 once the file is gone
  } cases[] = {
      {"target-sets.json",
       "OSError: target sets file ",
       {{"GET", "/api/target-sets", ""},
        {"POST", "/api/target-sets", R"({"name": "New"})"},
        {"POST", "/api/target-sets/rename", R"({"name": "A", "new_name": "B"})"},
        {"POST", "/api/target-sets/delete", R"({"name": "A"})"}},
       {"POST", "/api/target-sets", R"({"name": "New"})"}},
      {"prefs.json",
       "OSError: preferences file ",
       {{"GET", "/api/prefs", ""}, {"POST", "/api/prefs", R"({"qc": true})"}},
       {"POST", "/api/prefs", R"({"qc": true})"}},
      {"history.db",
       "HistoryError: history database ",
       {{"GET", "/api/history/projects", ""},
        {"GET", "/api/history/search?q=take", ""},
        {"GET", "/api/history/run?id=1", ""},
        {"POST", "/api/history/delete-run", R"({"id": 1})"}},
       {"GET", "/api/history/projects", ""}},
  };
  for (const Kind& kind : kKinds) {
    for (const auto& c : cases) {
      TestServer s;
      const fs::path file = s.root() / c.file;
      kind.make(file);
      const auto send = [&](const Call& call) {
        std::string head = std::string(call.method) + " " + call.target + " HTTP/1.0\r\nHost: " + s.host() + "\r\n";
        if (std::string_view(call.method) == "POST")
          head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.body.size()) + "\r\n";
        return http_exchange(s.port(), head + "\r\n" + call.body, kLimit);
      };
      // Twice over: a failed request holds no lock that the next one waits for.
      for (int round = 0; round < 2; ++round) {
        for (const Call& call : c.calls) {
          const Reply r = send(call);
          ASSERT_EQ(r.status, 500) << kind.name << " as " << c.file << ": " << call.target << " " << r.body;
          EXPECT_EQ(r.json()["error"], c.error + file.string() + " is not a regular file")
              << kind.name << " " << call.target;
        }
      }
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << kind.name << " as " << c.file << " replaced";
      fs::remove(file);
      EXPECT_EQ(send(c.after).status, 200) << kind.name << " as " << c.file;
    }
  }
}

// The window's settings are read best effort at its start, so a FIFO there
// must not hold the window up; the write at its close says what is there
// and leaves it alone.
TEST(StateFiles, TheWindowSettingsAreNeverReadFromAFifo) {
  const fs::path dir = fs::temp_directory_path() / ("corvane_state_files_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  for (const Kind& kind : kKinds) {
    kind.make(file);
    const DesktopSettings read = read_desktop_settings(file);
    EXPECT_FALSE(read.window) << kind.name;
    EXPECT_EQ(read.save_folder, "") << kind.name;
    try {
      write_desktop_settings(file, DesktopSettings{WindowPlace{1, 2, 800, 600, false}, "/a"});
      ADD_FAILURE() << kind.name << " replaced";
    } catch (const StateFileError& e) {
      EXPECT_EQ(std::string(e.what()), "settings file " + file.string() + " is not a regular file") << kind.name;
    }
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << kind.name;
    fs::remove(file);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
