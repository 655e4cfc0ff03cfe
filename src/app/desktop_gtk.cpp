// The desktop window on GTK 3 + WebKitGTK 4.1, built as the loadable module
// corvane-gtk.so (see desktop.h). It links nothing of the program: the bridge
// reaches it as the MessageHandler, JSON text in and out.
//
// The page's messages arrive on the main thread as promise-style script
// messages of the handler "corvane"; each is answered before its signal
// handler returns. A dialog (or a PDF being printed) runs a nested main loop
// meanwhile, so the page and the server keep going while the user chooses.
//
// The web view shows the program's own pages and nothing else: a navigation
// elsewhere (a link, a file dropped on the page, which WebKit would open as
// a document) is refused, an https link goes to the system browser when the
// bridge's rule admits it, and the context menu offers no Back, Forward,
// Reload or link opening. Files dropped on the window are read from the drag
// itself and handed to the page as the `corvane:drop` event. Its storage is
// ephemeral: the page keeps its choices on the server, since each launch
// serves on a new port (a new origin) anyway.
//
// Test hook: when CORVANE_DESKTOP_TEST_SCRIPT is set, its text runs in the
// page as the body of an async function once the first page has loaded, and
// the result is printed on standard output as one line,
// "test-script: {json}" or "test-script error: {message}". Tests of the
// window use it to call the bridge from the page's own context. The question
// asked before closing is printed too, as "close-question: {text}".
#include "app/desktop.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  GtkShellWindow(const WindowSettings& settings, DesktopPlatform::Hooks hooks)
      : hooks_(std::move(hooks)), home_(settings.url), save_folder_(settings.save_folder) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    if (settings.place) {
      const WindowPlace& p = *settings.place;
      place_ = p;
      gtk_window_set_default_size(GTK_WINDOW(window_), p.width, p.height);
      gtk_window_move(GTK_WINDOW(window_), p.x, p.y);
      if (p.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    } else {
      gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    }
    // GTK derives the window manager's minimum size hint from this too.
    gtk_widget_set_size_request(window_, settings.min_width, settings.min_height);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "corvane", nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(context);  // the view holds both
    g_object_unref(manager);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    drag_drop_signal_ = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
    // WebKit answers drag-drop itself and stops the signal there, so the
    // drop is seen from an emission hook, which runs before any handler.
    drag_drop_hook_ = g_signal_add_emission_hook(drag_drop_signal_, 0, on_drag_drop_hook, this, nullptr);
    if (const char* script = std::getenv("CORVANE_DESKTOP_TEST_SCRIPT"); script && *script) {
      test_script_ = script;
      g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, settings.url.c_str());
    gtk_widget_show_all(window_);
    watch_x_window(window_);
  }

  ~GtkShellWindow() override {
    if (drag_drop_hook_) g_signal_remove_emission_hook(drag_drop_signal_, drag_drop_hook_);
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
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), save_start_folder().c_str());
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
    std::vector<std::string> answer = run_dialog(dialog);
    if (!answer.empty() && !answer.front().empty()) {
      const GChars folder{g_path_get_dirname(answer.front().c_str())};
      save_folder_ = folder.get();
    }
    return answer;
  }

  void print_pdf(const std::string& url, const std::string& path) override {
    if (!view_) throw std::runtime_error("the window is closed");
    PdfJob job;
    job.loop = g_main_loop_new(nullptr, FALSE);
    job.path = path;
    // A view of its own, off screen: the page is printed as the server
    // serves it, not inside the interface that frames it.
    job.holder = gtk_offscreen_window_new();
    job.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view_));
    gtk_container_add(GTK_CONTAINER(job.holder), GTK_WIDGET(job.view));
    gtk_widget_show_all(job.holder);
    g_signal_connect(job.view, "load-changed", G_CALLBACK(on_pdf_page_loaded), &job);
    g_signal_connect(job.view, "load-failed", G_CALLBACK(on_pdf_page_failed), &job);
    webkit_web_view_load_uri(job.view, (home_ + url.substr(1)).c_str());
    const guint timeout = g_timeout_add_seconds(60, on_pdf_timeout, &job);
    nested_ = job.loop;
    if (!job.done) g_main_loop_run(job.loop);
    nested_ = nullptr;
    if (!job.timed_out) g_source_remove(timeout);
    if (job.operation) {
      g_signal_handlers_disconnect_by_data(job.operation, &job);
      g_object_unref(job.operation);
    }
    g_signal_handlers_disconnect_by_data(job.view, &job);
    gtk_widget_destroy(job.holder);
    g_main_loop_unref(job.loop);
    if (!job.error.empty()) throw std::runtime_error("cannot save the PDF: " + job.error);
    if (!job.done) throw std::runtime_error("cannot save the PDF: the window closed");
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
      throw std::runtime_error("cannot save the PDF: no file was written at '" + path + "'");
  }

  bool notify(const std::string& title, const std::string& body) override {
    if (!window_ || gtk_window_is_active(GTK_WINDOW(window_))) return false;
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("corvane"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "corvane", title.c_str(), body.c_str(), &actions, &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
    return true;
  }

  bool closed() const { return window_ == nullptr; }

  // Closes without asking: an interrupt or termination signal.
  void close() {
    if (window_) gtk_widget_destroy(window_);
  }

  // Closes as the user asked (Ctrl+Q, Ctrl+W): first confirmed while a
  // validation runs.
  void request_close() {
    if (window_ && may_close() && window_) gtk_widget_destroy(window_);
  }

  DesktopPlatform::LastState last_state() const { return {place_, save_folder_}; }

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

  // The last folder a save went to while it still exists, else the
  // documents folder, else the home directory.
  std::string save_start_folder() const {
    if (!save_folder_.empty() && g_file_test(save_folder_.c_str(), G_FILE_TEST_IS_DIR)) return save_folder_;
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return g_get_home_dir();
  }

  // Asks before a close would stop running validations; true when nothing
  // runs or the user chose to stop them.
  bool may_close() {
    if (confirm_) return false;  // a second Ctrl+Q while the question stands
    const std::vector<std::string> files = hooks_.running_files ? hooks_.running_files() : std::vector<std::string>();
    if (files.empty()) return true;
    std::string names;
    for (size_t i = 0; i < files.size(); ++i) {
      const GChars base{g_path_get_basename(files[i].c_str())};
      const GChars shown{g_filename_display_name(base.get())};
      names += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + std::string("\u201c") + shown.get() + "\u201d";
    }
    const std::string primary = files.size() == 1 ? "The validation of " + names + " is still running."
                                                  : "The validations of " + names + " are still running.";
    confirm_ = gtk_message_dialog_new(GTK_WINDOW(window_),
                                      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", primary.c_str());
    gtk_window_set_title(GTK_WINDOW(confirm_), "Close Corvane?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(confirm_), "%s",
                                             "Closing Corvane stops it, and nothing of it is recorded.");
    gtk_dialog_add_buttons(GTK_DIALOG(confirm_), "_Cancel", GTK_RESPONSE_CANCEL, "_Stop and Close", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(confirm_), GTK_RESPONSE_CANCEL);
    if (!test_script_.empty()) {
      std::printf("close-question: %s\n", primary.c_str());
      std::fflush(stdout);
    }
    GtkWidget* dialog = confirm_;
    g_object_ref(dialog);  // a signal may destroy it with the window meanwhile
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (confirm_) gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    confirm_ = nullptr;
    return response == GTK_RESPONSE_ACCEPT;
  }

  // The paths of a drag's text/uri-list, local files only.
  static std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (gchar** uri = uris; *uri; ++uri) {
      if (GChars path{g_filename_from_uri(*uri, nullptr, nullptr)}) {
        std::string p = path.get();
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        // The page cannot stat: a folder is told apart by one trailing separator.
        if (p.size() > 1 && g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) p += '/';
        paths.push_back(std::move(p));
      }
    }
    g_strfreev(uris);
    return paths;
  }

  void dispatch_drop(const std::vector<std::string>& paths) {
    drag_context_ = nullptr;
    drag_paths_.clear();
    drop_pending_ = nullptr;
    if (!view_ || paths.empty()) return;
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& path : paths) list.push_back(path);
    const std::string detail = list.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    const std::string script =
        "window.dispatchEvent(new CustomEvent('corvane:drop', {detail: {paths: " + detail + "}}));";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool is_own_page(const char* uri) const {
    if (!uri) return false;
    const std::string text(uri);
    return text.starts_with(home_) || text + "/" == home_ || text.starts_with("about:");
  }

  static GDBusConnection* session_bus() {
    // Only a bus that is there: looking for one otherwise may start a
    // stray bus daemon that outlives the program.
    static GDBusConnection* bus = []() -> GDBusConnection* {
      const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      const GChars socket{g_build_filename(g_get_user_runtime_dir(), "bus", nullptr)};
      if (!(address && *address) && !g_file_test(socket.get(), G_FILE_TEST_EXISTS)) return nullptr;
      return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }();
    return bus;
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
    w->confirm_ = nullptr;  // destroyed with its parent
    if (w->nested_) g_main_loop_quit(w->nested_);
    x_window_gone = true;
    x_toplevel = nullptr;
    // A dialog still open would keep its nested loop, and so the bridge
    // call under it, running.
    if (w->dialog_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(w->dialog_));
    gtk_main_quit();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<GtkShellWindow*>(self)->may_close() ? FALSE : TRUE;
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key != GDK_KEY_q && key != GDK_KEY_w) return FALSE;
    static_cast<GtkShellWindow*>(self)->request_close();
    return TRUE;
  }

  // The size and place to come back to; a maximised window keeps the ones
  // it had before.
  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->maximized_) return FALSE;
    WindowPlace p;
    gtk_window_get_size(GTK_WINDOW(widget), &p.width, &p.height);
    gtk_window_get_position(GTK_WINDOW(widget), &p.x, &p.y);
    w->place_ = p;
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (w->place_) w->place_->maximized = w->maximized_;
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<GtkShellWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->is_own_page(uri)) return FALSE;
    // Not in this window. A link the user followed may still open in the
    // browser, under the bridge's own rule for what may be opened.
    if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        g_ascii_strncasecmp(uri, "https:", 6) == 0) {
      nlohmann::json message = {{"op", "open_external"}, {"args", {{"url", uri}}}};
      try {
        w->hooks_.on_message(message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      } catch (const std::exception&) {
        // Refused: the link simply does nothing.
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Only editing and inspection: the rest of WebKit's menu would navigate
  // (Back, Forward, Reload, Stop) or open links and media elsewhere.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    static constexpr WebKitContextMenuAction kKept[] = {
        WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
        WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    };
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool after_item = false;  // separators only between kept items
    for (GList* it = items; it; it = it->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
      const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      bool keep;
      if (webkit_context_menu_item_is_separator(item)) {
        keep = after_item;
        after_item = false;
      } else {
        keep = std::find(std::begin(kKept), std::end(kKept), action) != std::end(kKept);
        after_item = after_item || keep;
      }
      if (!keep) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    GList* left = webkit_context_menu_get_items(menu);
    GList* last = g_list_last(left);
    if (last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
      webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // WebKit asks for the drag's data while it moves over the page; the file
  // list is kept for the drop.
  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    std::vector<std::string> paths = dropped_paths(data);
    if (paths.empty()) return;
    if (w->drop_pending_ == context) return w->dispatch_drop(paths);
    w->drag_context_ = context;
    w->drag_paths_ = std::move(paths);
  }

  static gboolean on_drag_drop_hook(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (n_values < 5 || !w->view_ || g_value_get_object(&values[0]) != G_OBJECT(w->view_)) return TRUE;
    auto* context = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
    if (context == w->drag_context_ && !w->drag_paths_.empty()) {
      // After WebKit's own handling of the drop (text dropped into a field),
      // so that what the page makes of the paths has the last word.
      w->drop_ready_ = std::move(w->drag_paths_);
      w->drag_context_ = nullptr;
      g_idle_add(on_drop_ready, w);
    } else {
      // The data did not come yet: ask for the file list ourselves.
      w->drop_pending_ = context;
      gtk_drag_get_data(GTK_WIDGET(w->view_), context, gdk_atom_intern_static_string("text/uri-list"),
                        g_value_get_uint(&values[4]));
    }
    return TRUE;  // stay hooked
  }

  static gboolean on_drop_ready(gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->dispatch_drop(std::exchange(w->drop_ready_, {}));
    return G_SOURCE_REMOVE;
  }

  struct PdfJob {
    GMainLoop* loop = nullptr;
    GtkWidget* holder = nullptr;
    WebKitWebView* view = nullptr;
    WebKitPrintOperation* operation = nullptr;
    std::string path;
    std::string error;
    bool done = false;
    bool timed_out = false;
  };

  static void pdf_job_end(PdfJob* job, std::string error) {
    if (job->done) return;
    job->done = true;
    job->error = std::move(error);
    g_main_loop_quit(job->loop);
  }

  static void on_pdf_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* job = static_cast<PdfJob*>(data);
    if (event != WEBKIT_LOAD_FINISHED || job->operation || job->done) return;
    job->operation = webkit_print_operation_new(view);
    GtkPrintSettings* settings = gtk_print_settings_new();
    // GTK's file printer, under the name GTK gives it in the user's language.
    gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    GError* error = nullptr;
    const GChars uri{g_filename_to_uri(job->path.c_str(), nullptr, &error)};
    if (!uri) {
      pdf_job_end(job, error ? error->message : "the path is not absolute");
      if (error) g_error_free(error);
      g_object_unref(settings);
      return;
    }
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    webkit_print_operation_set_print_settings(job->operation, settings);
    g_object_unref(settings);
    g_signal_connect(job->operation, "finished", G_CALLBACK(on_pdf_finished), job);
    g_signal_connect(job->operation, "failed", G_CALLBACK(on_pdf_failed), job);
    webkit_print_operation_print(job->operation);
  }

  static gboolean on_pdf_page_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    pdf_job_end(static_cast<PdfJob*>(data), std::string("the page did not load: ") + error->message);
    return TRUE;
  }

  static void on_pdf_finished(WebKitPrintOperation*, gpointer data) { pdf_job_end(static_cast<PdfJob*>(data), ""); }

  static void on_pdf_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    pdf_job_end(static_cast<PdfJob*>(data), error->message);
  }

  static gboolean on_pdf_timeout(gpointer data) {
    auto* job = static_cast<PdfJob*>(data);
    job->timed_out = true;
    pdf_job_end(job, "printing took longer than a minute");
    return G_SOURCE_REMOVE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    const GChars json{jsc_value_to_json(value, 0)};
    try {
      const std::string result = w->hooks_.on_message(json ? json.get() : "null");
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
  GtkWidget* confirm_ = nullptr;            // the close question shown now, if any
  GMainLoop* nested_ = nullptr;             // a PDF print under way
  DesktopPlatform::Hooks hooks_;
  std::string home_;  // "http://127.0.0.1:{port}/": the pages of this window
  std::string save_folder_;
  std::optional<WindowPlace> place_;
  bool maximized_ = false;
  guint drag_drop_signal_ = 0;
  gulong drag_drop_hook_ = 0;
  GdkDragContext* drag_context_ = nullptr;  // the drag whose files are known; compared, never used
  std::vector<std::string> drag_paths_;
  std::vector<std::string> drop_ready_;     // dropped, handed to the page when idle
  GdkDragContext* drop_pending_ = nullptr;  // dropped before its files came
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

  std::optional<ScreenArea> work_area() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenArea{area.x, area.y, area.width, area.height};
  }

  Window& create_window(const WindowSettings& settings, Hooks hooks) override {
    window_ = std::make_unique<GtkShellWindow>(settings, std::move(hooks));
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

  LastState last_state() const override { return window_ ? window_->last_state() : LastState{}; }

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
