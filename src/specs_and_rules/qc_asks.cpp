/*
 * Builds the options of one QC pass from the selected specs. Each spec's check fields are matched
 * by prefix against a small table, and a match switches on the analysis that fills that part of
 * the record. Switches add up over the specs and are not turned off again here.
 */
#include "specs_and_rules/qc_asks.h"

#include "specs_and_rules/spec.h"

#include <string>
#include <string_view>

namespace corvane {
namespace {

struct Analysis {
  std::string_view prefix;
  bool QcOptions::*on;
};

// The audio entry has no closing dot, so it matches both `qc.audio_checks` and
// `qc.audio_check_counts`.
constexpr Analysis kAnalyses[] = {
    {"qc.levels.", &QcOptions::levels},
    {"qc.pse.", &QcOptions::pse},
    {"qc.interlace.", &QcOptions::interlace},
    {"qc.active_picture.", &QcOptions::active_picture},
    {"qc.audio_check", &QcOptions::audio_checks},
};

void ask_for_checks(const Json& spec, QcOptions& options) {
  const Json& checks = member_or_null(spec, "checks");
  if (!checks.is_array()) return;
  for (const Json& check : checks) {
    const Json& field = member_or_null(check, "field");
    if (!field.is_string()) continue;
    const std::string& path = field.get_ref<const std::string&>();
    for (const Analysis& a : kAnalyses)
      if (path.starts_with(a.prefix)) options.*a.on = true;
  }
}

}  // namespace

QcOptions qc_options_for(const std::vector<Json>& specs) {
  QcOptions options;
  bool white_given = false;
  for (const Json& spec : specs) {
    ask_for_checks(spec, options);
    const Json& asked = member_or_null(spec, "qc_options");
    if (const Json& hdr = member_or_null(asked, "hdr"); hdr.is_boolean() && hdr.get<bool>()) options.hdr = true;
    const Json& white = member_or_null(asked, "display_white_nits");
    // Zero, negative or too large a value leaves white_given false, so a later spec can still
    // supply one.
    if (!white_given && white.is_number()) {
      const double nits = white.get<double>();
      if (nits > 0 && nits <= kMaxDisplayWhiteNits) {
        options.display_white_nits = nits;
        white_given = true;
      }
    }
  }
  return options;
}

}  // namespace corvane
