// The delivery certificate: one stored run as a stand-alone HTML page (styles
// inline, prints cleanly) that a user can send to a client. It presents
// itself as a self-reported summary with a reference derived from the run,
// not as an independent audit.
//
// Rendering is a pure function of the run, the version, the logo and the
// generation time; it never fails on a stored run: odd or missing values
// are left out or shown as their escaped text. Every value taken from the
// run is HTML-escaped; the logo is trusted markup from the program's own UI
// directory and is inserted unchanged.
//
// A check that was not checked (skipped for want of its value, stored as a
// PASS) shows a muted "not checked" chip with its reason ("signal QC was
// not run") and counts apart from the passes, old runs included. While any
// HARD check could not be verified (its value missing, or skipped), the line
// under the file name never says the hard requirements are met: it says how
// many could not be verified, and which.
//
// The page comes in two forms that differ only in where its typeface comes
// from. Shown inside the program it uses the machine's own fonts and loads
// nothing, so that looking at a certificate contacts no one. The saved
// document, which the client opens in a browser, imports the IBM Plex Sans
// web font from kWebFontBaseUrl (default the public Google Fonts service),
// overridable by the environment variable CORVANE_FONT_BASE_URL (an https
// address, read once); offline it falls back to the system fonts too.
//
// Thread-safety: all functions may be called from any thread at once.
#pragma once

#include "core/json.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

inline constexpr std::string_view kWebFontBaseUrl = "https://fonts.googleapis.com";

// The web-font base address in effect (the override when it is a usable
// https address, else the default).
const std::string& web_font_base_url();

// Where the certificate's typeface comes from.
enum class CertificateFonts {
  Local,  // the system's fonts; the page requests nothing (shown in the program)
  Web,    // imports the web font from web_font_base_url() (the saved document)
};

std::string render_certificate(const Json& run, std::string_view app_version = "", std::string_view logo_svg = "",
                               CertificateFonts fonts = CertificateFonts::Local);

// As above with the generation time given, so that two renderings can be
// compared byte for byte.
std::string render_certificate(const Json& run, std::string_view app_version, std::string_view logo_svg,
                               std::chrono::system_clock::time_point generated,
                               CertificateFonts fonts = CertificateFonts::Local);

// What the program assumed or read otherwise than FFmpeg states it (the
// properties record's `reading_notes`), as rows of a plain-text label and
// the note, in the record's order: "Field order", "the decoded frames are
// bottom field first; ...". A path without a label of its own is its own
// label; a note that is not text is left out. The certificate and the
// command-line report both show them, so that a reading the tools disagree
// on is never silently signed.
std::vector<std::pair<std::string, std::string>> reading_note_rows(const Json& properties);

// The certificate's formatting rules, open for their tests.
std::string esc(const Json& value);
std::string fmt_ts(const Json& value);
std::string fmt_size(const Json& value);
std::string fmt_duration(const Json& value);
std::string run_reference(const Json& run);

}  // namespace corvane
