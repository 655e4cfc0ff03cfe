// The error vocabulary: every failure the program reports carries a kind,
// and one table says what each kind is called, which HTTP status answers it
// and which machine-readable code a client may act on.
//
// Each error carries the message shown to the user unchanged. ValueError is
// an invalid request (HTTP 400), NotFoundError a missing media or spec file
// (404). Media failures, the history, specs and the network have kinds of
// their own, declared beside their modules as subclasses of Error. A
// failure that is not an Error (a file-system or system error, a JSON
// library error, an allocation failure, anything else) is mapped onto a
// kind by error_kind_of, the one place such a mapping is made.
//
// An error may name a `code` finer than its kind's ("file_not_found" rather
// than "not_found") and the request `field` at fault ("path"), so that a
// client places it without reading its words.
//
// Thread-safety: all functions are pure; the table is constant.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

enum class ErrorKind {
  Value,
  NotFound,
  Probe,
  Loudness,
  Cancelled,
  Process,
  History,
  SpecRead,
  SpecEvaluation,
  Fetch,
  OS,
  Json,
  Memory,
  General,
};

struct Error : std::runtime_error {
  Error(ErrorKind kind, const std::string& message, std::string code = {}, std::string field = {})
      : std::runtime_error(message), error_kind(kind), code(std::move(code)), field(std::move(field)) {}
  ErrorKind error_kind;
  std::string code;   // empty: the kind's own code
  std::string field;  // empty: no single request field is at fault
};

// An Error of one fixed kind, the base of the named error types.
template <ErrorKind K>
struct KindError : Error {
  explicit KindError(const std::string& message, std::string code = {}, std::string field = {})
      : Error(K, message, std::move(code), std::move(field)) {}
};

struct ValueError : KindError<ErrorKind::Value> {
  using KindError::KindError;
};

struct NotFoundError : KindError<ErrorKind::NotFound> {
  using KindError::KindError;
};

struct ErrorKindInfo {
  std::string_view name;  // in "{name}: {message}" texts
  int status;             // the HTTP status that answers it
  std::string_view code;  // the machine-readable code when the error names none
  std::string_view field; // the request field at fault when the error names none
  // When true the answer is the bare message (the user's own mistake, or a
  // tool's verdict on the file); otherwise "{name}: {message}", which says
  // the program itself failed.
  bool bare_message;
};

const ErrorKindInfo& error_kind_info(ErrorKind kind);

ErrorKind error_kind_of(const std::exception& error);

// The answer to a failure: its status and the text of its "error" key
// ("Validation cancelled." for a cancelled one), its code and its field
// (empty when none).
struct ErrorAnswer {
  int status;
  std::string message;
  std::string code;
  std::string field;
};
ErrorAnswer error_answer(const std::exception& error);

}  // namespace corvane
