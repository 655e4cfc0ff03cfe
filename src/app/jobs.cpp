#include "app/jobs.h"

#include "core/numbers.h"

namespace corvane {

Jobs::Registration::~Registration() {
  std::lock_guard lock(jobs_.mutex_);
  jobs_.running_.erase(job_.get());
  if (!job_->token.empty()) jobs_.by_token_.erase(job_->token);
  if (jobs_.running_.empty()) jobs_.idle_.notify_all();
}

std::unique_ptr<Jobs::Registration> Jobs::start(std::string token, bool with_loudness, bool with_qc, std::string path) {
  std::unique_ptr<Job> job(new Job{std::move(token), std::move(path), {}, ValidationProgress(with_loudness, with_qc)});
  std::lock_guard lock(mutex_);
  if (!job->token.empty() && !by_token_.emplace(job->token, job.get()).second) return nullptr;
  running_.insert(job.get());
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
  if (!job.recording) job.stop.request_stop();
}

Json Jobs::progress_of(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  if (it == by_token_.end()) return nullptr;
  const auto s = it->second->progress.snapshot();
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

std::vector<std::string> Jobs::running_paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const Job* job : running_) paths.push_back(job->path);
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

}  // namespace corvane
