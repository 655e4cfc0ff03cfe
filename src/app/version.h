// The program's version, the outside addresses it consults, and the update
// check.
//
// Everything the program fetches lives on one web host of the project: the
// update feed ".../corvane/latest.json" and the hosted spec feed
// ".../corvane/specs.json". That host is also the only one whose pages the
// desktop shell may open. The addresses are settings, fixed at the first
// use from the environment:
//
//   CORVANE_SPEC_FEED_URL    replaces the hosted spec feed's address
//   CORVANE_UPDATE_FEED_URL  replaces the update feed's address
//   CORVANE_CA_FILE          a PEM file of extra certificate authorities
//                            trusted for both feeds (a local test server)
//
// A feed address must be https; any other address is refused when fetched.
//
// Thread-safety: the settings are read once and then read-only;
// check_for_update keeps no state, so concurrent calls are independent.
#pragma once

#include "core/json.h"
#include "corvane_version.h"
#include "sources/https_fetch.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Set in CMakeLists.txt (project VERSION).
inline constexpr const char* kAppVersion = kVersion;

// The project's web host, as built.
inline constexpr const char* kDefaultWebHost = "corvane.app";

const std::string& update_feed_address();
const std::string& spec_feed_address();
// Lower case.
const std::string& allowed_link_host();
// The CORVANE_CA_FILE setting, empty when unset.
const std::string& extra_ca_file();

// The fetch policy of both feeds: 6-second time-outs, the extra CA file and
// the User-Agent "Corvane/{kAppVersion}".
FetchOptions feed_fetch_options();

// Leading "v"s dropped, split at ".", each piece read as its leading run of
// ASCII digits (0 when it has none); never empty. Pieces too large for 64
// bits saturate.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether `candidate` is strictly higher than `current`, the shorter list
// padded with zeros.
bool is_newer(std::string_view candidate, std::string_view current);

// Fetches the update feed and compares its version with kAppVersion. Never
// throws: a failure gives {current, update_available: false, error:
// "{kind}: {detail}"}; a success gives {current, update_available, latest,
// notes, url}.
Json check_for_update();
Json check_for_update(const std::string& url, const FetchOptions& options);

}  // namespace corvane
