// The server's long work, in one registry: the validations in progress and
// the batch. Each is registered for as long as it runs, under its job token
// when it has one, so that its progress can be read, a cancel naming the
// token stops it, and a shut-down stops it all and waits for it to unwind.
// A token names one piece of work at a time, a validation or the batch,
// never both: a start under a token that is running is refused.
//
// A validation runs on its client's thread. A page that reloads loses its
// connection but not its interest: a validation with a token outlives its
// client for `grace`, and every read of its progress in that time (the
// reloaded page reattaching) starts the grace again. Without a token nobody
// can come back for it, so it stops at once. The answer of a finished
// validation with a token is kept for a while (kKeepFinished, at most
// kMaxFinished answers) so that a page that reattached can fetch it.
// A registered validation is stopped through its stop source; once it has
// won against any stop and goes on to record its run (begin_recording), a
// cancel answers false, so "cancelled" and "recorded" never both happen.
//
// At most one batch runs at a time, on a thread of the registry's own
// rather than a request's, so the page that started it may reload, leave
// and come back, and ask how far it got. The last batch, finished or not,
// stays readable until the next one starts. What a page reads of it is kept
// small: one row per finished file (its path, verdict, counts, first
// failing check, run id or error), never the file's reports; the runs
// themselves are in the history.
//
// Thread-safety: every member function may be called from any thread; one
// mutex guards the registry, which the batch's own thread updates as files
// finish. A Registration unregisters in its destructor; the registry's
// destructor stops the batch and joins its thread.
#pragma once

#include "app/http_server.h"
#include "batch/batch.h"
#include "core/json.h"
#include "validation/progress.h"
#include "validation/validation.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

