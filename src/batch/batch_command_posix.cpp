/*
 * Turns the arguments of the batch command into a BatchRequest, runs it and prints the summary
 * table, or hands over to the merge form, which joins the output files of several shards. Options
 * are parsed first, then path lists are read, then the shard is settled, and only then does the
 * batch start. While it runs, one object turns termination signals into a stop request and another
 * draws the progress line, fed by the runner's callbacks. Results go to standard output, warnings,
 * errors and progress to standard error, and the return value is the exit status.
 */
#include "batch/batch.h"
#include "batch/batch_internal.h"
#include "batch/merge.h"

#include "core/errors.h"
#include "core/terminal_line.h"
#include "core/text.h"
#include "history/history.h"
#include "media/audio_layout.h"
#include "sources/presets.h"
#include "specs_and_rules/spec.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

// The exit status beyond batch_exit_status's: a usage error, a bad input
// list, shard files that do not fit.
constexpr int kCannotRun = 4;

// The word EXTENSIONS is a slot that usage_text fills; its first occurrence in capitals must
// remain the one meant to be replaced.
constexpr std::string_view kUsage =
    "corvane batch: validate every media file of a delivery against delivery specs.\n"
    "\n"
    "Usage:\n"
    "  corvane batch [OPTIONS] PATH...\n"
    "  corvane batch merge [--csv FILE] [--junit FILE] [--record] OUT.jsonl...\n"
    "\n"
    "PATHs are files and folders. Folders are walked recursively, skipping hidden\n"
    "entries and following no link out of the folder; a file counts when its\n"
    "extension is a media one (any letter case):\n"
    "  EXTENSIONS\n"
    "A file reached twice is validated once.\n"
    "\n"
    "Targets (at least one; each option may be repeated):\n"
    "  --spec FILE          a spec file\n"
    "  --library ID         a library spec (`corvane specs` lists them)\n"
    "  --compose SPEC       resolution=ID,platform=ID[,width=W,height=H,loudness_target=L]\n"
    "  --qc                 also decode for black, frozen and silent passages and clipping\n"
    "  --no-loudness        skip the loudness measurement\n"
    "  --layout LAYOUT      the programmes the discrete audio tracks carry, in track order:\n"
    "                       1.0, 2.0, 5.1 or 7.1 joined by + (5.1+2.0); default: recognised\n"
    "\n"
    "Options:\n"
    "  --from FILE          read more paths from FILE, one per line (- for standard input)\n"
    "  -0                   --from paths are NUL-separated, as find -print0 writes them,\n"
    "                       and --list writes them so\n"
    "  -j N                 files analysed at once (default: by cores and work)\n"
    "  --out FILE.jsonl     one JSON line per file as it finishes; %i becomes the shard index\n"
    "  --resume             keep the lines of an earlier --out for unchanged files, same targets\n"
    "  --no-record          do not file the runs into the history\n"
    "  --shard I/N          take share I (0 to N-1) of N, balanced by file size; without it\n"
    "                       a Slurm array or a Kubernetes Indexed Job (with --shards N) sets\n"
    "                       it. A shard never writes to the history: merge --record does.\n"
    "  --list               print the files that would be validated, and stop\n"
    "\n"
    "Exit status: 0 all PASS, 1 a WARN, 2 a FAIL, 3 a file could not be analysed,\n"
    "4 the batch could not run (usage, inputs, an output file in use, shard files),\n"
    "130 interrupted.\n";

// Takes the extensions from kMediaExtensions, so the help follows the list the walk uses. The 10
// is the length of the slot's word; without that word in kUsage, find gives npos and replace
// throws std::out_of_range.
std::string usage_text() {
  std::string extensions;
  for (std::string_view ext : kMediaExtensions) extensions += (extensions.empty() ? "" : " ") + std::string(ext);
  std::string text(kUsage);
  text.replace(text.find("EXTENSIONS"), 10, extensions);
  return text;
}

// The long options of each form of the command, for the hint under a
// mistyped one (a one-letter option is one edit from every other).
const std::vector<std::string> kBatchOptions = {"--spec",  "--library", "--compose", "--qc",     "--no-loudness",
                                                "--from",  "--jobs",    "--out",     "--resume", "--no-record",
                                                "--shard", "--shards",  "--list",    "--help",   "--layout"};
const std::vector<std::string> kMergeOptions = {"--csv", "--junit", "--record", "--help"};

