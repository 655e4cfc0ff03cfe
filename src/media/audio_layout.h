// Programme groups of a file's discrete audio tracks: which channels, in
// track order, make each programme the file carries, and with what weight
// each counts in its loudness.
//
// A named layout is groups joined by "+", each one of "1.0", "2.0", "5.1",
// "7.1" or FFmpeg's "mono", "stereo", "5.1(side)" ("5.1+2.0", "2.0+5.1",
// "2.0+2.0"). Its groups take consecutive channels in track order, so a
// stereo track can be a 2.0 group and six mono tracks a 5.1 group; the total
// must be the file's.
//
// Without a name the conventions of broadcast files are recognised. Runs of
// mono tracks are read from their titles ("L R C LFE Ls Rs", "Lt Rt") when
// they say, else by how they sound: six tracks from where the fourth is
// band-limited like an LFE are 5.1, the others pair up as stereo (a last odd
// one is mono); six mono tracks alone are always 5.1. Every other track is a
// programme of its own. The first group is the programme: in a file of mono
// tracks only the first group, otherwise the one of the stream FFmpeg picks
// by itself (the default one, then the one with most channels), so a file
// measures as it always has.
//
// Failure: parse_audio_layout returns nullopt with a message; group_tracks
// throws ValueError (code "bad_layout", field "audio_layout") for a
// malformed name or one whose channel total is not the file's, naming the
// tracks found.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct LayoutGroup {
  std::string layout;  // "5.1"
  int channels = 0;
};

// The groups of a named layout, or nullopt and why in `error` ("The audio
// layout 5.1+3.0 is not one this system knows: 3.0 is not 1.0, 2.0, 5.1 or
// 7.1").
std::optional<std::vector<LayoutGroup>> parse_audio_layout(std::string_view name, std::string& error);

struct AudioTrackShape {
  int channels = 0;            // 0: unknown, so in no group
  std::string layout;          // FFmpeg's name; may be empty
  std::string title;           // the stream's title tag
  bool is_default = false;
  std::vector<bool> band_limited;  // per channel: hardly any energy above ~150 Hz
};

struct ProgrammeGroup {
  std::vector<size_t> tracks;                       // 0-based, in order
  std::vector<std::pair<size_t, size_t>> channels;  // (track, channel) members
  std::vector<double> weights;                      // one per member
  std::string layout;                               // "5.1"
  std::string name;                                 // "tracks 1-6 as 5.1"
};

struct TrackGrouping {
  std::vector<ProgrammeGroup> groups;  // the programme first
  std::string note;                    // what was assumed; empty: nothing
};

// `named` empty: recognised.
TrackGrouping group_tracks(const std::vector<AudioTrackShape>& tracks, std::string_view named);

}  // namespace corvane
