/*
 * Turns a caught exception into the answer sent for it. The exception's type gives a kind, the
 * kind selects a table row, and the row supplies the status and the defaults for code, field and
 * message form. A code or field carried by the error itself takes precedence over the row's.
 */
#include "core/errors.h"

#include "core/json.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace corvane {
namespace {

struct Row {
  ErrorKind kind;
  ErrorKindInfo info;
};

// Rows are found by kind, not by position, except that General must stay last: error_kind_info
// falls back to the final row for a kind that has none.
constexpr Row kErrorKinds[] = {
    {ErrorKind::Value, {"ValueError", 400, code::kBadRequest, "", true}},
    {ErrorKind::NotFound, {"NotFoundError", 404, code::kNotFound, "", true}},
    {ErrorKind::Probe, {"ProbeError", 422, code::kProbeFailed, "path", true}},
    {ErrorKind::Loudness, {"LoudnessError", 422, code::kLoudnessFailed, "path", true}},
    {ErrorKind::Cancelled, {"ProcessError", 409, code::kCancelled, "", true}},
    {ErrorKind::Process, {"ProcessError", 500, code::kInternal, "", false}},
    {ErrorKind::History, {"HistoryError", 500, code::kHistoryError, "", false}},
    {ErrorKind::SpecRead, {"SpecReadError", 500, code::kInternal, "", false}},
    {ErrorKind::SpecEvaluation, {"SpecEvaluationError", 500, code::kInternal, "", false}},
    {ErrorKind::Fetch, {"FetchError", 500, code::kInternal, "", false}},
    {ErrorKind::OS, {"OSError", 500, code::kInternal, "", false}},
    {ErrorKind::Json, {"JSONError", 500, code::kInternal, "", false}},
    {ErrorKind::Memory, {"MemoryError", 500, code::kInternal, "", false}},
    {ErrorKind::General, {"Error", 500, code::kInternal, "", false}},
};

}  // namespace

const ErrorKindInfo& error_kind_info(ErrorKind kind) {
  for (const Row& row : kErrorKinds)
    if (row.kind == kind) return row.info;
  return kErrorKinds[std::size(kErrorKinds) - 1].info;
}

ErrorKind error_kind_of(const std::exception& error) {
  // An Error states its own kind, so subclasses declared elsewhere need no entry here; the casts
  // below sort foreign exceptions.
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->error_kind;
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
  // A NotFoundError carrying "file_not_found" keeps status 404 but replaces the row's "not_found";
  // with an empty code the row's stands.
  if (own && !own->code.empty()) answer.code = own->code;
  answer.field = own && !own->field.empty() ? own->field : std::string(info.field);
  // Tested before bare_message, which is also true for this kind and would otherwise show the
  // error's own text.
  if (kind == ErrorKind::Cancelled)
    answer.message = "Validation cancelled.";
  else if (info.bare_message)
    answer.message = error.what();
  else
    answer.message = std::string(info.name) + ": " + error.what();
  return answer;
}

std::string os_error_message(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace corvane
