// Spec documents: reading and the usable-document test.
//
// A spec is a JSON object naming a delivery target and listing its checks;
// records keep their key order and every number its integer/float kind. A
// usable document is an object whose `checks`, when present, is a list,
// whose `name`, when present, is text, and whose `audio_layout`, when
// present, names programme groups as audio_layout.h reads them ("5.1+2.0"),
// and whose `qc_options`, when present, is an object whose `hdr` is true or
// false and whose `display_white_nits` is a number above 0 and at most
// kMaxDisplayWhiteNits (each optional): what the target asks of the QC
// pass's analyses (qc_asks.h). Anything else is refused whole.
//
// Spec files are written by people and are a few kilobytes at most, so the
// reader also refuses what no spec needs and what would endanger the program:
// files over kMaxSpecBytes, nesting deeper than kMaxSpecDepth (the JSON
// library copies and writes values recursively, so a deep enough document
// would overflow the stack later on), and integers that no 64-bit integer
// holds (the library would read them as a different, nearby number).
//
// Failure: SpecReadError with a message saying why the document was refused;
// the message never repeats the path, which the caller shows beside it.
// Thread-safety: pure functions; read_spec_file only reads the file.
#pragma once

#include "core/errors.h"

#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvane {

struct SpecReadError : KindError<ErrorKind::SpecRead> {
  using KindError::KindError;
};

inline constexpr std::size_t kMaxSpecBytes = 16 * 1024 * 1024;
inline constexpr int kMaxSpecDepth = 64;
inline constexpr double kMaxDisplayWhiteNits = 10000;

bool is_usable_spec(const Json& doc);

// Reads a document from raw bytes: UTF-8, one JSON value, a usable spec.
Json parse_spec_text(std::string_view bytes);

// Reads the whole file and parses it as above.
Json read_spec_file(const std::filesystem::path& path);

}  // namespace corvane
