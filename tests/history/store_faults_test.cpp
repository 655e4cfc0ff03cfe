// The store under concurrent use and on damaged or unusable databases.
#include "history/history.h"

#include "history_fixtures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

using testing::as_unprivileged_user;
using testing::check;
using testing::report;
using testing::TempDir;
using testing::validation;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Json one_report() { return Json::array({report("S", "s", {check("Width", "video.width", "PASS")})}); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `sql` on a connection of its own, outside the store.
void raw_exec(const fs::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(conn);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The message of the HistoryError that `op` throws, or "" when it throws none.
std::string history_error(const std::function<void()>& op) {
  try {
    op();
  } catch (const HistoryError& e) {
    return e.what();
  }
  return "";
}

TEST(StoreConcurrency, EightWritersLoseNothingWhileReadersList) {
  TempDir dir;
  const fs::path db = dir / "history.db";  // new file: the writers also race to create the schema
  constexpr int kWriters = 8, kRunsEach = 50;

  std::atomic<bool> writing{true};
  std::atomic<int> reader_failures{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        try {
          list_projects(db);
          list_runs("writer_c", db);
          ++reads;
        } catch (const std::exception&) {
          ++reader_failures;
        }
      }
    });
  }

  std::vector<std::future<std::vector<std::int64_t>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<std::int64_t> ids;
      for (int i = 0; i < kRunsEach; ++i)
        ids.push_back(record_run(validation("writer_" + std::string(1, char('a' + w)) + "_v" + std::to_string(i) + ".mov",
                                            one_report()),
                                 db));
      return ids;
    }));
  }
  std::set<std::int64_t> ids;
  for (auto& f : writers)
    for (std::int64_t id : f.get()) ids.insert(id);
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(ids.count(0), 0u) << "a recording was lost";
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kRunsEach));
  EXPECT_EQ(reader_failures, 0);
  EXPECT_GT(reads, 0);
  const Json projects = list_projects(db);
  ASSERT_EQ(projects.size(), static_cast<size_t>(kWriters));
  for (const Json& p : projects) EXPECT_EQ(p["runs"], kRunsEach) << p["key"];
}

TEST(StoreFaults, FileThatIsNotADatabase) {
  TempDir dir;
  const fs::path db = dir / "history.db";
  const std::string garbage(8192, 'x');
  std::ofstream(db, std::ios::binary) << garbage;

  EXPECT_EQ(record_run(validation("a.mov", one_report()), db), 0);
  EXPECT_EQ(read_file(db), garbage);
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { list_projects(db); }, [&] { list_runs("a", db); }, [&] { get_run(1, db); },
           [&] { rename_project("a", "B", db); }, [&] { delete_run(1, db); }, [&] { delete_project("a", db); },
           [&] { diff_runs(1, 2, db); }}) {
    EXPECT_EQ(history_error(op), "history database " + db.string() + ": file is not a database");
  }
}

TEST(StoreFaults, DirectoryThatIsMissingOrReadOnly) {
  TempDir dir;
  const fs::path missing = dir / "no-such-dir" / "history.db";
  EXPECT_EQ(record_run(validation("a.mov", one_report()), missing), 0);
  EXPECT_NE(history_error([&] { list_projects(missing); }), "");
  EXPECT_NE(history_error([&] { rename_project("a", "B", missing); }), "");
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  as_unprivileged_user([] {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path db = dir / "history.db";
    EXPECT_EQ(record_run(validation("a.mov", one_report()), db), 0);
    EXPECT_EQ(history_error([&] { rename_project("a", "B", db); }),
              "history database " + db.string() + ": unable to open database file");
    EXPECT_EQ(list_projects(db), Json::array());  // nothing stored there, nothing to list
    EXPECT_FALSE(fs::exists(db));
  });
}

