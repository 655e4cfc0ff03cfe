/*
 * Runs validations and at most one batch at a time, and answers questions about their progress and
 * results. A validation runs on its caller's thread: start registers it, begin_recording marks the
 * point after which cancel refuses it, finish keeps its answer, and the Registration's destructor
 * takes it off the registry. A batch runs on batch_thread_ and reports through callbacks into a
 * shared Batch, which batch_state reads. mutex_ guards the registry, the kept answers and the
 * batch's changing state; changed_ wakes the waiting methods when work ends or starts recording.
 */
#include "app/jobs.h"

#include "app/answers.h"
#include "app/request.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/time.h"
#include "validation/request.h"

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

// Without a slash the whole text is the name: "in/a.wav" gives "a.wav", and so does "a.wav".
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return shown(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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
  // Built from the untouched path, since two different paths can look alike once shown() has
  // decoded them.
  row["path_raw"] = escape_bytes(result.path);
  return row;
}

}  // namespace

struct Jobs::Batch {
  std::string token;
  Json folder;
  Clock::time_point started = Clock::now();
  std::stop_source stop;
  // Guarded by Jobs::mutex_:
  std::string state = "running";
  // Filled only when the state becomes "failed".
  std::string error;
  std::size_t total = 0;
  std::size_t done = 0;
  std::vector<std::string> running;
  std::optional<double> eta_s;
  // When eta_s was last reported; batch_state subtracts the time passed since then.
  Clock::time_point eta_at = Clock::now();
  // Set once at the end, so that elapsed_s stops growing.
  std::optional<double> finished_after;
  // In the order the files finished and only ever appended to, so a client can use its row count
  // as the `since` of its next read.
  std::vector<Json> rows;
  Json summary = Json{{"PASS", 0}, {"WARN", 0}, {"FAIL", 0}, {"INFO", 0}, {"error", 0}};
  std::vector<std::string> warnings;
};

// The join must happen without mutex_, which the batch thread needs to store its final state.
// Registrations must be gone before this runs, because their destructor reaches back into this
// object.
Jobs::~Jobs() {
  stop_all();
  if (batch_thread_.joinable()) batch_thread_.join();
}


// Takes the job off the registry before job_ frees it, so the raw pointers in running_ and
// by_token_ never outlive the Job.
Jobs::Registration::~Registration() {
  // Ends the grace timer first: it takes the mutex to wake.
  job_->grace_timer = std::jthread();
  std::lock_guard lock(jobs_.mutex_);
  std::erase(jobs_.running_, job_.get());
  if (!job_->token.empty()) jobs_.by_token_.erase(job_->token);
  jobs_.changed_.notify_all();
}

// Returns null when the token is taken. The check and the registration share one lock, so two
// starts with the same token cannot both pass.
std::unique_ptr<Jobs::Registration> Jobs::start(std::string token, Request request) {
  // Copied first: the braces below are evaluated left to right, so the request has been moved from
  // by the time ValidationProgress is built.
  const bool loudness = request.with_loudness, qc = request.with_qc;
  std::unique_ptr<Job> job(
      new Job{std::move(token), std::move(request), utc_timestamp_now(), {}, ValidationProgress(loudness, qc), false, std::nullopt, {}});
  std::lock_guard lock(mutex_);
  if (token_taken(job->token)) return nullptr;
  if (!job->token.empty()) {
    by_token_.emplace(job->token, job.get());
    // An answer kept from an earlier run with this token would otherwise pass for the result of
    // this one.
    answers_.erase(job->token);
  }
  running_.push_back(job.get());
  return std::make_unique<Registration>(*this, std::move(job));
}

