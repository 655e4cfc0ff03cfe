#include "batch/batch.h"
#include "batch/batch_internal.h"

#include "core/errors.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "history/history.h"
#include "media/audio_layout.h"
#include "specs_and_rules/engine.h"
#include "validation/request.h"
#include "validation/validation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The search goes on behind the inserted digits, so several marks are replaced in one pass:
// "out-%i.jsonl" with index 3 becomes "out-3.jsonl".
std::string replace_shard_index(std::string path, int index) {
  for (size_t at = path.find("%i"); at != std::string::npos; at = path.find("%i", at)) {
    const std::string value = std::to_string(index);
    path.replace(at, 2, value);
    at += value.size();
  }
  return path;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The pid of the process that holds a flock(2) lock on the file open as
// `fd`, as /proc/locks lists it; nullopt where the system keeps no such
// list or shows the file under another device (an overlay).
std::optional<long> lock_holder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (kind == "FLOCK" && file == wanted) return std::atol(pid.c_str());
  }
  return std::nullopt;
}

ValueError cannot_write(const std::string& path) {
  return ValueError(os_error_message("Cannot write the output file " + path, errno), code::kBadOut, "out");
}

// The output file, appended to by whole lines. O_APPEND makes each write(2)
// land at the end as one piece, so no reader ever sees half a line from us.
// It is held with an exclusive flock(2) while the batch runs: two batches
// appending to one file would each truncate, resume or duplicate the
// other's lines.
class LineFile {
 public:
  // Opens the file (made when missing, its content kept) and takes its lock
  // at once, or throws ValueError: "bad_out" when it cannot be opened,
  // "out_in_use" when another batch holds it. Where the file system has no
  // locks, the batch goes on without.
  explicit LineFile(std::string path) : path_(std::move(path)) {
    for (;;) {
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) throw cannot_write(path_);
      if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return;
        const auto holder = lock_holder(fd_);
        close(fd_);
        fd_ = -1;
        throw ValueError("The output file " + path_ + " is in use by another batch" +
                             (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                             "; give another --out, or let that batch end first.",
                         code::kOutInUse, "out");
      }
      // A resume elsewhere may have put a new file in its place between the
      // open and the lock: the lock must be on the file the path names.
      struct stat held {}, named {};
      if (fstat(fd_, &held) != 0 || stat(path_.c_str(), &named) != 0 ||
          (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
        return;
      close(fd_);
    }
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile() {
    if (fd_ >= 0) close(fd_);
  }
  void clear() {
    if (ftruncate(fd_, 0) != 0) throw cannot_write(path_);
  }
  // Puts `content` in the file's place whole: written beside it, flushed
  // and locked, then renamed over it, so that a crash leaves the old file or
  // the new one, and no other batch can take the new one in between.
  void replace(std::string_view content) {
    const std::string temp = path_ + ".tmp-" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw cannot_write(temp);
    flock(fd, LOCK_EX);  // a file no one else knows yet: never contended
    if (!write_all(fd, content) || fsync(fd) != 0 || rename(temp.c_str(), path_.c_str()) != 0) {
      const int saved = errno;
      close(fd);
      unlink(temp.c_str());
      errno = saved;
      throw cannot_write(path_);
    }
    const std::string dir = fs::path(path_).parent_path().empty() ? "." : fs::path(path_).parent_path().string();
    if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      fsync(dfd);  // the rename itself; the content is safe already
      close(dfd);
    }
    close(fd_);
    fd_ = fd;
  }
  // False when the line could not be written whole (a full disk).
  bool write_line(std::string line) {
    line += '\n';
    return write_all(fd_, line);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

// QC decides before loudness when both are on. With 8 cores the answers are 4 with QC, 8 with
// loudness only and 16 with neither; an unknown core count (0) is taken as 1.
int default_jobs(bool with_qc, bool with_loudness) {
  const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  if (with_qc) return std::max(1, cores / 2);
  if (with_loudness) return cores;
  return 2 * cores;
}

Counts status_counts(const Json& reports) {
  Counts counts;
  for (const Json& report : reports) {
    // Lines written before the not-checked count read as they would now.
    const Json c = report_counts(report);
    counts.pass += c["PASS"].get<std::int64_t>();
    counts.fail += c["FAIL"].get<std::int64_t>();
    counts.warn += c["WARN"].get<std::int64_t>();
    counts.not_checked += c["NOT_CHECKED"].get<std::int64_t>();
  }
  return counts;
}

std::string first_failure_text(const Json& reports) {
  for (const std::string_view wanted : {kFail, kWarn})
    for (const Json& report : reports)
      for (const Json& result : member_or_null(report, "results").is_array() ? report["results"] : Json::array())
        if (member_or_null(result, "status") == wanted) {
          const Json& spec = member_or_null(report, "spec_name");
          const Json& label = member_or_null(result, "label");
          return (spec.is_string() ? spec.get<std::string>() : std::string("Spec")) + ": " +
                 (label.is_string() ? label.get<std::string>() : std::string("check"));
        }
  return {};
}

Json counts_json(const Counts& counts) {
  Json out = Json::object();
  out["PASS"] = counts.pass;
  out["FAIL"] = counts.fail;
  out["WARN"] = counts.warn;
  out["NOT_CHECKED"] = counts.not_checked;
  return out;
}

std::string batch_line(const BatchFileResult& r, const BatchIdentity& identity) {
  Json line = Json::object();
  line["path"] = decode_utf8_lossy(r.path);
  line["resolved_path"] = decode_utf8_lossy(r.resolved_path);
  line["size"] = r.size ? Json(*r.size) : Json();
  line["signature"] = r.signature ? Json(*r.signature) : Json();
  line["verdict"] = r.error.empty() ? Json(r.verdict) : Json();
  line["counts"] = counts_json(r.counts);
  line["run_id"] = r.run_id ? Json(*r.run_id) : Json();
  line["reports"] = r.reports;
  line["error"] = r.error.empty() ? Json() : Json(decode_utf8_lossy(r.error));
  line["first_failure"] = r.first_failure.empty() ? Json() : Json(decode_utf8_lossy(r.first_failure));
  line["properties"] = r.properties;
  line["path_raw"] = escape_bytes(r.path);
  line["resolved_path_raw"] = escape_bytes(r.resolved_path);
  line["targets"] = identity.targets;
  line["targets_sig"] = identity.targets_sig;
  line["inputs_sig"] = identity.inputs_sig;
  line["input_count"] = identity.input_count;
  line["shard"] = shard_label(identity.shard);
  line["recorded"] = r.recorded ? Json(*r.recorded) : Json();
  line["analysed_at"] = r.analysed_at.empty() ? Json() : Json(r.analysed_at);
  return dump_json(line);
}

std::optional<BatchFileResult> result_from_line(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const Json& path_raw = member_or_null(line, "path_raw");
  const auto path = path_raw.is_string() ? unescape_bytes(path_raw.get<std::string>()) : std::nullopt;
  if (!path) return std::nullopt;
  BatchFileResult r;
  r.path = *path;
  const auto text = [&](const char* key) {
    const Json& v = member_or_null(line, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const Json& resolved_raw = member_or_null(line, "resolved_path_raw");
  const auto resolved = resolved_raw.is_string() ? unescape_bytes(resolved_raw.get<std::string>()) : std::nullopt;
  r.resolved_path = resolved ? *resolved : text("resolved_path");
  if (const Json& size = member_or_null(line, "size"); size.is_number_integer()) r.size = size.get<std::int64_t>();
  if (const Json& sig = member_or_null(line, "signature"); sig.is_string()) r.signature = sig.get<std::string>();
  r.verdict = text("verdict");
  if (const Json& id = member_or_null(line, "run_id"); id.is_number_integer()) r.run_id = id.get<std::int64_t>();
  r.reports = member_or_null(line, "reports").is_array() ? line["reports"] : Json::array();
  r.counts = status_counts(r.reports);
  r.error = text("error");
  r.first_failure = text("first_failure");
  r.properties = member_or_null(line, "properties");
  if (const Json& recorded = member_or_null(line, "recorded"); recorded.is_boolean()) r.recorded = recorded.get<bool>();
  r.analysed_at = text("analysed_at");
  return r;
}

Json run_record(const BatchFileResult& r, const Json& request) {
  Json run = Json::object();
  run["path"] = r.path;
  run["resolved_path"] = r.resolved_path;
  run["properties"] = r.properties;
  run["reports"] = r.reports;
  run["resolved_path_raw"] = escape_bytes(r.resolved_path);
  run["size"] = r.size ? Json(*r.size) : Json();
  run["signature"] = r.signature ? Json(*r.signature) : Json();
  if (!r.analysed_at.empty()) run["ts"] = r.analysed_at;
  if (request.is_object()) run["request"] = request;
  return run;
}

bool each_whole_line(std::istream& in, const std::function<void(const std::string&, size_t)>& visit) {
  std::string text;
  size_t number = 0;
  while (std::getline(in, text)) {
    if (in.eof()) return true;  // no line end
    visit(text, ++number);
  }
  return false;
}

std::string shard_label(Shard shard) { return std::to_string(shard.index) + "/" + std::to_string(shard.count); }

SummaryRow summary_row(const BatchFileResult& r) {
  return {r.path, r.error.empty() ? r.verdict : std::string(), r.counts, r.error.empty() ? r.first_failure : r.error,
          r.run_id};
}

std::string worse(const std::string& a, const std::string& b) {
  const auto rank = [](const std::string& v) { return v == kFail ? 3 : v == kWarn ? 2 : v.empty() ? 0 : 1; };
  return rank(b) > rank(a) ? b : a;
}

BatchIdentity batch_identity(const std::vector<Json>& specs, bool with_qc, bool with_loudness,
                             const std::vector<BatchInput>& all, Shard shard, const std::string& audio_layout) {
  BatchIdentity identity;
  for (const Json& spec : specs) {
    const Json& name = member_or_null(spec, "name");
    identity.targets.push_back(name.is_string() ? name : Json("Spec"));
  }
  if (with_qc) identity.targets.push_back("qc");
  if (!with_loudness) identity.targets.push_back("no-loudness");
  if (!audio_layout.empty()) identity.targets.push_back("layout " + audio_layout);
  // Programmes grouped otherwise are other measurements: a resumed batch
  // keeps no line of another layout.
  identity.targets_sig = sha1_hex(dump_json(Json(specs)) + (with_qc ? "\nqc" : "") +
                                  (with_loudness ? "" : "\nno-loudness") +
                                  (audio_layout.empty() ? "" : "\nlayout " + audio_layout));
  std::string joined;
  for (const BatchInput& input : all) {
    joined += input.path;
    joined += '\0';
  }
  identity.inputs_sig = sha1_hex(joined);
  identity.input_count = static_cast<std::int64_t>(all.size());
  identity.shard = shard;
  return identity;
}

namespace {

// Records `results` in one transaction, each with the time it was analysed,
// and sets their run_id and recorded. The reason when they could not be
// recorded, else empty.
std::string record_results(const std::vector<BatchFileResult*>& results, const fs::path& db, const Json& request) {
  std::vector<Json> runs;
  runs.reserve(results.size());
  for (const BatchFileResult* r : results) runs.push_back(run_record(*r, request));
  try {
    const RecordedRuns recorded = record_runs(runs, db);
    for (size_t i = 0; i < results.size(); ++i) {
      if (recorded.ids[i]) results[i]->run_id = recorded.ids[i];
      results[i]->recorded = recorded.ids[i] != 0;
    }
    return {};
  } catch (const std::exception& e) {
    for (BatchFileResult* r : results) r->recorded = false;
    return e.what();
  }
}

// How a batch records its runs: into `db` with `request`; an empty db
// records nothing.
struct Recording {
  fs::path db;
  Json request;
  std::string out_path;  // for the hint that --resume records what was missed
  std::string warning(const BatchFileResult& r, const std::string& reason) const {
    return "could not record the run of " + r.path + " into the history: " + reason +
           (out_path.empty() ? "" : "; --resume records it");
  }
};

// The whole lines of an earlier output file that this batch can keep: same
// targets, a file of this batch, the file unchanged since. They are written
// again (with this batch's identity) to a fresh file that replaces the old
// one, so a torn last line and stale lines go, and merge sees one line per
// file. A kept line whose run could not be recorded then is recorded now,
// all of them in one transaction. Returns the kept results by path.
std::map<std::string, BatchFileResult> resume_from(LineFile& out, const std::string& out_path,
                                                   const BatchIdentity& identity,
                                                   const std::vector<BatchInput>& files, const Recording& recording,
                                                   const std::function<void(const std::string&)>& warn) {
  std::map<std::string, BatchFileResult> kept;
  std::ifstream in(out_path, std::ios::binary);
  if (!in || in.peek() == std::ifstream::traits_type::eof()) return kept;
  std::map<std::string, const BatchInput*> wanted;
  for (const BatchInput& f : files) wanted[f.path] = &f;
  std::map<std::string, Json> lines;  // the last whole line per path
  const bool torn = each_whole_line(in, [&](const std::string& text, size_t) {
    Json line;
    try {
      line = parse_json(text);
    } catch (const std::exception&) {
      if (warn) warn("dropped a line of " + out_path + " that is not JSON");
      return;
    }
    const auto r = result_from_line(line);
    if (!r || member_or_null(line, "targets_sig") != identity.targets_sig) return;
    const auto it = wanted.find(r->path);
    if (it == wanted.end()) return;
    const auto sig = file_signature(it->second->path);
    if (!sig || !r->signature || *r->signature != sig->second) return;
    lines[r->path] = std::move(line);
  });
  // The batch was killed while writing it... or the write was never ours.
  if (torn && warn) warn("dropped a torn last line of " + out_path);
  in.close();
  for (auto& [path, line] : lines) {
    auto r = result_from_line(line);
    r->resumed = true;
    kept.emplace(path, std::move(*r));
  }
  if (!recording.db.empty()) {
    std::vector<BatchFileResult*> missed;
    for (auto& [path, r] : kept)
      if (r.recorded == false) missed.push_back(&r);
    if (!missed.empty()) {
      const std::string failure = record_results(missed, recording.db, recording.request);
      for (BatchFileResult* r : missed) {
        if (!failure.empty()) {
          if (warn) warn(recording.warning(*r, failure));
          continue;
        }
        Json& line = lines[r->path];
        line["run_id"] = r->run_id ? Json(*r->run_id) : Json();
        line["recorded"] = *r->recorded;
      }
    }
  }
  std::string content;
  for (auto& [path, line] : lines) {
    line["inputs_sig"] = identity.inputs_sig;
    line["input_count"] = identity.input_count;
    line["shard"] = shard_label(identity.shard);
    content += dump_json(line) + "\n";
  }
  out.replace(content);
  return kept;
}

}  // namespace

BatchSummary run_batch(const BatchRequest& request, const BatchCallbacks& callbacks, std::stop_token stop) {
  const auto started = Clock::now();
  const fs::path specs_dir = request.specs_dir.empty() ? saved_specs_dir() : request.specs_dir;
  const ValidationRequest& asked_of_each = request.validation;
  std::vector<Json> specs = asked_of_each.specs;
  for (Json& spec : load_specs(asked_of_each.spec_files, asked_of_each.compose, asked_of_each.library, specs_dir))
    specs.push_back(std::move(spec));
  if (specs.empty() && !asked_of_each.with_qc)
    throw ValueError("Pick a target to validate against.", code::kNoTarget, "targets");
  // Each file's validation, its targets read once above.
  ValidationRequest each;
  each.specs = specs;
  each.with_loudness = asked_of_each.with_loudness;
  each.with_qc = asked_of_each.with_qc;
  each.audio_layout = asked_of_each.audio_layout;
  each.qc_segments = asked_of_each.qc_segments;
  // Kept with each recorded run, so that "Validate again" in the app asks the
  // same; spec documents given as files have no name the app could ask for.
  const Json asked = request_record(asked_of_each);
  if (std::string why;
      !asked_of_each.audio_layout.empty() && !parse_audio_layout(asked_of_each.audio_layout, why))
    throw ValueError(why, code::kBadLayout, "audio_layout");
  if (request.jobs < 0 || request.jobs > kMaxJobs)
    throw ValueError(
        "-j " + std::to_string(request.jobs) + ": give 1 to " + std::to_string(kMaxJobs) + " files at once.",
        code::kBadJobs, "jobs");

  const Shard shard = request.shard.value_or(Shard{});
  BatchListing listing =
      request.listing && shard.count == 1
          ? *request.listing
          : list_batch_inputs(request.inputs, InputsAre::FilesOrFolders, shard.count > 1 ? Sizes::Read : Sizes::Skip);
  for (const std::string& warning : listing.warnings)
    if (callbacks.on_warning) callbacks.on_warning(warning);
  BatchSummary summary;
  summary.identity =
      batch_identity(specs, each.with_qc, each.with_loudness, listing.files, shard, each.audio_layout);
  // Only this batch's share is held from here on.
  const std::vector<BatchInput> files = shard.count > 1 ? take_shard(listing.files, shard) : std::move(listing.files);
  summary.total = files.size();
  summary.rows.resize(files.size());

  const std::string out_path =
      request.out_path.empty() ? std::string() : replace_shard_index(request.out_path, shard.index);
  Recording recording;
  if (request.record == Record::On && !request.history_db.empty()) {
    recording.db = request.history_db;
    recording.request = asked_of_each.specs.empty() ? asked : Json();
    recording.out_path = out_path;
  }
  std::map<std::string, BatchFileResult> resumed;
  std::optional<LineFile> out;
  if (!out_path.empty()) {
    out.emplace(out_path);  // locked before anything reads or empties it
    if (request.resume == Resume::On)
      resumed = resume_from(*out, out_path, summary.identity, files, recording, callbacks.on_warning);
    else
      out->clear();
  }

  std::mutex mutex;  // guards summary, the output file and every callback
  std::vector<size_t> todo;
  std::vector<std::string> running;
  size_t analysed = 0;  // files of `todo` done
  for (size_t i = 0; i < files.size(); ++i) {
    auto it = resumed.find(files[i].path);
    if (it == resumed.end()) {
      todo.push_back(i);
      continue;
    }
    summary.rows[i] = summary_row(it->second);
    ++summary.resumed;
    if (it->second.recorded == false) ++summary.unrecorded;
    if (!it->second.error.empty())
      ++summary.errors;
    else
      summary.worst = worse(summary.worst, it->second.verdict);
    if (callbacks.on_file_done) callbacks.on_file_done(it->second);
  }
  resumed.clear();
  size_t done = summary.resumed;

  const auto work_started = Clock::now();
  const auto progress = [&] {  // with the mutex held
    if (!callbacks.on_progress) return;
    BatchProgress p;
    p.total = files.size();
    p.done = done;
    p.running = running;
    p.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
    if (analysed > 0)
      p.eta_s = std::chrono::duration<double>(Clock::now() - work_started).count() *
                static_cast<double>(todo.size() - analysed) / static_cast<double>(analysed);
    callbacks.on_progress(p);
  };

  // A file's result once its recording is settled: its line, its row, the
  // callbacks. With the mutex held.
  const auto finish = [&](size_t k, const BatchFileResult& r) {
    if (out && !out->write_line(batch_line(r, summary.identity)) && callbacks.on_warning)
      callbacks.on_warning(os_error_message("could not write the line of " + r.path + " to " + out_path, errno));
    summary.rows[todo[k]] = summary_row(r);
    if (r.error.empty())
      summary.worst = worse(summary.worst, r.verdict);
    else
      ++summary.errors;
    if (r.recorded == false) ++summary.unrecorded;
    ++done;
    ++analysed;
    if (callbacks.on_file_done) callbacks.on_file_done(r);
    progress();
  };

  // Results waiting for the recorder: a worker hands its result over and
  // takes the next file, and whatever arrives while a write waits for the
  // history's lock goes into the next transaction at once, so a lock held
  // elsewhere costs one busy timeout per write, not one per file.
  struct Pending {
    size_t k;
    BatchFileResult r;
  };
  std::mutex queue_mutex;  // guards queue and workers_done
  std::condition_variable queue_changed;
  std::vector<Pending> queue;
  bool workers_done = false;
  const auto recorder = [&] {
    for (;;) {
      std::vector<Pending> group;
      {
        std::unique_lock lock(queue_mutex);
        queue_changed.wait(lock, [&] { return !queue.empty() || workers_done; });
        if (queue.empty()) return;
        group.swap(queue);
      }
      std::vector<BatchFileResult*> results;
      for (Pending& p : group) results.push_back(&p.r);
      const std::string failure = record_results(results, recording.db, recording.request);
      const std::lock_guard lock(mutex);
      for (Pending& p : group) {
        if (!failure.empty() && callbacks.on_warning) callbacks.on_warning(recording.warning(p.r, failure));
        finish(p.k, p.r);
      }
    }
  };

  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (;;) {
      if (stop.stop_requested()) return;
      const size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      const BatchInput& input = files[todo[k]];
      {
        const std::lock_guard lock(mutex);
        running.push_back(input.path);
        if (callbacks.on_file_started) callbacks.on_file_started(input.path);
        progress();
      }
      BatchFileResult r;
      r.path = input.path;
      const auto before = file_signature(input.path);
      if (before) {
        r.size = before->first;
        r.signature = before->second;
      }
      Json result;
      try {
        ValidationRequest v = each;
        v.path = input.path;
        result = validate(v, specs_dir, stop);
        r.resolved_path = result["resolved_path"].get<std::string>();
        const auto after = file_signature(input.path);
        if (!after || !before || after->second != before->second) {
          // Still being copied, or replaced: what was measured is not the
          // file that is there now.
          r.error = "The file changed while it was analysed; validate it again once it is complete.";
        } else {
          r.verdict = result["verdict"].get<std::string>();
          r.counts = status_counts(result["reports"]);
          r.first_failure = first_failure_text(result["reports"]);
          r.reports = std::move(result["reports"]);
          r.properties = std::move(result["properties"]);
        }
      } catch (const std::exception& e) {
        if (stop.stop_requested()) {
          const std::lock_guard lock(mutex);
          std::erase(running, input.path);
          return;
        }
        r.error = error_answer(e).message;
      }
      if (r.resolved_path.empty()) {
        char* real = realpath(input.path.c_str(), nullptr);
        r.resolved_path = real ? real : input.path;
        std::free(real);
      }
      r.analysed_at = utc_timestamp_now();
      const bool to_record = r.error.empty() && !recording.db.empty();
      {
        const std::lock_guard lock(mutex);
        std::erase(running, input.path);
        if (!to_record) {
          finish(k, r);
          continue;
        }
      }
      {
        const std::lock_guard lock(queue_mutex);
        queue.push_back({k, std::move(r)});
      }
      queue_changed.notify_one();
    }
  };

  const int jobs = std::min<int>(request.jobs > 0 ? request.jobs : default_jobs(request.validation.with_qc, request.validation.with_loudness),
                                 static_cast<int>(std::max<size_t>(todo.size(), 1)));
  // Files at once share the cores: each QC pass is cut into its share of
  // segments, so that a batch of a few long masters still uses them all.
  if (each.qc_segments == 0 && jobs > 1) each.qc_segments = std::max(1, usable_cores() / jobs);
  {
    std::jthread recording_thread;
    if (!recording.db.empty()) recording_thread = std::jthread(recorder);
    {
      std::vector<std::jthread> workers;
      for (int i = 1; i < jobs; ++i) workers.emplace_back(work);
      work();
    }
    {
      const std::lock_guard lock(queue_mutex);
      workers_done = true;
    }
    queue_changed.notify_one();
  }
  summary.cancelled = stop.stop_requested();
  if (summary.cancelled) {
    // Files never started or stopped half way have no row: leave them out.
    std::erase_if(summary.rows, [](const SummaryRow& row) { return row.path.empty(); });
  }
  summary.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  return summary;
}

// The first match decides: an interruption gives 130, then files not analysed give 3 even when
// others failed, then FAIL gives 2 and WARN 1. Other verdicts, or no files at all, give 0.
int batch_exit_status(const BatchSummary& summary) {
  if (summary.cancelled) return 130;
  if (summary.errors > 0) return 3;
  return summary.worst == kFail ? 2 : summary.worst == kWarn ? 1 : 0;
}

}  // namespace corvane
