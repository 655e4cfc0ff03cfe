// The scan of a finished QC pass's log, open to the QC module and to its
// tests; nothing else includes this header.
#pragma once

#include "core/json.h"

#include <string_view>

namespace corvane {

// The metrics read from a finished pass's log (steps after the run).
Json parse_qc_log(std::string_view log, bool has_audio);

Json _parse_events(std::string_view log, bool has_audio);

}  // namespace corvane
