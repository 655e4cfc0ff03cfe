/*
 * Turns the "audio_layout" member of a request body into a layout name or a message, testing its
 * kind, length and characters but not whether such a layout exists; request_from_json later throws
 * the message.
 */
#include "validation/layout_param.h"

#include <algorithm>
#include <cstddef>

namespace corvane {

AudioLayoutParam audio_layout_param(const Json& body) {
  constexpr std::size_t kMaxLayout = 64;
  const Json& value = member_or_null(body, "audio_layout");
  if (value.is_null()) return {};
  if (!value.is_string()) return {{}, "'audio_layout' must hold text, not " + json_kind_name(value) + "."};
  const std::string& layout = value.get_ref<const std::string&>();
  if (layout.empty() || layout == "auto") return {};
  // Spelled-out ranges keep the test free of the locale. "5.1+2.0" passes; "5.1 + 2.0" fails at
  // its first space.
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' || c == '(' || c == ')';
  };
  if (layout.size() > kMaxLayout || !std::all_of(layout.begin(), layout.end(), allowed))
    return {{},
            "'audio_layout' must name a layout such as 5.1+2.0: at most 64 characters of 0-9, a-z, '.', '+', '(' "
            "and ')'."};
  return {layout, {}};
}

}  // namespace corvane
