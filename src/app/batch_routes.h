// Starting a batch for POST "/api/batch": the request read and checked, and
// the batch handed to the server's registry of long work (Jobs), which then
// owns it; GET "/api/batch" reads Jobs::batch_state.
// Cancelling goes through POST "/api/cancel" with the batch's job, as for a
// validation.
//
// POST body: {"folder": PATH} or {"paths": [PATH...]} (files or folders),
// the targets as "/api/validate" takes them ("specs", "compose",
// "library"), "qc", "loudness", and an optional "job" token (one is made
// when absent). Everything a request can get wrong is checked before the
// batch starts: the answer is then 400 with the reason, its code and the
// field at fault (404 for a saved spec file that does not exist), and
// nothing runs. Otherwise the answer is {"job": TOKEN} at once, or 409 while
// another batch runs or while a validation runs under the same job token.
//
// GET query: "job" (the current batch when absent) and "since", the number
// of result rows the page already holds. 404 when no batch has that job.
//
// Thread-safety: as the Jobs they are given.
#pragma once

#include "app/jobs.h"
#include "core/json.h"

#include <filesystem>

namespace corvane {

// How the batch's start went, and its job token (the one asked for, or one
// made when the request names none).
struct BatchStarted {
  Jobs::BatchStart outcome;
  std::string job;
};

// Throws ValueError (or NotFoundError for a saved spec file) for a request
// that cannot run.
BatchStarted start_batch(Jobs& jobs, const Json& body, const std::filesystem::path& specs_dir,
                         const std::filesystem::path& history_db);

}  // namespace corvane