HttpResponse Jobs::run_validation(const std::string& token, const ValidationRequest& request,
                                  const std::filesystem::path& specs_dir, const std::filesystem::path& history_db,
                                  std::stop_token client_gone) {
  const auto registration = start(
      token, Request{request.path, target_names(request), request.with_loudness, request.with_qc, request.audio_layout});
  if (!registration)
    return error_json(409,
                      std::string(is_running(token) ? "A validation" : "A batch") + " with the job '" + token +
                          "' is already running.",
                      code::kJobRunning, "job");
  Job& job = registration->job();
  // Declared after the registration and so destroyed before it: the destructor waits for a
  // callback still running on another thread, which keeps `job` valid for client_left. If the
  // client has already gone, the callback runs right here, so mutex_ must not be held.
  const std::stop_callback on_hang_up(client_gone, [this, &job] { client_left(job); });

  HttpResponse answer;
  try {
    answer = json_response(validate_and_record(request, specs_dir, history_db, job.stop.get_token(), &job.progress,
                                               [this, &job] { return begin_recording(job); }));
  } catch (const std::exception& e) {
    answer = failure_response(e);
  }
  // Kept before the job leaves the registry, so that a page polling its
  // progress finds the answer as soon as the progress is gone.
  finish(job, Answer{answer.status, answer.body});
  return answer;
}

// Decides the race between a stop and the recording under one lock. If the stop came first this
// returns false; otherwise `recording` is set, and from then on cancel, client_left and
// watch_grace leave the job alone.
bool Jobs::begin_recording(Job& job) {
  std::lock_guard lock(mutex_);
  if (job.stop.stop_requested()) return false;
  job.recording = true;
  changed_.notify_all();
  return true;
}

void Jobs::client_left(Job& job) {
  std::lock_guard lock(mutex_);
  if (job.recording) return;
  // Nobody can poll a job without a token, so waiting for a reader would be pointless; a grace of
  // zero or less turns the waiting off.
  if (job.token.empty() || grace_.count() <= 0) {
    job.stop.request_stop();
    return;
  }
  // Must be set before the timer starts, as watch_grace dereferences it.
  job.unwatched_since = Clock::now();
  if (!job.grace_timer.joinable())
    job.grace_timer = std::jthread([this, &job](std::stop_token ended) { watch_grace(ended, job); });
}

// Stops the job once nobody has read its progress for the whole grace period. With a grace of 10 s
// and one read 4 s after the client left, the timer wakes at 10 s, finds the deadline now at 14 s,
// sleeps again and stops the job then.
void Jobs::watch_grace(std::stop_token ended, Job& job) {
  std::unique_lock lock(mutex_);
  while (!ended.stop_requested()) {
    // A read of the progress moves the deadline on; the timer only
    // finds that out when the old deadline comes.
    const auto deadline = *job.unwatched_since + grace_;
    if (Clock::now() >= deadline) {
      if (!job.recording) job.stop.request_stop();
      return;
    }
    // Releases mutex_ while it sleeps. The predicate is constantly false, so only the deadline or
    // a stop request from the Registration's destructor ends the wait, not a stray wake-up.
    grace_wake_.wait_until(lock, ended, deadline, [] { return false; });
  }
}

// The caller holds mutex_. Expired answers go first, then the oldest until there is room for one
// more: with a limit of 3 and 3 answers held, one goes and the insert in finish brings it back to
// 3.
void Jobs::drop_old_answers(Clock::time_point now) {
  std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.at > kKeepFinished; });
  while (answers_.size() >= kMaxFinished) {
    const auto oldest = std::min_element(answers_.begin(), answers_.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    answers_.erase(oldest);
  }
}

void Jobs::finish(const Job& job, Answer answer) {
  std::lock_guard lock(mutex_);
  ++finished_;
  // Work without a token is counted, but nobody could ask for its answer.
  if (job.token.empty()) return;
  const auto now = Clock::now();
  drop_old_answers(now);
  answers_.insert_or_assign(job.token, Kept{std::move(answer), now});
}

