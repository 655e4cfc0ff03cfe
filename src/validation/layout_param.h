// The audio layout a validation request names, read from its JSON body.
// Apart from the rest of the request because it faces the network bare: a
// fuzz target drives it with the other request parsers.
//
// Failure: none; a value that cannot be used gives its message instead.
// Thread-safety: a pure function.
#pragma once

#include "core/json.h"

#include <string>

namespace corvane {

// The audio layout a request body names in "audio_layout": the named
// layout of its discrete tracks ("5.1+2.0"), or empty when the layout is to
// be recognised from the tracks (absent, null, "" or "auto"). A value that is
// not text, is longer than 64 characters or holds a character other than
// 0-9, a-z, ".", "+", "(" and ")" gives `error` instead, a message for the
// user. Whether the name is a layout the meter knows is the validation's
// question.
struct AudioLayoutParam {
  std::string layout;
  std::string error;  // empty when the value is usable
};
AudioLayoutParam audio_layout_param(const Json& body);

}  // namespace corvane
