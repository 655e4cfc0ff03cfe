/*
 * Runs a batch on a background thread and keeps its progress where pages can poll it as JSON.
 * start claims the token, publishes a fresh Batch in current_ and launches run, whose callbacks
 * update that Batch under mutex_ while state_of reads it under the same lock. Cancelling only
 * raises the Batch's stop request; run records the final state, releases the token and wakes
 * wait_idle.
 */
#include "app/batches.h"

#include "core/numbers.h"
#include "core/text.h"

#include <algorithm>
#include <exception>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

// A path as a page shows it: the runner keeps the exact bytes, which need
// not be UTF-8, and JSON text must be.
std::string shown(std::string_view text) { return decode_utf8_lossy(text); }

// "/a/b.mov" gives "b.mov"; a path without a slash is shown whole, and one ending in a slash gives
// empty text.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return shown(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A non-empty error marks the file as failed: the verdict is then null and the error filled,
// otherwise the reverse. path is converted lossily, so path_raw is made from the original bytes.
Json row_of(const BatchFileResult& result) {
  const bool failed = !result.error.empty();
  Json row = Json::object();
  row["path"] = shown(result.path);
  row["file_name"] = file_name_of(result.path);
  row["verdict"] = failed ? Json() : Json(result.verdict);
  row["counts"] = Json{{"PASS", result.counts.pass},
                       {"FAIL", result.counts.fail},
                       {"WARN", result.counts.warn},
                       {"NOT_CHECKED", result.counts.not_checked}};
  row["first_failure"] = result.first_failure.empty() ? Json() : Json(shown(result.first_failure));
  row["run_id"] = result.run_id ? Json(*result.run_id) : Json();
  row["error"] = failed ? Json(shown(result.error)) : Json();
  row["path_raw"] = escape_bytes(result.path);
  return row;
}

}  // namespace

struct Batches::Batch {
  std::string token;
  Json folder;
  Clock::time_point started = Clock::now();
  std::stop_source stop;
  // Guarded by Batches::mutex_:
  std::string state = "running";
  std::string error;
  std::size_t total = 0;
  std::size_t done = 0;
  std::vector<std::string> running;
  std::optional<double> eta_s;
  Clock::time_point eta_at = Clock::now();
  // Set when run ends; from then on state_of reports this fixed time instead of a growing one.
  std::optional<double> finished_after;
  std::vector<Json> rows;
  Json summary = Json{{"PASS", 0}, {"WARN", 0}, {"FAIL", 0}, {"INFO", 0}, {"error", 0}};
  std::vector<std::string> warnings;
};

// run watches the Batch's own stop source, not the jthread's, so without stop_all first the join
// would wait for the whole batch. The join holds no lock, since run needs mutex_ to finish.
Batches::~Batches() {
  stop_all();
  if (thread_.joinable()) thread_.join();
}

// Joining the old thread under mutex_ cannot deadlock: a state other than "running" is seen here
// only after run has let go of the lock for the last time.
Batches::Start Batches::start(std::string token, BatchRequest request, Json folder) {
  std::lock_guard lock(mutex_);
  if (current_ && current_->state == "running") return Start::BatchRunning;
  if (!tokens_->claim(token)) return Start::JobRunning;
  // The last batch's thread has set its final state and only returns now.
  if (thread_.joinable()) thread_.join();
  auto batch = std::make_shared<Batch>();
  batch->token = std::move(token);
  batch->folder = std::move(folder);
  current_ = batch;
  thread_ = std::jthread([this, batch, request = std::move(request)] { run(batch, request, batch->stop.get_token()); });
  return Start::Started;
}

void Batches::run(const std::shared_ptr<Batch>& batch, const BatchRequest& request, std::stop_token stop) {
  // The callbacks come one at a time from the runner's workers; the lock
  // is for the pages reading meanwhile.
  std::mutex& mutex = mutex_;
  BatchCallbacks callbacks;
  callbacks.on_progress = [&](const BatchProgress& p) {
    std::lock_guard lock(mutex);
    batch->total = p.total;
    batch->done = p.done;
    batch->running.clear();
    for (const auto& path : p.running) batch->running.push_back(shown(path));
    batch->eta_s = p.eta_s;
    // Kept so that state_of can subtract the time passed since: 12 s reported 5 s ago reads as 7,
    // and never less than 0.
    batch->eta_at = Clock::now();
  };
  callbacks.on_file_done = [&](const BatchFileResult& result) {
    Json row = row_of(result);
    std::lock_guard lock(mutex);
    const std::string key = result.error.empty() ? result.verdict : "error";
    // A verdict that is not one of the summary's keys adds to no count, though its row is still
    // kept.
    if (batch->summary.contains(key)) batch->summary[key] = batch->summary[key].get<std::int64_t>() + 1;
    batch->rows.push_back(std::move(row));
  };
  callbacks.on_warning = [&](const std::string& warning) {
    std::lock_guard lock(mutex);
    batch->warnings.push_back(shown(warning));
  };
  std::string state = "done";
  std::string error;
  try {
    const BatchSummary summary = run_batch(request, callbacks, stop);
    // A stop requested just as the last file ends still counts as cancelled, even if the runner
    // reports a full run.
    if (summary.cancelled || stop.stop_requested()) state = "cancelled";
  } catch (const std::exception& e) {
    state = stop.stop_requested() ? "cancelled" : "failed";
    if (state == "failed") error = shown(e.what());
  }
  std::lock_guard lock(mutex);
  batch->state = state;
  batch->error = error;
  batch->running.clear();
  batch->eta_s.reset();
  batch->finished_after = seconds_since(batch->started, Clock::now());
  // Given back under the lock: a start that sees the batch ended finds its
  // token free.
  tokens_->release(batch->token);
  idle_.notify_all();
}

Json Batches::state_of(std::string_view token, std::size_t since) const {
  std::lock_guard lock(mutex_);
  const Batch* b = current_.get();
  if (!b || (!token.empty() && token != b->token)) return nullptr;
  const auto now = Clock::now();
  Json answer = Json::object();
  answer["job"] = b->token;
  answer["state"] = b->state;
  answer["folder"] = b->folder;
  answer["total"] = b->total;
  answer["done"] = b->done;
  answer["running"] = b->running;
  answer["elapsed_s"] = round_to(b->finished_after.value_or(seconds_since(b->started, now)), 3);
  // The runner's estimate counts down between its reports.
  answer["eta_s"] = b->eta_s ? Json(round_to(std::max(0.0, *b->eta_s - seconds_since(b->eta_at, now)), 3)) : Json();
  answer["summary"] = b->summary;
  // With 5 rows, since 3 returns rows 3 and 4, while since 9 is answered as 5 with no rows; the
  // answered since plus the number of results is the next index to ask for.
  answer["since"] = std::min(since, b->rows.size());
  Json results = Json::array();
  for (std::size_t i = since; i < b->rows.size(); ++i) results.push_back(b->rows[i]);
  answer["results"] = std::move(results);
  answer["error"] = b->error.empty() ? Json() : Json(b->error);
  answer["warnings"] = b->warnings;
  return answer;
}

// An empty token is refused here, whereas state_of takes it to mean the current batch. True means
// only that the stop was requested: the state stays "running" until run finishes.
bool Batches::cancel(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->state != "running" || token.empty() || token != current_->token) return false;
  current_->stop.request_stop();
  return true;
}

void Batches::stop_all() {
  std::lock_guard lock(mutex_);
  if (current_) current_->stop.request_stop();
}

bool Batches::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !current_ || current_->state != "running"; });
}

}  // namespace corvane
