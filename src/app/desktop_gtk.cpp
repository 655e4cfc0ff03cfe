// The desktop window on GTK 3 + WebKitGTK 4.1, built as the loadable module
// corvane-gtk.so (see desktop.h). It links nothing of the program: the bridge
// reaches it as the MessageHandler, JSON text in and out.
//
// The page's messages arrive on the main thread as promise-style script
// messages of the handler "corvane"; each is answered before its signal
// handler returns. A dialog runs a nested main loop meanwhile, so the page
// and the server keep going while the user chooses.
//
// Test hook: when CORVANE_DESKTOP_TEST_SCRIPT is set, its text runs in the
// page as the body of an async function once the first page has loaded, and
// the result is printed on standard output as one line,
// "test-script: {json}" or "test-script error: {message}". Tests of the
// window use it to call the bridge from the page's own context.
#include "app/desktop.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

// When another client destroys the window (a window manager's forced close,
// `xdotool windowclose`), GTK and WebKit may still query it before its
// DestroyNotify is processed, and GDK ends the program on the resulting
// X error. Errors about our own windows, or arriving once the window is gone,
// are ignored instead: GTK then takes the destroy as a close and the program
// shuts down in order. Every other error goes to GDK's handler.
XErrorHandler gdk_x_error = nullptr;
GdkWindow* x_toplevel = nullptr;  // the window's GDK window while it exists
XID x_toplevel_id = 0;
bool x_window_gone = false;

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    if (x_window_gone || (x_toplevel_id && error->resourceid == x_toplevel_id)) return 0;
    if (x_toplevel) {
      GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_x11_lookup_xdisplay(display), error->resourceid);
      if (window && gdk_window_get_toplevel(window) == x_toplevel) return 0;
    }
  }
  return gdk_x_error(display, error);
}

void watch_x_window(GtkWidget* toplevel) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(toplevel))) return;
  x_toplevel = gtk_widget_get_window(toplevel);
  x_toplevel_id = gdk_x11_window_get_xid(x_toplevel);
  if (!gdk_x_error) gdk_x_error = XSetErrorHandler(on_x_error);
}

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(const WindowSettings& settings, DesktopPlatform::MessageHandler on_message)
      : on_message_(std::move(on_message)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    // GTK derives the window manager's minimum size hint from this too.
    gtk_widget_set_size_request(window_, settings.min_width, settings.min_height);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "corvane", nullptr);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);  // the view holds it
    if (const char* script = std::getenv("CORVANE_DESKTOP_TEST_SCRIPT"); script && *script) {
      test_script_ = script;
      g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, settings.url.c_str());
    gtk_widget_show_all(window_);
    watch_x_window(window_);
  }

  std::vector<std::string> open_dialog(const std::vector<FileFilter>& filters) override {
    if (!window_) return {};
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Choose a media file", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filter_label(f).c_str());
      for (const std::string& pattern : f.patterns) {
        // "*.*" is the customary "every file"; as a glob it would skip names
        // without a dot.
        gtk_file_filter_add_pattern(filter, pattern == "*.*" ? "*" : case_insensitive(pattern).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    }
    return run_dialog(dialog);
  }

  std::vector<std::string> folder_dialog() override {
    if (!window_) return {};
    return run_dialog(gtk_file_chooser_native_new("Choose a folder to check", GTK_WINDOW(window_),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel"));
  }

  std::vector<std::string> save_dialog(const std::string& suggested_name) override {
    if (!window_) return {};
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save", GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
    return run_dialog(dialog);
  }

  bool closed() const { return window_ == nullptr; }

  void close() {
    if (window_) gtk_widget_destroy(window_);
  }

  void open_in_browser(const std::string& url) {
    GError* error = nullptr;
    gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), GDK_CURRENT_TIME, &error);
    if (error) g_error_free(error);  // whether a browser starts is not ours to report
  }

 private:
  // "*.mov" as "*.[mM][oO][vV]": masters come from cameras and systems that
  // write upper-case extensions.
  static std::string case_insensitive(const std::string& pattern) {
    std::string out;
    for (const char c : pattern) {
      if (g_ascii_isalpha(c))
        out += std::string("[") + g_ascii_tolower(c) + g_ascii_toupper(c) + "]";
      else
        out += c;
    }
    return out;
  }

  std::vector<std::string> run_dialog(GtkFileChooserNative* dialog) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    dialog_ = dialog;
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    dialog_ = nullptr;
    std::vector<std::string> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (GChars name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) answer.emplace_back(name.get());
    }
    g_object_unref(dialog);
    return answer;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    x_window_gone = true;
    x_toplevel = nullptr;
    // A dialog still open would keep its nested loop, and so the bridge
    // call under it, running.
    if (w->dialog_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(w->dialog_));
    gtk_main_quit();
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    const GChars json{jsc_value_to_json(value, 0)};
    try {
      const std::string result = w->on_message_(json ? json.get() : "null");
      JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), result.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
    } catch (const std::exception& e) {
      webkit_script_message_reply_return_error_message(reply, e.what());
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED || w->test_script_started_) return;
    w->test_script_started_ = true;
    webkit_web_view_call_async_javascript_function(view, w->test_script_.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_test_script_done, nullptr);
  }

  static void on_test_script_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) {
      const GChars json{jsc_value_to_json(value, 0)};
      std::printf("test-script: %s\n", json ? json.get() : "undefined");
      g_object_unref(value);
    } else {
      std::printf("test-script error: %s\n", error ? error->message : "unknown");
      if (error) g_error_free(error);
    }
    std::fflush(stdout);
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkFileChooserNative* dialog_ = nullptr;  // the dialog shown now, if any
  DesktopPlatform::MessageHandler on_message_;
  std::string test_script_;
  bool test_script_started_ = false;
};

class GtkPlatform final : public DesktopPlatform {
 public:
  bool open_display(std::string& error) override {
    // Before GTK starts: the window's class and icon then match the
    // installed corvane.desktop entry.
    g_set_prgname("corvane");
    g_set_application_name("Corvane");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = std::getenv("DISPLAY");
      error = std::string("cannot open display '") + (name && *name ? name : "") + "'";
      return false;
    }
    gtk_window_set_default_icon_name("corvane");
    return true;
  }

  Window& create_window(const WindowSettings& settings, MessageHandler on_message) override {
    window_ = std::make_unique<GtkShellWindow>(settings, std::move(on_message));
    // An interrupt or termination closes the window as the user would, so
    // the server stops the same way.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, window_.get());
    return *window_;
  }

  void run() override {
    if (window_ && !window_->closed()) gtk_main();
  }

  void open_in_browser(const std::string& url) override {
    if (window_) window_->open_in_browser(url);
  }

 private:
  static gboolean on_signal(gpointer window) {
    static_cast<GtkShellWindow*>(window)->close();
    return G_SOURCE_CONTINUE;
  }

  std::unique_ptr<GtkShellWindow> window_;
};

}  // namespace
}  // namespace corvane

extern "C" __attribute__((visibility("default"))) corvane::DesktopPlatform* corvane_desktop_platform() {
  // Never destroyed: it lives until the program ends, after the window is closed.
  static auto* platform = new corvane::GtkPlatform();
  return platform;
}
