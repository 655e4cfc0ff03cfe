// The command-line validator's text output, open to validate.cpp and to its
// tests; nothing else includes this header.
#pragma once

#include "app/validate.h"
#include "core/json.h"

#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

// `text` between the status's colour code and the reset code when colour is
// on ("INFO" has no colour but still gets the reset).
std::string paint(std::string_view status, std::string_view text, Colour colour);

enum class Explanations { Hide, Show };

// One report block of the text output. Under each result that is not a
// PASS: "Expected: ..." when its value is missing, and for a FAIL or WARN
// "Fix: ..." and, with Explanations::Show, "Why: ...". A check that was not
// checked (skipped for want of its value) is tagged "[NOT CHECKED]", and the
// OVERALL line adds ", N not checked" to its pass, fail and warn counts when
// there are any, so that a skipped row never reads as a pass.
void print_report(std::ostream& out, const Json& report, Colour colour, Explanations explanations = Explanations::Hide);

// Colour only on a terminal, without --no-color and without a non-empty
// NO_COLOR in the environment.
Colour choose_colour(bool stdout_is_terminal, bool no_color_flag, const char* no_color_env);

}  // namespace corvane