TEST(StoreFaults, LockHeldLongerThanTheBusyTimeout) {
  TempDir dir;
  const fs::path db = dir / "history.db";
  const std::int64_t existing = record_run(validation("Kept_v1.mov", one_report()), db);
  ASSERT_EQ(existing, 1);

  // Another process's connection holds the write lock for 6 s.
  std::promise<void> locked;
  std::thread holder([&] {
    sqlite3* conn = nullptr;
    sqlite3_open(db.c_str(), &conn);
    sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
  });
  locked.get_future().wait();
  const auto start = Clock::now();

  auto record = std::async(std::launch::async, [&] { return record_run(validation("New_v1.mov", one_report()), db); });
  auto rename = std::async(std::launch::async, [&] { return history_error([&] { rename_project("kept", "K", db); }); });
  auto del_run = std::async(std::launch::async, [&] { return history_error([&] { delete_run(existing, db); }); });
  auto del_project = std::async(std::launch::async, [&] { return history_error([&] { delete_project("kept", db); }); });
  // Readers go on under the write-ahead journal.
  EXPECT_EQ(list_projects(db).size(), 1u);
  EXPECT_TRUE(get_run(existing, db).is_object());

  EXPECT_EQ(record.get(), 0);
  const auto waited = Clock::now() - start;
  const std::string locked_message = "history database " + db.string() + ": database is locked";
  EXPECT_EQ(rename.get(), locked_message);
  EXPECT_EQ(del_run.get(), locked_message);
  EXPECT_EQ(del_project.get(), locked_message);
  EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "the busy timeout was not waited for";
  holder.join();

  // Nothing half-written: no project row for the failed recording, the old
  // run and name intact, and the next id is the next one.
  EXPECT_EQ(list_projects(db).size(), 1u);
  EXPECT_EQ(list_projects(db)[0]["name"], "Kept");
  EXPECT_EQ(list_runs("new", db), Json::array());
  EXPECT_EQ(record_run(validation("New_v1.mov", one_report()), db), 2);
  EXPECT_EQ(list_projects(db)[0]["name"], "New");
}

// A database as the documented schema leaves it: both tables, the one index
// of the list queries and none of the store's covering indexes, holding one
// run, in the given journal mode.
void documented_database(const fs::path& db, const std::string& journal_mode) {
  const std::string reports = dump_json(one_report());
  ASSERT_EQ(reports.find('\''), std::string::npos);
  raw_exec(db, ("PRAGMA journal_mode=" + journal_mode +
                ";"
                "CREATE TABLE projects (key TEXT PRIMARY KEY, name TEXT NOT NULL, created TEXT NOT NULL);"
                "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, project_key TEXT NOT NULL,"
                " file_name TEXT NOT NULL, file_path TEXT, file_size INTEGER, file_sig TEXT, verdict TEXT NOT NULL,"
                " n_pass INTEGER NOT NULL, n_fail INTEGER NOT NULL, n_warn INTEGER NOT NULL, specs TEXT NOT NULL,"
                " properties TEXT NOT NULL, reports TEXT NOT NULL);"
                "CREATE INDEX idx_runs_project ON runs (project_key, ts);"
                "INSERT INTO projects VALUES ('kept', 'Kept', '2026-08-21T09:15:02+00:00');"
                "INSERT INTO runs (ts, project_key, file_name, file_path, file_size, file_sig, verdict, n_pass, n_fail,"
                " n_warn, specs, properties, reports) VALUES ('2026-08-21T09:15:02+00:00', 'kept', 'Kept_v1.mov',"
                " '/media/Kept_v1.mov', NULL, NULL, 'PASS', 1, 0, 0, '[\"S\"]', '{}', '" + reports + "');")
                   .c_str());
}

// What the file holds apart from its rows: the schema and the journal mode.
std::string layout(const fs::path& db) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  sqlite3_exec(conn, "SELECT name FROM sqlite_master ORDER BY name; PRAGMA journal_mode",
               [](void* text, int, char** values, char**) {
                 *static_cast<std::string*>(text) += std::string(values[0] ? values[0] : "NULL") + " ";
                 return 0;
               },
               &out, nullptr);
  sqlite3_close(conn);
  return out;
}

