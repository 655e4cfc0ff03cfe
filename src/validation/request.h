// A validation request as the front ends take it from a JSON body, and what
// a run keeps of it: request_from_json, the one reader of such a body (the
// HTTP route's, a batch's), request_record, the request kept with a run so
// that it can be asked again, and target_names, the targets as the list of
// running work names them.
//
// Failure: request_from_json checks only the shape of the body, and throws
// ValueError with the code and field at fault (no_path, bad_path,
// no_target, bad_layout of core/errors.h), in that order of precedence. Whether the file, the targets and the layout exist is the
// validation's question (validate). request_record and target_names never
// fail: a target the validation will refuse is named as it was asked for.
//
// Thread-safety: pure functions over their inputs (target_names reads the
// library, which guards its own state; request_from_json looks the path up
// on the file system).
#pragma once

#include "core/json.h"
#include "validation/layout_param.h"
#include "validation/validation.h"

#include <string>
#include <vector>

namespace corvane {

// Whether the body names its media file in "path" (a single validation) or
// the caller finds the files itself (a batch, from its folder or paths).
enum class MediaPath { Read, Elsewhere };

// The request of a body {path, specs, compose, library, loudness, qc,
// audio_layout}: the layout as audio_layout_param reads it, the targets'
// lists as given (at least one of them must
// hold something: "Pick a target to validate against."), the loudness
// measured unless "loudness" is false, QC run only when "qc" is true. With
// MediaPath::Read the path is taken without white space at either end, "~"
// standing for the home folder, and a stored run's escaped path
// (file_path_raw) as the bytes it stands for when those name a file and the
// text does not; no path is "No file path given.".
ValidationRequest request_from_json(const Json& body, MediaPath media = MediaPath::Read);

// {specs, compose, library, loudness, qc[, audio_layout]}: the lists as a
// validation reads them (anything but a list as []), the layout only when
// one was named, so that a run asked without one reads as before.
Json request_record(const ValidationRequest& request);

// The names of the request's targets, saved files, then composed targets,
// then library ids: a file as named, a composed target or library spec by
// its spec's name ("Composed target" for one that does not compose, the id
// for an id the library does not have).
std::vector<std::string> target_names(const ValidationRequest& request);

}  // namespace corvane
