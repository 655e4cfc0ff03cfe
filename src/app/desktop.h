// The desktop application: `corvane` with no arguments opens a native window
// over the program's own HTTP server and lends the page a bridge to native
// dialogs and the system browser.
//
// Split in three. This header and desktop.cpp hold what needs no display: the
// bridge `Api` over an abstract `Window` (its dialogs), the rule for which
// addresses may be opened, the data-URL decoding and the file writes, so
// tests drive them without a window system. The window itself is a
// `DesktopPlatform`; the GTK 3 + WebKitGTK one (desktop_gtk.cpp) is built as a
// loadable module that desktop_command.cpp opens only when the window is
// wanted, so the command-line entries neither start up through nor depend on
// the hundred-odd libraries of a GUI stack. A macOS platform would implement
// the same interface and be linked directly.
//
// The page reaches the bridge with one message per call, {op, args}: op
// "pick_file" ({}), "pick_folder" ({}), "open_external" ({url}), "save_text" ({content,
// suggested_name}), "save_file" ({data_url, suggested_name}), "save_pdf"
// ({url, suggested_name}) or "notify" ({title, body}). The answer is the
// operation's JSON result, or a failure whose message the script sees as the
// rejected promise's error.
//
// The window also speaks to the page unasked: files dropped on it arrive as
// the DOM event `corvane:drop` on window, a CustomEvent whose detail is
// {paths: [...]}, the dropped files' and folders' paths in the order given,
// a folder's with one trailing "/".
// The web view never leaves the program's own pages.
//
// Thread-safety: the window, its dialogs and the bridge run on the main
// thread only. The bridge keeps no state but the window handle, set by bind()
// before the window loop starts.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A filter of the open dialog: a description and its glob patterns.
struct FileFilter {
  std::string description;            // "Video files"
  std::vector<std::string> patterns;  // "*.mov", "*.mp4", ...
};

// "Video files (*.mov;*.mp4;*.mxf;*.m4v;*.avi;*.mkv)": the description with
// its patterns in parentheses, separated by semicolons.
inline std::string filter_label(const FileFilter& filter) {
  std::string label = filter.description + " (";
  for (size_t i = 0; i < filter.patterns.size(); ++i) label += (i ? ";" : "") + filter.patterns[i];
  return label + ")";
}

// The open dialog's filters, in the order shown: video files, then all files.
const std::vector<FileFilter>& open_filters();

// Where a window stands on the screen, in the screen's coordinates.
struct WindowPlace {
  int x = 0, y = 0;
  int width = 0, height = 0;  // the window's own size, without decorations
  bool maximized = false;     // x..height then are the size it returns to
};

// The part of the screen that windows may take (the monitor's work area).
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowSettings {
  std::string title;
  std::string url;
  int width = 0, height = 0;          // initial size
  int min_width = 0, min_height = 0;  // the window is never made smaller
  std::optional<WindowPlace> place;   // where the last window was left, fitted to this screen
  std::string save_folder;            // where the save dialog opens; empty: the documents folder
};

// "Corvane" at http://{host}:{port}/, 1000 x 800, at least 760 x 600.
WindowSettings window_settings(const std::string& host, std::uint16_t port);

// The native dialogs of one window. An answer is the chosen paths; empty when
// the user cancelled. Both block (running the window system's events) until
// the user answers.
class Window {
 public:
  virtual ~Window() = default;
  // Single selection with `filters`, the first one active.
  virtual std::vector<std::string> open_dialog(const std::vector<FileFilter>& filters) = 0;
  virtual std::vector<std::string> save_dialog(const std::string& suggested_name) = 0;
  // Prints the page at `url`, a path on the program's own server, to a PDF
  // file at `path`, without a print dialog; throws std::runtime_error with
  // the printing system's words when it fails.
  virtual void print_pdf(const std::string& url, const std::string& path) = 0;
  // Tells the desktop that something finished, unless the user is looking at
  // the window already; true when a notification was sent.
  virtual bool notify(const std::string& title, const std::string& body) = 0;
  // Single selection of a folder. A platform without such a dialog answers
  // as if the user cancelled.
  virtual std::vector<std::string> folder_dialog() { return {}; }
};

// Hands an address to the system's default browser; whether one starts is not
// known.
using OpenUrl = std::function<void(const std::string& url)>;

// Whether `url` may be handed to the browser: it parses (libcurl's URL
// parser), its scheme is https in any case, and its host name, without user
// information and port and in lower case, is `allowed_host` or ends with "."
// followed by it. Text with a backslash is refused too: a browser reads it as
// a path separator where the URL parser reads it as part of the user
// information, so the two would disagree on the host.
bool is_allowed_link(std::string_view url, std::string_view allowed_host);

