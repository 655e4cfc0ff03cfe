// The server's batch: at most one batch of files runs at a time, on a
// thread of its own that belongs to the server rather than to a request, so
// the page that started it may reload, leave and come back, and ask how far
// it got. The last batch, finished or not, stays readable until the next
// one starts.
//
// What a page reads is kept small: one row per finished file (its path,
// verdict, counts, first failing check, run id or error), never the file's
// reports; the runs themselves are in the history.
//
// Thread-safety: every member function may be called from any thread; one
// mutex guards the current batch's state, which the batch's own thread
// updates as files finish. The destructor stops the batch and joins its
// thread.
#pragma once

#include "app/job_tokens.h"
#include "batch/batch.h"
#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

class Batches {
 public:
  // `tokens` is shared with the server's validations (see Jobs), so that no
  // token names a batch and a validation at once.
  explicit Batches(std::shared_ptr<JobTokens> tokens = std::make_shared<JobTokens>()) : tokens_(std::move(tokens)) {}
  ~Batches();
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  enum class Start { Started, BatchRunning, JobRunning };

  // Starts `request` under `token` on its own thread; nothing starts while
  // another batch runs (BatchRunning) or while other work runs under the
  // same token (JobRunning). `folder` is what the page asked to check (the
  // folder's path, or null for a list of files), echoed back.
  Start start(std::string token, BatchRequest request, Json folder);

  // {job, state, folder, total, done, running, elapsed_s, eta_s, summary,
  // since, results, error, warnings} of the batch with that token, or of
  // the current one when the token is empty; `results` holds the rows from
  // index `since` on, in the order the files finished. state is "running",
  // "done", "cancelled" or "failed" (`error` says why). Null when no batch
  // has that token.
  Json state_of(std::string_view token, std::size_t since) const;

  // Stops the running batch with that token: the files in work end at once,
  // the files waiting are not started. False when no batch with that token
  // is running.
  bool cancel(std::string_view token);

  // Stops the running batch, whatever its token.
  void stop_all();

  // Waits until no batch runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct Batch;
  void run(const std::shared_ptr<Batch>& batch, const BatchRequest& request, std::stop_token stop);

  const std::shared_ptr<JobTokens> tokens_;  // the running batch's token is held here
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;  // notified when a batch ends
  std::shared_ptr<Batch> current_;        // guarded by mutex_
  std::jthread thread_;                   // the current batch's; joined before the next starts
};

}  // namespace corvane
