/*
 * Values and errors both leave through json_response, so they share one content type and one
 * serializer; a caught exception is first turned by error_answer into the status, message, code
 * and field that error_json takes.
 */
#include "app/answers.h"

#include "core/errors.h"

namespace corvane {

HttpResponse json_response(const Json& value, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = dump_json(value);
  return r;
}

HttpResponse error_json(int status, const std::string& message, std::string_view code, std::string_view field) {
  Json body = Json::object();
  body["error"] = message;
  body["code"] = code;
  if (!field.empty()) body["field"] = field;
  return json_response(body, status);
}

HttpResponse failure_response(const std::exception& error) {
  const ErrorAnswer a = error_answer(error);
  return error_json(a.status, a.message, a.code, a.field);
}

}  // namespace corvane