// "unknown option X", with the option one edit away when there is one.
std::string unknown_option(const std::string& arg, const std::vector<std::string>& known) {
  // Only the part before "=" is compared with the known names: "--ou=x.jsonl" is looked up as
  // "--ou". Without an "=", find gives npos and substr keeps the whole argument.
  std::string message = "unknown option " + arg;
  if (auto meant = one_edit_away(arg.substr(0, arg.find('=')), known)) message += ": did you mean " + *meant + "?";
  return message;
}

// Returns the status as well as printing, so that a caller can leave with one return statement.
int usage_error(const std::string& message) {
  std::cerr << "corvane batch: " << message << "\n(corvane batch --help says more)\n";
  return kCannotRun;
}

// The paths of a --from list read from `fd`: lines (CR LF taken as LF,
// blank lines skipped), or NUL-separated names taken byte for byte. The
// list is read in pieces and only a name's worth is held beyond the paths
// found, so an endless stream (/dev/zero) ends at its first fault: a name
// longer than PATH_MAX, a NUL byte in a list of lines, two NULs in a row.
// Throws ValueError saying where.
std::vector<std::string> read_from_list(int fd, const std::string& shown, bool nul_separated) {
  std::vector<std::string> paths;
  const char separator = nul_separated ? '\0' : '\n';
  const char* unit = nul_separated ? "name " : "line ";
  std::string item;
  // Counts from 1 and includes blank lines, so the number in an error is the one a text editor
  // shows.
  size_t number = 1;
  const auto fail = [&](const std::string& why) {
    throw ValueError("--from " + shown + ": " + unit + std::to_string(number) + " " + why, code::kBadList, "from");
  };
  // Ends the current item. An empty one is a blank line in a text list but a fault in a
  // NUL-separated one. The clear is needed after the move too, since a moved-from string has no
  // specified content.
  const auto take = [&] {
    if (!nul_separated && item.ends_with('\r')) item.pop_back();
    if (!item.empty())
      paths.push_back(std::move(item));
    else if (nul_separated)
      fail("is empty (two NULs in a row): not a list of NUL-separated names.");
    item.clear();
    ++number;
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read is no failure of the list; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error<ValueError>("--from " + shown, errno, code::kBadList, "from");
    if (n == 0) break;
    // The view is built with an explicit length because the data may hold NUL bytes, and a name
    // may run on from one buffer to the next: item keeps the part already seen.
    for (const char c : std::string_view(buffer.data(), static_cast<size_t>(n))) {
      if (c == separator) {
        take();
        continue;
      }
      // Reached only in a list of lines, as the separator test above has already taken the NUL
      // bytes of the other kind.
      if (c == '\0')
        fail("holds a NUL byte: not a text list (give -0 for NUL-separated names, as find -print0 writes them).");
      item += c;
      // PATH_MAX counts the terminating NUL, so the longest name accepted is one byte shorter:
      // 4095 bytes where PATH_MAX is 4096. Testing at each byte bounds the memory held for a
      // stream without separators.
      if (item.size() >= PATH_MAX)
        fail("is longer than PATH_MAX (" + std::to_string(PATH_MAX) + " bytes): not a list of paths.");
    }
  }
  // The last name may lack its separator. When it has one, item is empty here and must not be
  // taken: "a\0b\0" would otherwise fail as having two NULs in a row.
  if (!item.empty()) take();
  return paths;
}

// SIGINT, SIGTERM and SIGHUP become a stop request: the runner ends the
// tools it started and keeps every line written, and the command exits 130.
// The signals are blocked in every thread and taken by one waiting thread,
// so no handler runs in the middle of a write.
class InterruptStop {
 public:
  // Must run before the threads of the batch are started: a thread inherits its creator's signal
  // mask, and one with these signals unblocked could receive them and end the process by the
  // default action.
  InterruptStop() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this, set] {
      const timespec tick{0, 100'000'000};
      while (!done_) {
        // The wait ends after 100 ms without a signal, so that done_ is looked at again; a
        // time-out or an interruption gives -1 and the loop goes on. The first signal requests the
        // stop and ends the thread.
        if (sigtimedwait(&set, nullptr, &tick) > 0) {
          stop_.request_stop();
          return;
        }
      }
    });
  }
  // Joins the waiter before unblocking, which takes at most about one tick, so the signals stay
  // blocked for as long as the thread waits for them.
  ~InterruptStop() {
    done_ = true;
    waiter_.join();
    sigset_t set = signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
  }
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

// The batch's one progress line on a terminal: redrawn on every event, and
// every half second between them, so the time left keeps counting down
// while long files are analysed.
class ProgressLine {
  using Clock = std::chrono::steady_clock;

