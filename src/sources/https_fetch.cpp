/*
 * Turns the client module's answers into plain values or FetchError. https_get checks the address,
 * obtains the client, which is loaded on first use, and throws when no body comes back.
 * https_get_json builds on it with a UTF-8 test followed by parsing, and parse_url goes through
 * the same client.
 */
#include "sources/https_fetch.h"

#include "core/module.h"
#include "core/text.h"
#include "sources/https_client.h"

namespace corvane {
namespace {

// The module is looked for once; a program without it still runs everything
// that stays offline.
HttpsClient& client() {
  // Static, so that later calls can still report why the single load attempt failed.
  static std::string error;
  static HttpsClient* const instance = [] {
    void* entry = module_entry(kHttpsClientModule, kHttpsClientEntry, error);
    return entry ? reinterpret_cast<HttpsClient* (*)()>(entry)() : nullptr;
  }();
  if (!instance) throw FetchError("setup", "the HTTPS client cannot be loaded: " + error);
  return *instance;
}

}  // namespace

FetchError::FetchError(std::string kind_, std::string detail_)
    : KindError(kind_ + ": " + detail_), kind(std::move(kind_)), detail(std::move(detail_)) {}

std::string https_get(const std::string& url, const FetchOptions& options) {
  // The comparison is case-sensitive and comes before the module is loaded.
  if (url.rfind("https://", 0) != 0) throw FetchError("setup", "not an https address: " + url);
  std::string kind;
  std::string detail;
  std::optional<std::string> body = client().get(url, options, kind, detail);
  if (!body) throw FetchError(kind, detail);
  return std::move(*body);
}

Json https_get_json(const std::string& url, const FetchOptions& options) {
  const std::string body = https_get(url, options);
  if (!is_valid_utf8(body)) throw FetchError("encoding", "the answer from " + url + " is not UTF-8 text");
  try {
    return parse_json(body);
  } catch (const std::exception& e) {
    throw FetchError("json", std::string("the answer from ") + url + " is not JSON: " + e.what());
  }
}

std::optional<UrlParts> parse_url(std::string_view url) { return client().parse_url(url); }

}  // namespace corvane
