// The history store's helpers, open to the module's own files and to their
// tests; nothing else includes this header.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The project key with "_" as spaces, title-cased ("show_ep101" gives
// "Show Ep101").
std::string pretty_project_name(std::string_view file_name);

struct Totals {
  std::int64_t n_pass = 0;
  std::int64_t n_fail = 0;
  std::int64_t n_warn = 0;
};
Totals verdict_totals(const Json& reports);

// A run's reports as a map from check key to the flattened entry (spec,
// label, field, status, required, actual, fix). The check key, by which the
// comparison pairs the checks of two runs, is (spec key, field text): the
// spec key is the report's `id` when truthy, else its `spec_name` when
// truthy, else "spec"; a field or id that is not text counts in its decimal
// or JSON form. The map's order, by code point of the spec key and then of
// the field, is the order of changes.
using CheckKey = std::pair<std::string, std::string>;
std::map<CheckKey, Json> flatten_checks(const Json& reports);

// The kind of change between two statuses (null for a missing status).
std::string classify(const Json& before, const Json& after);

}  // namespace corvane
