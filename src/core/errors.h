// The error kinds every front end maps to a user-facing answer.
//
// Each carries the message shown to the user unchanged. ValueError is an
// invalid request (HTTP 400), NotFoundError a missing media or spec file
// (404). Media failures have kinds of their own (ProbeError, LoudnessError,
// in the media modules). Anything else is a general failure.
#pragma once

#include <stdexcept>

namespace corvane {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
