/*
 * Turns a caught exception into the status, message, code and field of an answer. error_answer has
 * error_kind_of classify the exception by its dynamic type, then reads that kind's defaults from a
 * constant table through error_kind_info. An Error's own non-empty code and field take precedence
 * over those defaults.
 */
#include "core/errors.h"

#include "core/json.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace corvane {
namespace {

struct Row {
  ErrorKind kind;
  ErrorKindInfo info;
};

// General stays last, because error_kind_info falls back to the final row for a kind it does not
// find.
constexpr Row kErrorKinds[] = {
    {ErrorKind::Value, {"ValueError", 400, "bad_request", "", true}},
    {ErrorKind::NotFound, {"NotFoundError", 404, "not_found", "", true}},
    {ErrorKind::Probe, {"ProbeError", 422, "probe_failed", "path", true}},
    {ErrorKind::Loudness, {"LoudnessError", 422, "loudness_failed", "path", true}},
    {ErrorKind::Cancelled, {"ProcessError", 409, "cancelled", "", true}},
    {ErrorKind::Process, {"ProcessError", 500, "internal", "", false}},
    {ErrorKind::History, {"HistoryError", 500, "history_error", "", false}},
    {ErrorKind::SpecRead, {"SpecReadError", 500, "internal", "", false}},
    {ErrorKind::SpecEvaluation, {"SpecEvaluationError", 500, "internal", "", false}},
    {ErrorKind::Fetch, {"FetchError", 500, "internal", "", false}},
    {ErrorKind::OS, {"OSError", 500, "internal", "", false}},
    {ErrorKind::Json, {"JSONError", 500, "internal", "", false}},
    {ErrorKind::Memory, {"MemoryError", 500, "internal", "", false}},
    {ErrorKind::General, {"Error", 500, "internal", "", false}},
};

}  // namespace

const ErrorKindInfo& error_kind_info(ErrorKind kind) {
  for (const Row& row : kErrorKinds)
    if (row.kind == kind) return row.info;
  return kErrorKinds[std::size(kErrorKinds) - 1].info;
}

ErrorKind error_kind_of(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->error_kind;
  // std::ios_base::failure derives from system_error as well, so a stream exception also counts as
  // OS.
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) || dynamic_cast<const std::system_error*>(&error))
    return ErrorKind::OS;
  if (dynamic_cast<const Json::exception*>(&error)) return ErrorKind::Json;
  if (dynamic_cast<const std::bad_alloc*>(&error)) return ErrorKind::Memory;
  return ErrorKind::General;
}

ErrorAnswer error_answer(const std::exception& error) {
  const ErrorKind kind = error_kind_of(error);
  const ErrorKindInfo& info = error_kind_info(kind);
  const auto* own = dynamic_cast<const Error*>(&error);
  ErrorAnswer answer{info.status, {}, std::string(info.code), {}};
  // A NotFoundError built without a code answers "not_found"; one built with "file_not_found"
  // answers that instead.
  if (own && !own->code.empty()) answer.code = own->code;
  answer.field = own && !own->field.empty() ? own->field : std::string(info.field);
  // Tested before bare_message, so a cancelled error's own text never reaches the answer.
  // Otherwise a Fetch error saying "timed out" gives "FetchError: timed out", while a ValueError
  // gives its text alone.
  if (kind == ErrorKind::Cancelled)
    answer.message = "Validation cancelled.";
  else if (info.bare_message)
    answer.message = error.what();
  else
    answer.message = std::string(info.name) + ": " + error.what();
  return answer;
}

}  // namespace corvane
