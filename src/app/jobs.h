// The validations in progress: each is registered for as long as it runs,
// under its job token when it has one, so that its progress can be read,
// a cancel can stop it, a client that hangs up stops it, and a shut-down
// stops them all and waits for them to unwind.
//
// A registered validation is stopped through its stop source; once it has
// won against any stop and goes on to record its run (begin_recording), a
// cancel answers false, so "cancelled" and "recorded" never both happen.
//
// Thread-safety: every member function may be called from any thread; one
// mutex guards the registry. A Registration unregisters in its destructor.
#pragma once

#include "app/progress.h"
#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Jobs {
 public:
  struct Job {
    std::string token;  // empty for a validation without a job token
    std::string path;   // the media file as the request named it
    std::stop_source stop;
    ValidationProgress progress;
    bool recording = false;  // guarded by Jobs::mutex_
  };

  // Keeps one validation registered for its lifetime.
  class Registration {
   public:
    Registration(Jobs& jobs, std::unique_ptr<Job> job) : jobs_(jobs), job_(std::move(job)) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Job& job() const { return *job_; }

   private:
    Jobs& jobs_;
    std::unique_ptr<Job> job_;
  };

  // Registers a validation; nullptr when its token is already running.
  std::unique_ptr<Registration> start(std::string token, bool with_loudness, bool with_qc, std::string path = {});

  // True when the validation may record its run (no stop came first); from
  // then on it can no longer be cancelled.
  bool begin_recording(Job& job);

  // The client of the validation hung up: nobody waits for its answer, so
  // it stops as a cancel stops it (unless it is already recording).
  void client_left(Job& job);

  // {job, stage, fraction, elapsed_s, eta_s} of the running validation with
  // that token; null when none runs with it.
  Json progress_of(std::string_view token) const;

  // The media paths of the validations in progress, in no particular order.
  std::vector<std::string> running_paths() const;

  // Tells the running validation with that token to stop; false when none
  // runs with it or it is already recording its run.
  bool cancel(std::string_view token);

  // Stops every validation in progress.
  void stop_all();

  // Waits until no validation is in progress; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;                // notified when running_ empties
  std::set<Job*> running_;                              // guarded by mutex_
  std::map<std::string, Job*, std::less<>> by_token_;   // guarded by mutex_
};

}  // namespace corvane