TEST(StoreReads, WriteNothingAndNeverWaitForAWriter) {
  for (const std::string mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path db = dir / "history.db";
    documented_database(db, mode);
    const std::string before = layout(db);
    ASSERT_EQ(before, "idx_runs_project projects runs sqlite_autoindex_projects_1 sqlite_sequence " + mode + " ");

    // Another connection holds the write lock throughout.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = Clock::now();
    EXPECT_EQ(dump_json(list_projects(db)[0]["name"]), R"("Kept")");
    EXPECT_EQ(list_runs("kept", db).size(), 1u);
    EXPECT_EQ(get_run(1, db)["file_name"], "Kept_v1.mov");
    EXPECT_TRUE(diff_runs(1, 1, db).is_object());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "a read waited for the writer";
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_EQ(layout(db), before);

    // The first write completes the schema and moves to the write-ahead journal.
    EXPECT_EQ(record_run(validation("Kept_v2.mov", one_report()), db), 2);
    EXPECT_EQ(layout(db),
              "idx_runs_project idx_runs_project_verdict idx_runs_summary projects runs sqlite_autoindex_projects_1 "
              "sqlite_sequence wal ");
  }
  // A file with no tables yet stays as it is.
  TempDir dir;
  const fs::path empty = dir / "history.db";
  std::ofstream(empty).close();
  EXPECT_EQ(list_projects(empty), Json::array());
  EXPECT_EQ(list_runs("kept", empty), Json::array());
  EXPECT_EQ(get_run(1, empty), nullptr);
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(StoreReads, AReadOnlyFileCanBeRead) {
  as_unprivileged_user([] {
    for (const std::string mode : {"wal", "delete"}) {
      SCOPED_TRACE(mode);
      TempDir dir;
      const fs::path db = dir / "history.db";
      documented_database(db, mode);
      fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      EXPECT_EQ(list_projects(db).size(), 1u);
      EXPECT_EQ(list_runs("kept", db).size(), 1u);
      EXPECT_EQ(get_run(1, db)["file_name"], "Kept_v1.mov");
      EXPECT_EQ(record_run(validation("Kept_v2.mov", one_report()), db), 0);
    }
  });
}

// The folder as an archive copy or a read-only mount leaves it: neither it nor
// the history in it can be written, so the journal's side files cannot be made.
void make_read_only(const fs::path& dir) {
  using fs::perms;
  for (const auto& entry : fs::directory_iterator(dir))
    fs::permissions(entry.path(), perms::owner_read | perms::group_read | perms::others_read);
  fs::permissions(dir, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                           perms::others_read | perms::others_exec);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Three runs in two projects, and every read the history pages make of them.
struct RecordedHistory {
  explicit RecordedHistory(const fs::path& db) : db(db) {
    first = record_run(validation("Show_v1.mov", one_report()), db);
    second = record_run(
        validation("Show_v2.mov", Json::array({report("S", "s", {check("Width", "video.width", "FAIL")})})), db);
    other = record_run(validation("Other_v1.mov", one_report()), db);
  }
  bool complete() const { return first > 0 && second > 0 && other > 0; }
  Json reads() const {
    return Json::array({list_projects(db), list_runs("show", db), get_run(second, db), diff_runs(first, second, db),
                        get_run(other + 1, db)});
  }
  fs::path db;
  std::int64_t first = 0, second = 0, other = 0;
};

TEST(StoreReads, AReadOnlyFolderCanBeRead) {
  as_unprivileged_user([] {
    // The second name needs escaping wherever the path travels as a URI.
    for (const std::string name : {"history.db", "odd ?#%&=; name.db"}) {
      SCOPED_TRACE(name);
      TempDir dir;
      const fs::path db = dir / name;
      const RecordedHistory history(db);
      ASSERT_TRUE(history.complete());
      const Json before = history.reads();
      ASSERT_TRUE(before[3].is_object());
      const std::string bytes = read_file(db);
      make_read_only(dir.path());

      EXPECT_EQ(dump_json(history.reads()), dump_json(before));
      EXPECT_EQ(record_run(validation("Show_v3.mov", one_report()), db), 0);
      const std::string refused = "history database " + db.string() + ": attempt to write a readonly database";
      EXPECT_EQ(history_error([&] { rename_project("show", "The Show", db); }), refused);
      EXPECT_EQ(history_error([&] { delete_run(history.first, db); }), refused);
      EXPECT_EQ(history_error([&] { delete_project("show", db); }), refused);
      EXPECT_EQ(read_file(db), bytes);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    }

    // A journal the file alone does not show cannot be read there: runs still
    // in a write-ahead journal without its index, an interrupted write's
    // rollback journal. The reads say so instead of showing the history
    // without the runs, or half-written.
    {
      TempDir dir;
      const fs::path db = dir / "history.db";
      ASSERT_EQ(record_run(validation("Kept_v1.mov", one_report()), db), 1);
      sqlite3* holder = nullptr;  // keeps the next run from being copied into the file
      ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM runs", nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_EQ(record_run(validation("Kept_v2.mov", one_report()), db), 2);
      sqlite3_db_config(holder, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close(holder);
      fs::remove(db.string() + "-shm");
      ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
      make_read_only(dir.path());
      const std::string unreadable = history_error([&] { list_projects(db); });
      EXPECT_EQ(unreadable, "history database " + db.string() + ": unable to open database file");
      EXPECT_EQ(history_error([&] { get_run(2, db); }), unreadable);
    }
    {
      TempDir source, dir;
      const fs::path db = dir / "history.db";
      documented_database(source / "history.db", "delete");
      // A write too large for its cache has put some of its pages into the
      // file; the file and its journal are copied before it ends.
      sqlite3* writer = nullptr;
      ASSERT_EQ(sqlite3_open((source / "history.db").c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer,
                             "PRAGMA cache_size=1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < 300) INSERT INTO projects SELECT 'p' || i, hex(randomblob(400)), '' FROM n;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      fs::copy_file(source / "history.db", db);
      fs::copy_file(source / "history.db-journal", db.string() + "-journal");
      sqlite3_close(writer);
      make_read_only(dir.path());
      EXPECT_EQ(history_error([&] { list_projects(db); }),
                "history database " + db.string() + ": attempt to write a readonly database");
    }
  });
}

// Counts the flushes of write-ahead journals opened while it is installed as
// SQLite's default file layer.
class WalSyncCounter {
 public:
  WalSyncCounter() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "wal-sync-counter";
    vfs_.xOpen = &open;
    syncs_ = 0;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WalSyncCounter() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  int syncs() const { return syncs_; }

 private:
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = real_->xOpen(real_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
      wal_methods_ = file->pMethods;
      counting_ = *wal_methods_;
      counting_.xSync = [](sqlite3_file* f, int sync_flags) {
        ++syncs_;
        return wal_methods_->xSync(f, sync_flags);
      };
      file->pMethods = &counting_;
    }
    return rc;
  }
  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline const sqlite3_io_methods* wal_methods_ = nullptr;
  static inline sqlite3_io_methods counting_{};
  static inline std::atomic<int> syncs_{0};
};

TEST(StoreDurability, ACommittedRunIsOnDiskWhenRecordRunReturns) {
  TempDir dir;
  const fs::path db = dir / "history.db";
  ASSERT_EQ(record_run(validation("Kept_v1.mov", one_report()), db), 1);
  // Another connection keeps the database open, as the server's readers do,
  // so closing the store's connection checkpoints nothing. The first commit
  // after that starts a new journal, whose header is flushed in any mode; the
  // next one only appends to it, and only a flush at the commit itself puts
  // its run on disk.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM runs", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(record_run(validation("Kept_v2.mov", one_report()), db), 2);
  {
    WalSyncCounter counter;
    EXPECT_EQ(record_run(validation("Kept_v3.mov", one_report()), db), 3);
    EXPECT_GE(counter.syncs(), 1) << "the commit was not flushed";
  }
  sqlite3_close(reader);
}

// A small tmpfs of the test's own, mounted over an empty directory and
// unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directory(at);
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_not_ = std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // Takes every byte left with one file.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(f);
  }
  void empty() { fs::remove(at_ / "filler"); }
  void remount_read_only() {
    ASSERT_EQ(::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST(StoreFaults, AFullDiskAndAReadOnlyMount) {
  enum class Fault { Full, ReadOnly };
  const struct {
    Fault fault;
    const char* refusal;  // of every write
  } cases[] = {{Fault::Full, "disk full"}, {Fault::ReadOnly, "unable to open database file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    TempDir dir;
    SmallDisk disk(dir / "disk", "256k");
    // Only the super-user may mount; CI runs as root, where it must work.
    if (!disk.mounted() && geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes the super-user";
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs (" << disk.why_not() << ")";
    const fs::path db = dir / "disk" / "history.db";
    const RecordedHistory history(db);
    ASSERT_TRUE(history.complete());
    const Json before = history.reads();
    ASSERT_TRUE(before[3].is_object());
    ASSERT_EQ(names_in(db.parent_path()), std::vector<std::string>{"history.db"});  // between requests
    c.fault == Fault::Full ? disk.fill() : disk.remount_read_only();

    EXPECT_EQ(dump_json(history.reads()), dump_json(before));
    EXPECT_EQ(dump_json(history.reads()), dump_json(before));  // after whatever the first reads left
    EXPECT_EQ(record_run(validation("Show_v3.mov", one_report()), db), 0);
    const std::string refused = "history database " + db.string() + ": " + c.refusal;
    EXPECT_EQ(history_error([&] { rename_project("show", "The Show", db); }), refused);
    EXPECT_EQ(history_error([&] { delete_run(history.first, db); }), refused);
    EXPECT_EQ(history_error([&] { delete_project("show", db); }), refused);

    if (c.fault == Fault::Full) {
      // With room again, the history takes writes and shows them.
      disk.empty();
      EXPECT_EQ(record_run(validation("Show_v3.mov", one_report()), db), history.other + 1);
      EXPECT_EQ(list_runs("show", db).size(), 3u);
    }
  }
}

// Two servers on one history, one of them without the right to write its
// folder: the writer is never locked out and the reader never fails, whether
// it reads beside the writer's journal or without one.
TEST(StoreConcurrency, AReaderThatCannotWriteTheFolderBesideAWriter) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path db = dir / "history.db";
  const fs::path done = dir / "done";
  ASSERT_EQ(record_run(validation("Shared_v0.mov", one_report()), db), 1);
  constexpr int kRuns = 60;
  std::vector<std::int64_t> ids;
  as_unprivileged_user(
      [&] {
        int reads = 0;
        size_t seen = 0;
        for (bool last = false; !last; ++reads) {
          last = fs::exists(done);
          const Json runs = list_runs("shared", db);
          const Json projects = list_projects(db);
          ASSERT_GE(runs.size(), seen) << "a read went back in time";
          seen = runs.size();
          ASSERT_EQ(projects.size(), 1u);
          ASSERT_TRUE(get_run(runs[0]["id"].get<std::int64_t>(), db).is_object());
        }
        EXPECT_EQ(seen, static_cast<size_t>(kRuns + 1));
        EXPECT_GT(reads, 10);
      },
      [&](pid_t) {
        for (int i = 1; i <= kRuns; ++i) {
          ids.push_back(record_run(validation("Shared_v" + std::to_string(i) + ".mov", one_report()), db));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ofstream(done).close();
      });
  if (ids.empty()) return;  // skipped
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0) << "the writer was locked out";
  EXPECT_EQ(ids.back(), kRuns + 1);
  EXPECT_EQ(list_runs("shared", db).size(), static_cast<size_t>(kRuns + 1));
}

TEST(StoreFaults, StoredJsonThatDoesNotDecode) {
  TempDir dir;
  const fs::path db = dir / "history.db";
  const std::int64_t bad_reports = record_run(validation("Reports_v1.mov", one_report()), db);
  const std::int64_t bad_specs = record_run(validation("Specs_v1.mov", one_report()), db);
  const std::int64_t fine = record_run(validation("Fine_v1.mov", one_report()), db);
  raw_exec(db, "UPDATE runs SET reports = '[{\"spec_name\": ' WHERE id = 1");
  raw_exec(db, "UPDATE runs SET specs = 'not json' WHERE id = 2");

  const std::string prefix = "history database " + db.string() + ": stored column ";
  EXPECT_EQ(history_error([&] { get_run(bad_reports, db); }).rfind(prefix + "reports does not decode: ", 0), 0u);
  EXPECT_EQ(history_error([&] { get_run(bad_specs, db); }).rfind(prefix + "specs does not decode: ", 0), 0u);
  EXPECT_EQ(history_error([&] { list_runs("specs", db); }).rfind(prefix + "specs does not decode: ", 0), 0u);
  EXPECT_NE(history_error([&] { diff_runs(fine, bad_reports, db); }), "");
  // The rest of the history stays readable.
  EXPECT_EQ(list_projects(db).size(), 3u);
  EXPECT_EQ(list_runs("reports", db).size(), 1u);
  EXPECT_TRUE(get_run(fine, db).is_object());
}

}  // namespace
}  // namespace corvane