// Reading has a side effect: once the client has left, each read restarts the grace period. The
// result is null when no validation runs under the token.
Json Jobs::progress_of(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  if (it == by_token_.end()) return nullptr;
  Job& job = *it->second;
  if (job.unwatched_since) job.unwatched_since = Clock::now();
  const auto s = job.progress.snapshot();
  Json answer = Json::object();
  answer["job"] = it->first;
  answer["stage"] = step_name(s.stage);
  answer["fraction"] = s.fraction;
  answer["elapsed_s"] = round_to(s.elapsed_s, 3);
  answer["eta_s"] = s.eta_s ? Json(round_to(*s.eta_s, 3)) : Json();
  Json running = Json::array();
  for (Step step : s.running) running.push_back(step_name(step));
  answer["running"] = std::move(running);
  return answer;
}

std::optional<Jobs::Answer> Jobs::answer_of(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = answers_.find(token);
  // The age is checked here too, because old answers are only dropped when another named job
  // finishes.
  if (it == answers_.end() || Clock::now() - it->second.at > kKeepFinished) return std::nullopt;
  return it->second.answer;
}

// Knows validations only; a running batch is not in by_token_.
bool Jobs::is_running(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return by_token_.contains(token);
}

std::vector<Jobs::Summary> Jobs::list() const {
  std::lock_guard lock(mutex_);
  std::vector<Summary> rows;
  for (const Job* job : running_) {
    const auto s = job->progress.snapshot();
    rows.push_back(Summary{job->token, job->request, job->started, s.stage, s.fraction, s.running});
  }
  return rows;
}

std::uint64_t Jobs::finished_count() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<std::string> Jobs::running_paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const Job* job : running_) paths.push_back(job->request.path);
  return paths;
}

// True means that a stop was requested, not that the work has ended. A validation that is already
// recording is refused.
bool Jobs::cancel(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (const auto it = by_token_.find(token); it != by_token_.end()) {
    if (it->second->recording) return false;
    it->second->stop.request_stop();
    return true;
  }
  // A batch may have an empty token, so an empty one is turned away before the comparison.
  if (!batch_running() || token.empty() || token != batch_->token) return false;
  batch_->stop.request_stop();
  return true;
}

// Also asks jobs that are recording, unlike cancel. It does not wait; wait_idle tells when the
// work has ended.
void Jobs::stop_all() {
  std::lock_guard lock(mutex_);
  for (Job* job : running_) job->stop.request_stop();
  if (batch_) batch_->stop.request_stop();
}

// This, idle and token_taken take no lock: the caller must hold mutex_, and locking it again here
// would deadlock.
bool Jobs::batch_running() const { return batch_ && batch_->state == "running"; }

bool Jobs::idle() const { return running_.empty() && !batch_running(); }

bool Jobs::token_taken(std::string_view token) const {
  if (token.empty()) return false;  // work nobody can name
  return by_token_.contains(token) || (batch_running() && batch_->token == token);
}

bool Jobs::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return idle(); });
}

bool Jobs::wait_batch_end(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !batch_running(); });
}

bool Jobs::wait_recording(std::string_view token, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Looked up afresh on each call, because the job may be destroyed while the wait has released
  // the mutex.
  const auto job = [&]() -> const Job* {
    const auto it = by_token_.find(token);
    return it == by_token_.end() ? nullptr : it->second;
  };
  // A job that ends, or was never there, also ends the wait, and the result is then false.
  changed_.wait_for(lock, limit, [&] { return !job() || job()->recording; });
  return job() && job()->recording;
}

Jobs::BatchStart Jobs::start_batch(std::string token, BatchRequest request, Json folder) {
  std::lock_guard lock(mutex_);
  if (batch_running()) return BatchStart::BatchRunning;
  if (token_taken(token)) return BatchStart::JobRunning;
  // The last batch's thread has set its final state and only returns now.
  if (batch_thread_.joinable()) batch_thread_.join();
  auto batch = std::make_shared<Batch>();
  batch->token = std::move(token);
  batch->folder = std::move(folder);
  // Replaces the last batch, whose rows can no longer be read from here on.
  batch_ = batch;
  batch_thread_ = std::jthread(
      [this, batch, request = std::move(request)] { run_batch_thread(batch, request, batch->stop.get_token()); });
  return BatchStart::Started;
}

