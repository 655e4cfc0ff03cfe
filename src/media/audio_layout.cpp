/*
 * Turns a list of audio tracks into programme groups, each a list of (track, channel) members with
 * loudness weights and a readable name. group_tracks() is the entry and takes one of two paths.
 * With a layout name, parse_audio_layout() yields the groups and their channel counts, and the
 * file's channels are dealt out to them in track order. Without one, recognised() takes
 * multichannel and lone mono tracks whole, hands longer mono runs to group_mono_run(), and then
 * moves the leading programme to the front where the file is not all mono.
 */
#include "media/audio_layout.h"

#include "core/errors.h"
#include "core/text.h"
#include "media/loudness_meter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvane {
namespace {

// Weight of a surround channel in the loudness sum, as in ITU-R BS.1770: about 1.5 dB above a
// front channel.
constexpr double kSurround = 1.41;

struct KnownGroup {
  std::string_view name;
  std::string_view layout;
};

// Several accepted names share one layout, so the code behind the parser meets just "1.0", "2.0",
// "5.1" and "7.1". The lookup is exact: "Stereo" is not found.
constexpr std::array<KnownGroup, 7> kGroups{{{"1.0", "1.0"},
                                             {"mono", "1.0"},
                                             {"2.0", "2.0"},
                                             {"stereo", "2.0"},
                                             {"5.1", "5.1"},
                                             {"5.1(side)", "5.1"},
                                             {"7.1", "7.1"}}};

// Expects a layout from the second column of kGroups. Anything it does not recognise counts as 8
// channels, so passing an alias such as "stereo" would give the wrong number.
int group_channels(std::string_view layout) { return layout == "1.0" ? 1 : layout == "2.0" ? 2 : layout == "5.1" ? 6 : 8; }

// The weights of a group's channels by their place: L R C LFE Ls Rs, and
// the back pair of 7.1 after them.
std::vector<double> group_weights(std::string_view layout) {
  // The LFE has weight 0 but keeps its slot, so that the weights stay aligned with the channel
  // members of the group.
  if (layout == "5.1") return {1.0, 1.0, 1.0, 0.0, kSurround, kSurround};
  if (layout == "7.1") return {1.0, 1.0, 1.0, 0.0, kSurround, kSurround, kSurround, kSurround};
  return std::vector<double>(static_cast<size_t>(group_channels(layout)), 1.0);
}

std::string spoken(std::string_view layout) {
  if (layout == "1.0") return "mono";
  if (layout == "2.0") return "stereo";
  return std::string(layout);
}

// Takes 0-based, inclusive indexes and prints them 1-based: (0, 5) becomes "tracks 1-6", (2, 2)
// becomes "track 3".
std::string track_span(size_t first, size_t last) {
  if (first == last) return "track " + std::to_string(first + 1);
  return "tracks " + std::to_string(first + 1) + "-" + std::to_string(last + 1);
}

// "1 (mono), 2 (mono), 3 (stereo)".
std::string tracks_found(const std::vector<AudioTrackShape>& tracks) {
  std::string out;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (i) out += ", ";
    const AudioTrackShape& t = tracks[i];
    std::string what = !t.layout.empty() ? t.layout
                       : t.channels > 0  ? std::to_string(t.channels) + " channels"
                                         : "channels unknown";
    out += std::to_string(i + 1) + " (" + what + ")";
  }
  return out;
}

// The layout a whole track stands for as a group: "5.1" for FFmpeg's 5.1
// and 5.1(side), "2.0" for stereo; else FFmpeg's own name.
std::string track_group_layout(const AudioTrackShape& t) {
  // One channel is mono whatever the layout name says. For 2, 6 and 8 channels a missing name is
  // read as the usual layout, but a different name is kept, so six channels called "hexagonal" do
  // not pass for 5.1. Three unnamed channels give "3 channels".
  if (t.channels == 1) return "1.0";
  if (t.channels == 2 && (t.layout.empty() || t.layout == "stereo")) return "2.0";
  if (t.channels == 6 && (t.layout.empty() || t.layout == "5.1" || t.layout == "5.1(side)")) return "5.1";
  if (t.channels == 8 && (t.layout.empty() || t.layout == "7.1")) return "7.1";
  return !t.layout.empty() ? t.layout : std::to_string(t.channels) + " channels";
}