 public:
  // Without a terminal no ticker thread exists. With one, wait_for gives false when half a second
  // passes without a stop, which leads to a draw, and true once stopped_ is set, which ends the
  // loop. It holds the lock again on return, as draw requires.
  ProgressLine() {
    if (!line_.active()) return;
    ticker_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopped_; })) draw();
    });
  }
  ~ProgressLine() { stop(); }
  bool active() const { return line_.active(); }
  // Keeps a copy together with its arrival time; the ticker draws from the copy between events.
  void update(const BatchProgress& progress) {
    const std::lock_guard lock(mutex_);
    last_ = progress;
    at_ = Clock::now();
    draw();
  }
  // Blanks the progress line first so the warning does not land in the middle of it, then draws it
  // again below. The lock keeps the ticker from drawing in between.
  void warn(const std::string& warning) {
    const std::lock_guard lock(mutex_);
    line_.show("");
    std::cerr << "warning: " << one_line(warning) << "\n";
    draw();
  }
  // May be called more than once: batch_command calls it before printing the table and the
  // destructor calls it again, which then does nothing.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      line_.show("");
    }
    // Done after the lock is released: the ticker needs the mutex to wake and see stopped_, so
    // joining while holding it would deadlock.
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  void draw() {  // with mutex_ held
    if (!last_ || stopped_) return;
    const BatchProgress& p = *last_;
    std::string text = "Batch " + std::to_string(p.done) + "/" + std::to_string(p.total) + " done";
    std::string names;
    for (const std::string& path : p.running) {
      const size_t slash = path.find_last_of('/');
      names += (names.empty() ? "" : ", ") + one_line(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    // A line longer than the terminal wraps, and "\r" then redraws only its end.
    constexpr size_t kMaxNames = 60;
    if (names.size() > kMaxNames) {
      // Leaves room for the three dots, then steps back over UTF-8 continuation bytes so no
      // character is split. If byte 57 is the second byte of a character begun at 56, the cut
      // moves to 56 and that character is dropped whole.
      size_t cut = kMaxNames - 3;
      while (cut > 0 && (static_cast<unsigned char>(names[cut]) & 0xC0) == 0x80) --cut;
      names = names.substr(0, cut) + "...";
    }
    if (!names.empty()) text += "  in work: " + names;
    if (p.eta_s) {
      // The estimate ages between events: 90 s received 1.5 s ago is shown as 88.5 s left. It
      // stops at 0 when the work takes longer than estimated.
      const double since = std::chrono::duration<double>(Clock::now() - at_).count();
      text += "  about " + clock_text(std::max(0.0, *p.eta_s - since)) + " left";
    }
    line_.show(text);
  }

  TerminalLine line_{stderr};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<BatchProgress> last_;  // guarded by mutex_, as is everything drawn
  Clock::time_point at_;
  bool stopped_ = false;
  std::thread ticker_;
};

// Parses its own small set of options, then merges, records if asked, writes the reports and
// prints the table. Recording comes before the reports so that the results handed to the writers
// already carry their run ids.
int merge_command(const std::vector<std::string>& args) {
  std::string csv, junit;
  bool record = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--csv" || arg == "--junit") && i + 1 < args.size())
      (arg == "--csv" ? csv : junit) = args[++i];
    else if (arg == "--record")
      record = true;
    else if (arg == "--help") {
      std::cout << usage_text();
      return 0;
    } else if (arg.starts_with("-") && arg != "-")
      return usage_error("merge: " + unknown_option(arg, kMergeOptions));
    else
      files.push_back(arg);
  }
  if (files.empty()) return usage_error("merge: name the shard output files");
  try {
    MergedBatch merged = merge_batch_files(files, [](const std::string& w) { std::cerr << "warning: " << w << "\n"; });
    if (record) {
      // Each run goes in with the time its shard analysed it, so that a
      // merge recorded again finds the runs it stored before.
      std::vector<Json> runs;
      for (const BatchFileResult& r : merged.results)
        if (r.error.empty()) runs.push_back(run_record(r, Json()));
      const RecordedRuns recorded = record_runs(runs, init_history());
      // The ids come in the order of the analysed results; the rows are
      // the results', in the same order.
      auto id = recorded.ids.begin();
      // Files with an error have no run, so they are skipped without advancing id. For results A,
      // B (error), C and ids 7, 9, A gets 7 and C gets 9. The test must match the one that filled
      // runs, or ids go to the wrong files. An id of 0 leaves run_id as it was.
      for (size_t i = 0; i < merged.results.size(); ++i) {
        if (!merged.results[i].error.empty()) continue;
        if (const std::int64_t run_id = *id++) merged.results[i].run_id = merged.summary.rows[i].run_id = run_id;
      }
      std::cerr << "Recorded " << runs.size() - recorded.already << " runs into the history";
      if (recorded.already) std::cerr << "; " << recorded.already << " were there already";
      std::cerr << ".\n";
    }
    const auto write = [](const std::string& name, auto writer) {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      writer(out);
      // Closing flushes what is still buffered, so the test after it catches a full disk as well
      // as a file that could not be opened.
      out.close();
      if (!out) throw ValueError("Cannot write " + name, code::kBadOut, "out");
    };
    if (!csv.empty()) write(csv, [&](std::ostream& out) { write_csv(out, merged.results); });
    if (!junit.empty()) write(junit, [&](std::ostream& out) { write_junit(out, merged.results); });
    std::cout << summary_table(merged.summary) << std::flush;
    return batch_exit_status(merged.summary);
  } catch (const std::exception& e) {
    std::cerr << "corvane batch merge: " << e.what() << "\n";
    return kCannotRun;
  }
}

}  // namespace

