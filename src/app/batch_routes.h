// The batch routes of the HTTP API: POST "/api/batch" starts a batch of
// files that the server then owns, GET "/api/batch" reads how far it got.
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
// another batch runs.
//
// GET query: "job" (the current batch when absent) and "since", the number
// of result rows the page already holds. 404 when no batch has that job.
//
// Thread-safety: as the Batches they are given.
#pragma once

#include "app/batches.h"
#include "app/request.h"
#include "core/json.h"

#include <filesystem>

namespace corvane {

struct JsonAnswer {
  int status = 200;
  Json body;
};

JsonAnswer start_batch(Batches& batches, const Json& body, const std::filesystem::path& specs_dir,
                       const std::filesystem::path& history_db);

JsonAnswer batch_state(const Batches& batches, const Query& query);

}  // namespace corvane
