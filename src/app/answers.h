// The JSON answers of the API: a value, and an error as the interface reads
// it, {"error": message, "code": code} with "field" when one input is at
// fault (the words are for the user, the code and field for the
// interface). Shared by the routes and by the registry of long work, whose
// kept answers a reattached page fetches exactly as they were sent.
//
// Failure: none (dump_json writes any value). Thread-safety: pure functions.
#pragma once

#include "app/http_server.h"
#include "core/json.h"

#include <exception>
#include <string>
#include <string_view>

namespace corvane {

HttpResponse json_response(const Json& value, int status = 200);

HttpResponse error_json(int status, const std::string& message, std::string_view code, std::string_view field = {});

// The answer to a failure, by its kind (error_answer).
HttpResponse failure_response(const std::exception& error);

}  // namespace corvane
