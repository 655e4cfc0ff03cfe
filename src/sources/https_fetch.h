// One HTTPS GET of a small document from the project's web host.
//
// Both feeds (hosted specs, updates) go through here so that they share one
// policy: https only (redirects included, at most a few), the server
// certificate and host name always verified, a time-out on connecting and
// on every stretch of silence while reading, an overall bound on the whole
// exchange, a cap on the body size, and the caller's User-Agent.
//
// Trust: the system's certificate authorities. `FetchOptions::ca_file`
// (normally from the CORVANE_CA_FILE setting) adds the authorities of one
// PEM file to them, for a local TLS test server; it never turns
// verification off.
//
// The client is a module opened on first use (sources/https_client.h); a
// program installed without it fails each fetch with a "setup" error.
//
// Failure: FetchError, whose what() reads "{kind}: {detail}".
// Thread-safety: safe to call from any thread; each call uses its own
// connection and keeps no state.
#pragma once

#include "core/errors.h"

#include "core/json.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct FetchOptions {
  // Bounds connecting (TLS handshake included) and each silent stretch while
  // reading. The whole exchange is bounded by five times this.
  std::chrono::milliseconds timeout{6000};
  std::string ca_file = {};  // extra trusted authorities (PEM); empty for none
  std::string user_agent = {};  // the User-Agent header; empty sends none
  long max_redirects = 5;
  std::size_t max_body_bytes = 8u << 20;
};

struct FetchError : KindError<ErrorKind::Fetch> {
  FetchError(std::string kind, std::string detail);
  std::string kind;
  std::string detail;
};

// The body of a 2xx answer. Kinds: "network", "timeout", "tls", "http",
// "redirect", "size", "setup".
std::string https_get(const std::string& url, const FetchOptions& options = {});

// The body decoded strictly as UTF-8 ("encoding") and parsed as one JSON
// document ("json").
Json https_get_json(const std::string& url, const FetchOptions& options = {});

struct UrlParts {
  std::string scheme;  // as written
  std::string host;    // without user information and port
};

// The parts of a URL of any scheme as the HTTPS client's own parser reads it,
// so that a check of an address agrees with what a fetch would reach; nullopt
// when it does not parse. Throws FetchError ("setup") when the client cannot
// be loaded.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace corvane