ProgrammeGroup whole_track(const std::vector<AudioTrackShape>& tracks, size_t i) {
  ProgrammeGroup g;
  g.tracks = {i};
  const AudioTrackShape& t = tracks[i];
  // Weighted by the track's own layout name rather than by group_weights(), since its channels
  // need not follow the order of a broadcast group.
  g.weights = channel_weights(t.layout, t.channels);
  // The clamp matters for a negative count, which the cast to size_t would turn into a huge one. A
  // track of unknown size becomes a group without members.
  for (size_t c = 0; c < static_cast<size_t>(std::max(t.channels, 0)); ++c) g.channels.emplace_back(i, c);
  g.layout = track_group_layout(t);
  g.name = track_span(i, i);
  return g;
}

// Consecutive mono tracks `first`.. taken as one group of `layout`.
ProgrammeGroup mono_run(size_t first, std::string_view layout) {
  ProgrammeGroup g;
  g.layout = std::string(layout);
  g.weights = group_weights(layout);
  // The number of weights is also the number of tracks taken: "2.0" from first = 2 takes indexes 2
  // and 3 and is named "tracks 3-4 as stereo".
  const size_t n = g.weights.size();
  for (size_t k = 0; k < n; ++k) {
    g.tracks.push_back(first + k);
    g.channels.emplace_back(first + k, 0);
  }
  g.name = track_span(first, first + n - 1) + " as " + spoken(layout);
  return g;
}

// A channel name a track title states, in the short form ("Left Surround":
// "Ls"); empty when the title names no channel.
std::string channel_of_title(std::string_view title) {
  // Separators are dropped and case is folded before the lookup, so "Left-Surround" and "left
  // surround" both become "leftsurround". The whole title must then match: "Left main" names no
  // channel.
  std::string t;
  for (char c : trim(title))
    if (c != ' ' && c != '_' && c != '-' && c != '.') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lo and Ro are filed under Lt and Rt, so group_mono_run() has a single downmix pair to look
  // for; its note then says Lt Rt for them as well.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNames{{
      {"l", "L"},        {"left", "L"},          {"fl", "L"},          {"r", "R"},
      {"right", "R"},    {"fr", "R"},            {"c", "C"},           {"centre", "C"},
      {"center", "C"},   {"lfe", "LFE"},         {"sub", "LFE"},       {"ls", "Ls"},
      {"sl", "Ls"},      {"leftsurround", "Ls"}, {"rs", "Rs"},         {"sr", "Rs"},
      {"rightsurround", "Rs"}, {"lt", "Lt"},     {"rt", "Rt"},         {"lo", "Lt"},
      {"ro", "Rt"},      {"m", "M"},
  }};
  for (const auto& [said, name] : kNames)
    if (t == said) return std::string(name);
  return {};
}

bool titles_read(const std::vector<std::string>& names, size_t at, std::initializer_list<std::string_view> want) {
  // Keeps the reads below inside names. This is the end of the file's list, not of a mono run,
  // which is why callers also compare with the tracks left in the run.
  if (at + want.size() > names.size()) return false;
  size_t k = at;
  for (std::string_view w : want)
    if (names[k++] != w) return false;
  return true;
}