int batch_command(const std::vector<std::string>& args) {
  // Only the first argument selects the merge form; a folder of that name can be given as ./merge.
  if (!args.empty() && args[0] == "merge") return merge_command({args.begin() + 1, args.end()});
  BatchRequest request;
  std::vector<std::string> from_files;
  bool nul_separated = false, list_only = false, no_record = false;
  std::optional<std::string> shard_text;
  std::optional<int> shards;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" each argument is a path, which lets a name begin with "-". A lone "-" is taken as
    // a path here; it means standard input only as the value of --from.
    if (options_done || !arg.starts_with("-") || arg == "-") {
      request.inputs.push_back(arg);
      continue;
    }
    // "--opt VALUE" and "--opt=VALUE" alike.
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first "=", so "--compose=resolution=A,platform=B" keeps
    // "resolution=A,platform=B" as its value. The branch after it handles the joined short form,
    // such as -j8.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    } else if (arg.starts_with("-j") && arg.size() > 2) {
      name = "-j";
      value = arg.substr(2);
      has_value = true;
    }
    // Advances i past a value given as a separate argument. The value may itself begin with "-",
    // which "--from -" relies on.
    const auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 == args.size()) return false;
      value = args[++i];
      return true;
    };
    // The value is fetched here, once, before the option is acted on. A new option with a value
    // must be added to this list as well as to the chain below and to kBatchOptions.
    const bool wants_value = name == "--spec" || name == "--library" || name == "--compose" || name == "-j" ||
                             name == "--jobs" || name == "--out" || name == "--from" || name == "--shard" ||
                             name == "--shards" || name == "--layout";
    if (wants_value && !take()) return usage_error(name + " needs a value");
    if (name == "--")
      options_done = true;
    else if (name == "--help" || name == "-h") {
      std::cout << usage_text();
      return 0;
    } else if (name == "--spec") {
      try {
        request.validation.specs.push_back(read_spec_file(value));
      } catch (const std::exception& e) {
        std::cerr << "corvane batch: ERROR reading spec " << value << ": " << e.what() << "\n";
        return kCannotRun;
      }
    } else if (name == "--library")
      request.validation.library.push_back(value);
    else if (name == "--compose") {
      std::string error;
      const auto composed = parse_compose(value, error);
      if (!composed) return usage_error("--compose " + value + ": " + error);
      request.validation.compose.push_back(*composed);
    } else if (name == "--qc")
      request.validation.with_qc = true;
    else if (name == "--no-loudness")
      request.validation.with_loudness = false;
    else if (name == "--layout") {
      // Parsed only to refuse a bad layout early; the request carries the text itself.
      if (std::string why; !parse_audio_layout(value, why)) return usage_error("--layout " + value + ": " + why);
      request.validation.audio_layout = value;
    }
    else if (name == "-j" || name == "--jobs") {
      char* end = nullptr;
      errno = 0;
      const long jobs = std::strtol(value.c_str(), &end, 10);
      // strtol accepts an empty string and stops quietly at the first bad character, so both are
      // tested: "8x" leaves end at the x. errno shows a number too large for a long.
      if (value.empty() || *end != '\0' || errno != 0 || jobs < 1 || jobs > kMaxJobs)
        return usage_error("-j " + value + ": give 1 to " + std::to_string(kMaxJobs) + " files at once");
      request.jobs = static_cast<int>(jobs);
    } else if (name == "--out")
      request.out_path = value;
    else if (name == "--resume")
      request.resume = Resume::On;
    else if (name == "--no-record")
      no_record = true;
    else if (name == "--from")
      from_files.push_back(value);
    else if (name == "-0")
      nul_separated = true;
    else if (name == "--shard")
      shard_text = value;
    else if (name == "--shards") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // Needs no errno test: on overflow strtol returns the largest or smallest long, and both
      // fall outside the range.
      if (value.empty() || *end != '\0' || n < 1 || n > 100000)
        return usage_error("--shards " + value + ": give 1 to 100000");
      shards = static_cast<int>(n);
    } else if (name == "--list")
      list_only = true;
    else
      return usage_error(unknown_option(arg, kBatchOptions));
  }
  // Tested after the loop so that --resume and --out may come in either order.
  if (request.resume == Resume::On && request.out_path.empty()) return usage_error("--resume needs --out FILE");

  try {
    // Lists are read once all options are known, so -0 applies to them even when it stands after
    // --from.
    for (const std::string& from : from_files) {
      const int fd = from == "-" ? STDIN_FILENO : open(from.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return usage_error(os_error_message("--from " + from, errno));
      std::vector<std::string> paths;
      try {
        paths = read_from_list(fd, from, nul_separated);
      } catch (...) {
        // The descriptor is closed on failure too, while standard input, which was not opened
        // here, is left alone.
        if (fd != STDIN_FILENO) close(fd);
        throw;
      }
      if (fd != STDIN_FILENO) close(fd);
      for (std::string& path : paths) request.inputs.push_back(std::move(path));
    }
    // Comes after the lists, which may supply all of the paths or turn out to be empty.
    if (request.inputs.empty()) return usage_error("name the files and folders to validate");

    const auto from_env = shard_from_environment([](const char* name) { return std::getenv(name); }, shards);
    if (shard_text) {
      request.shard = parse_shard(*shard_text);
      // Refuses a fixed --shard that contradicts the scheduler. With "--shard 1/4" in a script run
      // by four array tasks, each task would otherwise analyse the same share and the other three
      // would be left out.
      if (from_env && (from_env->index != request.shard->index || from_env->count != request.shard->count))
        return usage_error("--shard " + *shard_text + " disagrees with the scheduler's shard " +
                           shard_label(*from_env) + " from the environment");
    } else if (from_env) {
      request.shard = from_env;
    } else if (shards) {
      // A count alone does not tell which share this machine should take.
      return usage_error("--shards needs JOB_COMPLETION_INDEX in the environment, or give --shard I/N");
    }

    if (list_only) {
      // Sizes are read only for a shard, whose balancing needs them; a plain listing spares that
      // cost.
      BatchListing listing =
          list_batch_inputs(request.inputs, InputsAre::FilesOrFolders, request.shard ? Sizes::Read : Sizes::Skip);
      for (const std::string& w : listing.warnings) std::cerr << "warning: " << w << "\n";
      if (request.shard) listing.files = take_shard(listing.files, *request.shard);
      std::string out;
      // With -0 the names go out as they came in, so a name holding a line
      // break can be given back through --from - -0.
      for (const BatchInput& f : listing.files) {
        out += f.path;
        out += nul_separated ? '\0' : '\n';
      }
      // Written with an explicit length, since the text may hold NUL separators.
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }

    // A shard runs on a cluster node, where the history database would be
    // shared over a network file system that SQLite cannot lock safely.
    request.record = no_record || request.shard ? Record::Off : Record::On;
    if (request.record == Record::On) request.history_db = init_history();

    // Declared before the progress line so that its ticker thread starts with the signals already
    // blocked; the two are destroyed in the reverse order.
    const InterruptStop interrupt;
    ProgressLine line;
    BatchCallbacks callbacks;
    // Warnings are shown with or without a terminal, progress only with one. Both callbacks refer
    // to line, which has to outlive run_batch.
    callbacks.on_warning = [&](const std::string& w) { line.warn(w); };
    if (line.active()) callbacks.on_progress = [&](const BatchProgress& p) { line.update(p); };
    const BatchSummary summary = run_batch(request, callbacks, interrupt.token());
    // Stops the ticker and blanks its line before the table is printed, so that no redraw lands
    // among the rows.
    line.stop();
    std::cout << summary_table(summary) << std::flush;
    if (summary.cancelled)
      std::cerr << "corvane batch: interrupted; every finished file's line is kept"
                << (request.out_path.empty() ? "" : ", and --resume goes on from there") << ".\n";
    return batch_exit_status(summary);
  } catch (const std::exception& e) {
    std::cerr << "corvane batch: " << e.what() << "\n";
    return kCannotRun;
  }
}

}  // namespace corvane
