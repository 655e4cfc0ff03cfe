// Spec documents: reading and the usable-document test.
//
// A spec is a JSON object naming a delivery target and listing its checks;
// records keep their key order and every number its integer/float kind. A
// usable document is an object whose `checks`, when present, is a list and
// whose `name`, when present, is text. Anything else is refused whole.
//
// Failure: SpecReadError with a message saying why the document was refused.
// Thread-safety: pure functions.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace corvane {

struct SpecReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_usable_spec(const Json& doc);

// Reads a document from raw bytes: UTF-8, one JSON value, a usable spec.
Json parse_spec_text(std::string_view bytes);

// Reads the whole file and parses it as above.
Json read_spec_file(const std::filesystem::path& path);

}  // namespace corvane
