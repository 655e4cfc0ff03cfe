// Composable presets: a resolution format joined with a delivery platform.
//
// Eleven resolution formats times seven platforms cover the common pairings
// without a spec file for each. A resolution row demands an exact size
// ("pixel"), only a width-to-height ratio ("aspect"), or the size the request
// names ("custom"). `compose_spec` joins one of each into an ordinary spec of
// `name`, `description` and `checks`, optionally replacing the platform's
// loudness rule by a target chosen for one run, and optionally for an HDR
// delivery: then the platform's colour tags give way to the HDR10 (PQ) or
// HLG colour checks, an 8-bit picture check to a 10-bit one, and the spec
// carries `qc_options` {"hdr": true} after its checks, so that the QC pass
// judges its levels as HDR.
//
// Preset checks write lower-case severities and leave `severity` out where
// the engine's default "fail" is meant.
//
// Failure: ValueError with the message the user sees.
// Thread-safety: the tables are built once and read-only; compose_spec
// returns fresh copies, so callers may change what they get.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ResolutionPreset {
  std::string id;
  std::string label;
  std::string kind;  // "pixel", "aspect" or "custom"
  Json checks;       // list of checks; empty for "custom"
};

struct PlatformPreset {
  std::string id;
  std::string label;
  std::string note;
  Json checks;
  // {target, tol, severity} or {range: [lo, hi], severity}, or null.
  Json loudness;
  Json true_peak_max;  // number or null
};

const std::vector<ResolutionPreset>& resolution_presets();
const std::vector<PlatformPreset>& platform_presets();

// Width and height are read only by the "custom" resolution: integers as
// they are, floats truncated toward zero, text holding a signed decimal
// integer. A non-null `loudness_target` (a number, or text holding a decimal
// number) replaces the platform's loudness check by a ±1 LUFS tolerance check.
// `hdr` is "pq" (true as well) or "hlg"; null or false is SDR.
Json compose_spec(const Json& resolution_id, const Json& platform_id, const Json& width = nullptr,
                  const Json& height = nullptr, const Json& loudness_target = nullptr, const Json& hdr = nullptr);

// The same from a target as requests and stored runs name it:
// {resolution, platform[, width, height, loudness_target, hdr]}.
Json compose_spec(const Json& target);

// "resolution=ID,platform=ID[,width=W,height=H,loudness_target=L,hdr=pq|hlg]",
// as a command line names a composed target, as such a target (`hdr` only
// when named); nullopt (and a message in `error`) for text of another shape.
std::optional<Json> parse_compose(std::string_view text, std::string& error);

// [{id, label, kind}] and [{id, label, note}] in table order.
Json resolutions_public();
Json platforms_public();
// The values of the HDR option: [{id, label}], "pq" then "hlg".
Json hdr_modes_public();

}  // namespace corvane