class Jobs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kKeepFinished{10};
  static constexpr std::size_t kMaxFinished = 32;

  // What a validation was asked to do, for the list of running work.
  struct Request {
    std::string path;                  // the media file as the request named it
    std::vector<std::string> targets;  // the names of the specs it checks against
    bool with_loudness = true;
    bool with_qc = false;
    std::string audio_layout;  // the named layout of its discrete tracks; empty: recognised
  };

  struct Job {
    std::string token;  // empty for a validation without a job token
    Request request;
    std::string started;  // UTC timestamp, as runs are stamped
    std::stop_source stop;
    ValidationProgress progress;
    // Guarded by Jobs::mutex_:
    bool recording = false;
    std::optional<Clock::time_point> unwatched_since;  // set once its client has gone
    std::jthread grace_timer;                          // joined (outside the mutex) before the Job goes
  };

  // One row of the list of running validations.
  struct Summary {
    std::string token;  // empty for a validation without a job token
    Request request;
    std::string started;
    Step stage;
    double fraction;
    std::vector<Step> running;  // the decodes still at work
  };

  // The answer a finished validation gave its client.
  struct Answer {
    int status;
    std::string body;
  };

  explicit Jobs(std::chrono::milliseconds grace = std::chrono::seconds(15)) : grace_(grace) {}
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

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

  // One validation of `request` as registered work under `token` (empty:
  // none): its progress readable, stopped by a cancel naming the token, by
  // a shut-down and by its client hanging up (`client_gone`, as
  // client_left says), its run recorded in `history_db` unless a stop came
  // first, and its answer kept for a page that reattaches. The answer is
  // the result with its run_id, or the failure's error answer; 409
  // "job_running" when the token is running already, as a validation or as
  // the batch.
  HttpResponse run_validation(const std::string& token, const ValidationRequest& request,
                              const std::filesystem::path& specs_dir, const std::filesystem::path& history_db,
                              std::stop_token client_gone);

  // Registers a validation; nullptr when its token is already running, as
  // a validation or as the batch. A kept answer under the same token is
  // dropped: it belongs to an earlier run.
  std::unique_ptr<Registration> start(std::string token, Request request);

  // True when the validation may record its run (no stop came first); from
  // then on it can no longer be cancelled.
  bool begin_recording(Job& job);

  // The client of the validation hung up. Without a token it stops as a
  // cancel stops it (unless it is already recording); with one it stops
  // when its progress goes unread for the grace time.
  void client_left(Job& job);

  // Keeps the answer of a validation with a token; the count of finished
  // validations goes up for every one.
  void finish(const Job& job, Answer answer);

  // {job, stage, fraction, elapsed_s, eta_s, running} of the running
  // validation with that token; null when none runs with it. Reading it
  // counts as watching the validation.
  Json progress_of(std::string_view token);

  // The kept answer of the finished validation with that token.
  std::optional<Answer> answer_of(std::string_view token) const;

  // Whether a validation with that token is running.
  bool is_running(std::string_view token) const;

  // The running validations, oldest first.
  std::vector<Summary> list() const;

  // How many validations have finished since the registry was made, in any
  // way: a page that sees it change knows the history may have grown.
  std::uint64_t finished_count() const;

  // The media paths of the validations in progress, in no particular order.
  std::vector<std::string> running_paths() const;

  enum class BatchStart { Started, BatchRunning, JobRunning };

  // Starts `request` under `token` on the registry's batch thread; nothing
  // starts while another batch runs (BatchRunning) or while a validation
  // runs under the same token (JobRunning). `folder` is what the page asked
  // to check (the folder's path, or null for a list of files), echoed back.
  BatchStart start_batch(std::string token, BatchRequest request, Json folder);

  // {job, state, folder, total, done, running, elapsed_s, eta_s, summary,
  // since, results, error, warnings} of the batch with that token, or of
  // the last one when the token is empty; `results` holds the rows from
  // index `since` on, in the order the files finished. state is "running",
  // "done", "cancelled" or "failed" (`error` says why). Null when no batch
  // has that token.
  Json batch_state(std::string_view token, std::size_t since) const;

  // Stops the work running with that token: a validation that is not yet
  // recording its run, or the batch, whose files in work end at once and
  // whose files waiting are not started. False when nothing that can stop
  // runs with it.
  bool cancel(std::string_view token);

  // Stops every validation in progress and the batch.
  void stop_all();

  // Waits until no validation and no batch is in progress; false when
  // `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // Waits until no batch runs; false when `limit` passed first.
  bool wait_batch_end(std::chrono::milliseconds limit) const;

  // Waits until the validation with that token records its run, from when
  // a cancel no longer reaches it; false when it ended first, none runs
  // with that token, or `limit` passed first.
  bool wait_recording(std::string_view token, std::chrono::milliseconds limit) const;

 private:
  struct Kept {
    Answer answer;
    Clock::time_point at;
  };
  struct Batch;
  void drop_old_answers(Clock::time_point now);  // mutex_ held
  bool token_taken(std::string_view token) const;  // mutex_ held
  bool idle() const;                               // mutex_ held
  bool batch_running() const;                      // mutex_ held
  void watch_grace(std::stop_token ended, Job& job);
  void run_batch_thread(const std::shared_ptr<Batch>& batch, const BatchRequest& request, std::stop_token stop);

  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;            // notified when work ends or starts recording its run
  std::condition_variable_any grace_wake_;             // with mutex_; wakes grace timers at their job's end
  std::vector<Job*> running_;                          // guarded by mutex_, in the order of start
  std::map<std::string, Job*, std::less<>> by_token_;  // guarded by mutex_
  std::map<std::string, Kept, std::less<>> answers_;   // guarded by mutex_
  std::uint64_t finished_ = 0;                         // guarded by mutex_
  std::shared_ptr<Batch> batch_;                       // guarded by mutex_: the last batch started
  std::jthread batch_thread_;                          // batch_'s; joined before the next starts
};

// The job token a request body names in "job", nullopt when it names none
// (absent or null); ValueError "bad_job" for a value that is no token
// (is_job_token).
std::optional<std::string> job_token_param(const Json& body);

// {"jobs": [{job, file, path, targets, loudness, qc, stage, fraction,
// started, running, audio_layout}], "finished": N}: the running validations,
// oldest first (`job` null for one without a token, `file` the last part of
// its path, `audio_layout` null when the layout is recognised), and
// finished_count.
Json running_jobs_json(const Jobs& jobs);

}  // namespace corvane