// Groups of the mono tracks [begin, end), with what was assumed.
void group_mono_run(const std::vector<AudioTrackShape>& tracks, size_t begin, size_t end,
                    std::vector<ProgrammeGroup>& groups, std::vector<std::string>& said) {
  // Built for the whole file, not just the run, so that names and tracks share the same indexes.
  std::vector<std::string> names;
  for (const AudioTrackShape& t : tracks) names.push_back(channel_of_title(t.title));
  // No measurement counts as not limited. Channel 0 is enough, as these tracks are mono.
  const auto limited = [&](size_t i) { return !tracks[i].band_limited.empty() && tracks[i].band_limited[0]; };
  const bool six_alone = begin == 0 && end == 6 && tracks.size() == 6;
  for (size_t i = begin; i < end;) {
    const size_t left = end - i;
    // Tried before the L R pair below, because 5.1 titles begin with L R too and would otherwise
    // be split into a stereo group and leftovers. Titles also come before the band-limit test.
    if (left >= 6 && titles_read(names, i, {"L", "R", "C", "LFE", "Ls", "Rs"})) {
      groups.push_back(mono_run(i, "5.1"));
      said.push_back(groups.back().name + " (their titles read L R C LFE Ls Rs)");
      i += 6;
    } else if (left >= 2 && (titles_read(names, i, {"L", "R"}) || titles_read(names, i, {"Lt", "Rt"}))) {
      groups.push_back(mono_run(i, "2.0"));
      said.push_back(groups.back().name + " (their titles read " + names[i] + " " + names[i + 1] + ")");
      i += 2;
    } else if (left >= 6 && limited(i + 3) && !limited(i) && !limited(i + 1) && !limited(i + 2)) {
      groups.push_back(mono_run(i, "5.1"));
      said.push_back(groups.back().name + " (track " + std::to_string(i + 4) + " is band-limited like an LFE)");
      i += 6;
    } else if (six_alone) {
      groups.push_back(mono_run(i, "5.1"));
      said.push_back(groups.back().name + " (six mono tracks, in the broadcast order L R C LFE Ls Rs)");
      i += 6;
    } else if (left >= 2) {
      groups.push_back(mono_run(i, "2.0"));
      said.push_back(groups.back().name);
      i += 2;
    } else {
      groups.push_back(mono_run(i, "1.0"));
      said.push_back(groups.back().name);
      i += 1;
    }
  }
}

TrackGrouping recognised(const std::vector<AudioTrackShape>& tracks) {
  TrackGrouping out;
  const auto mono = [&](size_t i) { return tracks[i].channels == 1; };
  const bool all_mono = std::all_of(tracks.begin(), tracks.end(), [](const AudioTrackShape& t) { return t.channels == 1; });
  std::vector<std::string> said;
  for (size_t i = 0; i < tracks.size();) {
    if (!mono(i)) {
      out.groups.push_back(whole_track(tracks, i++));
      continue;
    }
    size_t end = i;
    while (end < tracks.size() && mono(end)) ++end;
    // A lone mono track involves no assumption: it is named "track 2", without "as mono", and adds
    // nothing to the note.
    if (end - i == 1) {
      out.groups.push_back(whole_track(tracks, i++));
      continue;
    }
    group_mono_run(tracks, i, end, out.groups, said);
    i = end;
  }
  if (!all_mono || tracks.size() == 1) {
    // The stream FFmpeg picks by itself leads: the default one, then the
    // one with most channels.
    size_t best = 0;
    // Lower than the score of a track with 0 channels, so that even such a track can be chosen
    // when there is nothing better.
    long long best_score = -1;
    for (size_t i = 0; i < tracks.size(); ++i) {
      // The bonus outweighs any real channel count: a default stereo track scores 5000002 against
      // 6 for a 5.1 track that is not the default. The strict comparison below leaves ties with
      // the earlier track.
      const long long score = tracks[i].channels + (tracks[i].is_default ? 5000000LL : 0LL);
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    const auto lead = std::find_if(out.groups.begin(), out.groups.end(), [best](const ProgrammeGroup& g) {
      return std::find(g.tracks.begin(), g.tracks.end(), best) != g.tracks.end();
    });
    // Moves only the lead group and keeps the others in track order: with C leading, A B C becomes
    // C A B.
    if (lead != out.groups.end()) std::rotate(out.groups.begin(), lead, lead + 1);
  }
  if (!said.empty()) {
    // Each entry starts with a name from mono_run(), which contains " as ", so find() succeeds.
    // Only the first entry is reworded, giving "tracks 1-6 taken as 5.1 (...), tracks 7-8 as
    // stereo".
    said.front().replace(said.front().find(" as "), 4, " taken as ");
    for (const std::string& part : said) out.note += (out.note.empty() ? "" : ", ") + part;
  }
  return out;
}

}  // namespace

