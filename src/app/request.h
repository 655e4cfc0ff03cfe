// The parsers every HTTP request goes through before a route sees it: the
// query string, percent-decoding, number parameters, the JSON body and the
// mapping of a request path onto the UI directory.
//
// They face the network, so each is a pure function over untrusted bytes
// that never throws and never reads outside its input; a fuzz target drives
// them all (fuzz/request_fuzz.cpp).
//
// Thread-safety: all functions are pure.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "%XX" as the byte it names (a "%" without two hex digits stays as it is),
// "+" as a space when `plus_is_space`; the bytes are then read as UTF-8 with
// ill-formed sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space = true);

// The query's pairs split at "&" and each at its first "=", names and values
// percent-decoded with "+" as a space. A pair without "=" or with an empty
// value counts as absent; of a repeated name the first value counts.
using Query = std::map<std::string, std::string, std::less<>>;
Query parse_query(std::string_view query);

// The first value of `name`, or nullopt when absent.
std::optional<std::string> query_text(const Query& query, std::string_view name);

// The value of `name` as an integer (white space around, an optional sign,
// decimal digits); `fallback` when absent or not such a number.
std::int64_t int_param(const Query& query, std::string_view name, std::int64_t fallback = 0);

// The value of `name` as a float (decimal and exponent forms, the words for
// infinity and not-a-number); `fallback` when absent or not a number.
double float_param(const Query& query, std::string_view name, double fallback = 0.0);

// The request body as a JSON object: an empty body, a body that is not UTF-8
// JSON text, nests too deep, or holds anything but an object is the empty
// object. Linear in the body's size, however many keys it holds; of a
// repeated key the last value counts, in the place of the first.
Json read_json_body(std::string_view body);

// The Content-Length header's value when it is a whole, non-negative number
// that 64 bits hold (white space around allowed), else nullopt: a value that
// is not such a number means the request has no body.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Whether the value is a whole number of more digits than 64 bits hold: a
// body that large is refused (413), not taken for no body.
bool content_length_too_big(std::string_view value);

// The file of `ui_dir` that the raw request path names ("/" stands for
// "index.html"), found without percent-decoding and by lexical
// normalisation; nullopt when the path leaves `ui_dir` (compared by whole
// components). Whether the file exists is the caller's question.
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& ui_dir, std::string_view path);

// Whether `token` can name a validation or a batch that a client starts:
// 1 to 64 characters from A-Z, a-z, 0-9, "_" and "-", short and plain
// enough to travel in a query string unescaped.
bool is_job_token(std::string_view token);

// The Content-Type of a file name, chosen by its extension (case counts);
// "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view file_name);

}  // namespace corvane
