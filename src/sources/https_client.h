// The HTTPS client module (corvane-https.so), the only code that speaks to
// libcurl. It is opened on the first fetch or URL check, so that the many
// commands that never go online do not load libcurl's stack at start-up
// (see core/module.h). It links nothing of the program; https_fetch.cpp
// turns its answers into the program's errors.
#pragma once

#include "sources/https_fetch.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // The body of a 2xx answer. On failure returns nullopt and sets `kind` and
  // `detail` as FetchError would read. Safe to call from any thread.
  virtual std::optional<std::string> get(const std::string& url, const FetchOptions& options, std::string& kind,
                                         std::string& detail) = 0;
  // The parts of a URL as libcurl's parser reads it (any scheme), nullopt
  // when it does not parse.
  virtual std::optional<UrlParts> parse_url(std::string_view url) = 0;
};

inline constexpr const char* kHttpsClientModule = "corvane-https.so";
// extern "C" HttpsClient* corvane_https_client(): one client for the process.
inline constexpr const char* kHttpsClientEntry = "corvane_https_client";

}  // namespace corvane