std::optional<std::vector<LayoutGroup>> parse_audio_layout(std::string_view name, std::string& error) {
  std::vector<LayoutGroup> groups;
  const std::string shown(name);
  if (trim(name).empty()) {
    error = "The audio layout is empty; name groups such as 5.1+2.0";
    return std::nullopt;
  }
  // Ends only at a part without a following plus or at an unknown group. "5.1+" therefore goes
  // round once more with an empty rest and is refused as an empty group. "5.1 + stereo" gives 5.1
  // with 6 channels and 2.0 with 2, as blanks around each part are trimmed.
  for (std::string_view rest = name;;) {
    const size_t plus = rest.find('+');
    const std::string_view part = trim(rest.substr(0, plus));
    const auto known = std::find_if(kGroups.begin(), kGroups.end(), [part](const KnownGroup& g) { return g.name == part; });
    if (known == kGroups.end()) {
      error = "The audio layout " + shown + " is not one this system knows: " +
              (part.empty() ? std::string("a group is empty") : "\"" + std::string(part) + "\" is not 1.0, 2.0, 5.1 or 7.1") +
              " (groups are joined by +, as in 5.1+2.0)";
      return std::nullopt;
    }
    groups.push_back({std::string(known->layout), group_channels(known->layout)});
    // Must come before the remove_prefix() below, since npos + 1 wraps to 0 and the same part
    // would be read for ever.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return groups;
}

TrackGrouping group_tracks(const std::vector<AudioTrackShape>& tracks, std::string_view named) {
  if (named.empty()) return recognised(tracks);
  std::string error;
  const auto groups = parse_audio_layout(named, error);
  if (!groups) throw ValueError(error, code::kBadLayout, "audio_layout");
  int needed = 0, have = 0;
  for (const LayoutGroup& g : *groups) needed += g.channels;
  bool unknown = false;
  for (const AudioTrackShape& t : tracks) {
    have += std::max(t.channels, 0);
    unknown = unknown || t.channels <= 0;
  }
  // The dealing loop below relies on this check. Equal totals keep its track index inside the
  // list, and a track without a positive channel count would never be stepped past.
  if (needed != have || unknown) {
    const std::string count = std::to_string(tracks.size()) + " audio track" + (tracks.size() == 1 ? "" : "s");
    throw ValueError("The layout " + std::string(named) + " needs " + std::to_string(needed) +
                         " channels; the file has " +
                         (tracks.empty() ? std::string("no audio track") : count + ": " + tracks_found(tracks)),
                     code::kBadLayout, "audio_layout");
  }
  TrackGrouping out;
  // The next channel to hand out, carried from group to group. For "5.1+2.0" on one 8-channel
  // track, the first group gets channels 0-5 and the second starts at channel 6, named "track 1
  // channels 7-8 as stereo".
  size_t track = 0, channel = 0;
  for (const LayoutGroup& lg : *groups) {
    ProgrammeGroup g;
    g.layout = lg.layout;
    const size_t first_track = track, first_channel = channel;
    for (int k = 0; k < lg.channels; ++k) {
      g.channels.emplace_back(track, channel);
      if (g.tracks.empty() || g.tracks.back() != track) g.tracks.push_back(track);
      if (++channel == static_cast<size_t>(tracks[track].channels)) {
        ++track;
        channel = 0;
      }
    }
    // Read from the last member, because the track index has already moved on when the group ends
    // exactly at the end of a track.
    const size_t last_track = g.channels.back().first;
    const bool one_whole_track = first_track == last_track && first_channel == 0 &&
                                 g.channels.size() == static_cast<size_t>(tracks[first_track].channels);
    // A whole track that names its own channels keeps their places.
    if (one_whole_track && !channel_names(tracks[first_track].layout, tracks[first_track].channels).empty())
      g.weights = channel_weights(tracks[first_track].layout, tracks[first_track].channels);
    else
      g.weights = group_weights(lg.layout);
    g.name = track_span(first_track, last_track);
    if (!one_whole_track && first_track == last_track)
      g.name += " channels " + std::to_string(first_channel + 1) + "-" + std::to_string(first_channel + g.channels.size());
    g.name += " as " + spoken(lg.layout);
    out.groups.push_back(std::move(g));
  }
  return out;
}

}  // namespace corvane