// The bytes of a data: URL's payload (everything after the first comma). A
// header containing "base64" (as written, lower case) means Base64: characters
// outside the alphabet are skipped, decoding stops at a complete padding, and
// input that ends inside a group of four throws ValueError ("Incorrect
// padding"). Otherwise the payload is percent-decoded ("+" kept) and read as
// UTF-8 with each ill-formed sequence as U+FFFD. Throws ValueError when there
// is no comma.
std::string decode_data_url(std::string_view data_url);

// Writes `bytes` to `path`, replacing any file there. Throws
// std::system_error naming the path when it cannot be opened or written.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The bridge the page calls. Its results are JSON values; failures (a write
// that fails, an undecodable Base64 payload, a malformed call) are thrown and
// reach the script as a rejected call.
class Api {
 public:
  explicit Api(OpenUrl open_url, std::string allowed_host);

  // Attaches the window whose dialogs the operations show; set once before the
  // window loop starts. Not an operation of the page.
  void bind(Window* window) { window_ = window; }

  // The chosen path or null (cancelled, or no window bound).
  Json pick_file() const;
  // The chosen folder's path or null, as pick_file.
  Json pick_folder() const;
  // true when `url` is text that is_allowed_link admits and was handed to
  // the browser unchanged, else false.
  Json open_external(const Json& url) const;
  // Asks for a path (suggesting `suggested_name`) and writes `content`
  // there as UTF-8, byte for byte; the path written, or null.
  Json save_text(const Json& content, const Json& suggested_name) const;
  // As save_text with the bytes of `data_url`; null without a dialog when
  // no window is bound or `data_url` has no comma.
  Json save_file(const Json& data_url, const Json& suggested_name) const;
  // Asks for a path and prints the page at `url` there as PDF; the path
  // written, or null (cancelled, or no window bound). `url` must be a path
  // of the program's own server ("/api/certificate?run=3"): anything else
  // throws ValueError before a dialog is shown.
  Json save_pdf(const Json& url, const Json& suggested_name) const;
  // A desktop notification with `title` and `body` (text) when the window
  // is not focused; true when one was sent, false otherwise (no window).
  Json notify(const Json& title, const Json& body) const;

  // One message of the page, {op, args}, dispatched to its operation. Throws
  // ValueError for a message that names no operation.
  Json call(const Json& message) const;
  // The same over JSON text, as the window's script bridge carries it; the
  // result as JSON text. The text is read by parse_json, so a NUL byte or
  // nesting beyond its depth limit is refused, and so is an integer no 64-bit
  // integer holds: each throws ValueError ("the bridge message is not JSON")
  // before any operation runs.
  std::string call_json(std::string_view message) const;

 private:
  Window* window_ = nullptr;
  OpenUrl open_url_;
  std::string allowed_host_;
};

// The window system. One instance per process, used from the main thread.
class DesktopPlatform {
 public:
  // Receives a message of the page as JSON text and answers with the result
  // as JSON text; a thrown exception's message becomes the script's error.
  using MessageHandler = std::function<std::string(const std::string& message)>;

  // What the window asks of the program.
  struct Hooks {
    MessageHandler on_message;
    // The files of the validations running now: closing the window stops
    // them, so it asks the user first.
    std::function<std::vector<std::string>()> running_files;
  };

  // Where the window was and which folder the save dialog last used, as
  // the window left them when it closed.
  struct LastState {
    std::optional<WindowPlace> place;
    std::string save_folder;
  };

  virtual ~DesktopPlatform() = default;
  // Connects to the display; false, with `error` saying why, when none can
  // be opened.
  virtual bool open_display(std::string& error) = 0;
  // The work area of the screen the window opens on, once the display is
  // open; nullopt when the window system does not say.
  virtual std::optional<ScreenArea> work_area() = 0;
  // Creates the window with `settings`, showing `settings.url` and
  // answering the page's bridge messages with `hooks.on_message`. The window
  // stays owned by the platform.
  virtual Window& create_window(const WindowSettings& settings, Hooks hooks) = 0;
  // Runs the window loop until the window is closed (by the user, who is
  // asked first while a validation runs, or by an interrupt or termination
  // signal).
  virtual void run() = 0;
  // After run(): what the closed window leaves for the next launch.
  virtual LastState last_state() const = 0;
  virtual void open_in_browser(const std::string& url) = 0;
};

// The name of the function a platform module exports:
//   extern "C" corvane::DesktopPlatform* corvane_desktop_platform();
inline constexpr const char* kPlatformEntry = "corvane_desktop_platform";

// `corvane` with no arguments: settles the data directory, opens the
// display, starts the server on a free port of 127.0.0.1, shows the window
// and, once it is closed, stops the server (killing the tools of analyses in
// flight) and ends the process with status 0 without returning. Returns 1,
// with a one-line message on standard error, when the data directory cannot
// be made, there is no display, or the window module cannot be loaded.
int desktop_command(const std::vector<std::string>& args);

}  // namespace corvane