void Jobs::run_batch_thread(const std::shared_ptr<Batch>& batch, const BatchRequest& request, std::stop_token stop) {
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
    batch->eta_at = Clock::now();
  };
  callbacks.on_file_done = [&](const BatchFileResult& result) {
    // Built before locking, so that readers do not wait for the text conversion.
    Json row = row_of(result);
    std::lock_guard lock(mutex);
    const std::string key = result.error.empty() ? result.verdict : "error";
    // Only the keys that Batch::summary starts with are counted. A file with an error adds to
    // "error" whatever its verdict; one with an unlisted verdict still gets its row.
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
    // A stop that comes as the last file ends still counts as cancelled, even if the runner
    // finished normally.
    if (summary.cancelled || stop.stop_requested()) state = "cancelled";
  } catch (const std::exception& e) {
    // An exception after a stop request is taken as part of the cancelling, so no error is shown
    // for it.
    state = stop.stop_requested() ? "cancelled" : "failed";
    if (state == "failed") error = shown(e.what());
  }
  std::lock_guard lock(mutex);
  batch->state = state;
  batch->error = error;
  batch->running.clear();
  batch->eta_s.reset();
  batch->finished_after = seconds_since(batch->started, Clock::now());
  // Its token is free from here on: the state says the batch has ended.
  changed_.notify_all();
}

// An empty token means the current or last batch, whichever it is; null means there is none, or
// that the token names another.
Json Jobs::batch_state(std::string_view token, std::size_t since) const {
  std::lock_guard lock(mutex_);
  const Batch* b = batch_.get();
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
  // With 5 rows, a `since` of 3 returns rows 3 and 4, and a `since` of 9 is answered as 5 with no
  // results.
  answer["since"] = std::min(since, b->rows.size());
  Json results = Json::array();
  for (std::size_t i = since; i < b->rows.size(); ++i) results.push_back(b->rows[i]);
  answer["results"] = std::move(results);
  answer["error"] = b->error.empty() ? Json() : Json(b->error);
  answer["warnings"] = b->warnings;
  return answer;
}

// No job, or a null one, gives nullopt; anything else that is not a valid token throws. The type
// is tested first because get_ref needs a string.
std::optional<std::string> job_token_param(const Json& body) {
  const Json& job = member_or_null(body, "job");
  if (job.is_null()) return std::nullopt;
  if (!job.is_string() || !is_job_token(job.get_ref<const std::string&>()))
    throw ValueError("The job must be 1 to 64 characters from A-Z, a-z, 0-9, '_' and '-'.", code::kBadJob, "job");
  return job.get<std::string>();
}

Json running_jobs_json(const Jobs& jobs) {
  Json rows = Json::array();
  for (const Jobs::Summary& job : jobs.list()) {
    const std::string& path = job.request.path;
    const size_t slash = path.find_last_of('/');
    Json row = Json::object();
    row["job"] = job.token.empty() ? Json() : Json(job.token);
    // A path ending in a slash is shown whole, as its last part would be empty.
    row["file"] = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    row["path"] = path;
    row["targets"] = job.request.targets;
    row["loudness"] = job.request.with_loudness;
    row["qc"] = job.request.with_qc;
    row["stage"] = step_name(job.stage);
    row["fraction"] = job.fraction;
    row["started"] = job.started;
    Json running = Json::array();
    for (Step step : job.running) running.push_back(step_name(step));
    row["running"] = std::move(running);
    row["audio_layout"] = job.request.audio_layout.empty() ? Json() : Json(job.request.audio_layout);
    rows.push_back(std::move(row));
  }
  Json answer = Json::object();
  answer["jobs"] = std::move(rows);
  // finish counts a job before its Registration takes it off the list, so a job that is just
  // ending can appear in both.
  answer["finished"] = jobs.finished_count();
  return answer;
}

}  // namespace corvane
