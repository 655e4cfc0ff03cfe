#include "app/jobs.h"

#include "core/numbers.h"
#include "core/time.h"

#include <algorithm>

namespace corvane {

Jobs::Registration::~Registration() {
  // Ends the grace timer first: it takes the mutex to wake.
  job_->grace_timer = std::jthread();
  std::lock_guard lock(jobs_.mutex_);
  std::erase(jobs_.running_, job_.get());
  if (!job_->token.empty()) jobs_.by_token_.erase(job_->token);
  jobs_.tokens_->release(job_->token);
  if (jobs_.running_.empty()) jobs_.idle_.notify_all();
}

std::unique_ptr<Jobs::Registration> Jobs::start(std::string token, Request request) {
  const bool loudness = request.with_loudness, qc = request.with_qc;
  std::unique_ptr<Job> job(
      new Job{std::move(token), std::move(request), utc_timestamp_now(), {}, ValidationProgress(loudness, qc), false, std::nullopt, {}});
  if (!tokens_->claim(job->token)) return nullptr;
  std::lock_guard lock(mutex_);
  if (!job->token.empty()) {
    by_token_.emplace(job->token, job.get());
    answers_.erase(job->token);
  }
  running_.push_back(job.get());
  return std::make_unique<Registration>(*this, std::move(job));
}

bool Jobs::begin_recording(Job& job) {
  std::lock_guard lock(mutex_);
  if (job.stop.stop_requested()) return false;
  job.recording = true;
  return true;
}

void Jobs::client_left(Job& job) {
  std::lock_guard lock(mutex_);
  if (job.recording) return;
  if (job.token.empty() || grace_.count() <= 0) {
    job.stop.request_stop();
    return;
  }
  job.unwatched_since = Clock::now();
  if (!job.grace_timer.joinable())
    job.grace_timer = std::jthread([this, &job](std::stop_token ended) { watch_grace(ended, job); });
}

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
    grace_wake_.wait_until(lock, ended, deadline, [] { return false; });
  }
}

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
  if (job.token.empty()) return;
  const auto now = Clock::now();
  drop_old_answers(now);
  answers_.insert_or_assign(job.token, Kept{std::move(answer), now});
}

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
  if (it == answers_.end() || Clock::now() - it->second.at > kKeepFinished) return std::nullopt;
  return it->second.answer;
}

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

bool Jobs::cancel(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  if (it == by_token_.end() || it->second->recording) return false;
  it->second->stop.request_stop();
  return true;
}

void Jobs::stop_all() {
  std::lock_guard lock(mutex_);
  for (Job* job : running_) job->stop.request_stop();
}

bool Jobs::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_.empty(); });
}

Json running_jobs_json(const Jobs& jobs) {
  Json rows = Json::array();
  for (const Jobs::Summary& job : jobs.list()) {
    const std::string& path = job.request.path;
    const size_t slash = path.find_last_of('/');
    Json row = Json::object();
    row["job"] = job.token.empty() ? Json() : Json(job.token);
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
  answer["finished"] = jobs.finished_count();
  return answer;
}

}  // namespace corvane
