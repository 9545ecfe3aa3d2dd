#include "shell/page_view.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "shell/main_thread.hpp"

namespace tolvara::shell {
namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib::webview";

// What the window shows in place of a page that keeps dying.
constexpr const char* kEndedEnglish =
    "The window's page stopped working several times in a row.\n"
    "Quit TOLVARA Connect and start it again.";
constexpr const char* kEndedVietnamese =
    "Trang của cửa sổ đã ngừng hoạt động nhiều lần liên tiếp.\n"
    "Hãy thoát TOLVARA Connect rồi mở lại.";

// Calls a function of the page with its arguments (a GVariant dictionary, which the call
// takes) as data, never as script. done, when given, hears on the main thread whether the
// call ran and answered true. The value WebKit hands back is read and let go inside its own
// callback: nothing here keeps a value of the engine's.
void call_page(WebKitWebView* view, std::string_view body, GVariant* args, std::function<void(bool)> done) {
  webkit_web_view_call_async_javascript_function(
      view, std::string(body).c_str(), -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        const bool ok = err == nullptr && v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (err) {
          log::debug(kTarget, "a call of the page failed: {}", err->message);
          g_error_free(err);
        }
        if (done && *done) (*done)(ok);
      },
      done ? new std::function<void(bool)>(std::move(done)) : nullptr);
}

// Sends the answer to a message to the document that sent it, on the main thread, as plain
// text for its bridge. The answer is never a script value of the program's: WebKit reads a
// value returned to a message in the script context it uses at that moment, which it drops
// after a few idle seconds and makes anew, so a value made for a message could be read by
// another virtual machine once its answer comes late. A document that has gone meanwhile
// (the page loaded again, its process restarted) ignores an answer meant for another; a view
// that has gone gets none.
std::function<void(kernel::Reply)> answer_sender(WebKitWebView* view, ReplyAddress to) {
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), view);
  return [weak, to = std::move(to)](kernel::Reply r) {
    run_on_main_now_or_later([weak, to, text = encode_reply(r)] {
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
      if (!view) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "page", g_variant_new_string(to.page.c_str()));
      g_variant_dict_insert_value(&args, "call", g_variant_new_double(static_cast<double>(to.call)));
      g_variant_dict_insert_value(&args, "reply", g_variant_new_string(text.c_str()));
      call_page(view, kAnswerCall, g_variant_dict_end(&args), nullptr);
      g_object_unref(view);
    });
  };
}

// The parent and the name of a process, from /proc; nothing once it has gone.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and brackets of its own.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair{static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1)};
}

// WebKit's processes that this program started (web, network): children of this process
// whose name begins with "WebKit".
bool is_own_webkit_process(pid_t pid) {
  auto found = parent_and_name(pid);
  return found && found->first == ::getpid() && found->second.starts_with("WebKit");
}

// The engine's features that start its media framework (GStreamer) or, through it, the sound
// library in the page's process: playing, recording and capturing media, Web Audio, speech,
// the codecs and the questions about what the machine can decode. Those that have no setting
// of their own are switched by their feature name; a name this engine does not know is a
// feature it does not have.
constexpr std::string_view kMediaFeatures[] = {
    "GStreamer",      "SpeechSynthesisAPI", "SpeechRecognition", "MediaCapabilitiesExtensions", "WebCodecsAudio",
    "WebCodecsVideo", "MediaRecorder",      "MediaSession",      "ManagedMediaSource",          "ScreenCapture",
    "ImageCapture",   "MediaDevices",
};

// The page plays no sound or video, speaks nothing and uses no camera or microphone: the
// engine starts no media or sound library for it, whatever a script of the page asks.
void turn_off_media(WebKitSettings* settings) {
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view name = webkit_feature_get_identifier(feature);
    if (std::ranges::find(kMediaFeatures, name) != std::end(kMediaFeatures)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// Ends every WebKit process of this program at once. Each is pinned by a process handle
// before it is checked once more, so a number that went to another process meanwhile is
// left alone.
void PageView::end_webkit_children() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!is_own_webkit_process(pid)) continue;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) continue;
    if (is_own_webkit_process(pid)) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    ::close(handle);
  }
}

struct PageView::Glue {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkStack* stack = nullptr;  // the view, or the plain message once the page keeps dying
  PageRestarts restarts;
  // Development builds: TVA_HOLD_PAGE names a file; while it exists, the request for the
  // page's document is left unanswered, so the first load cannot complete. Its removal,
  // seen by a monitor of the file, lets the requests held go on. The GUI tests hold the
  // program before its first load with it.
  std::optional<std::string> hold_file;
  GFileMonitor* hold_monitor = nullptr;  // while a request is held
  std::vector<WebKitURISchemeRequest*> held;

  // Stops watching the hold file and hands back the requests held, for the caller to answer
  // or end.
  std::vector<WebKitURISchemeRequest*> end_hold() {
    if (hold_monitor) {
      g_signal_handlers_disconnect_matched(hold_monitor, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(&Glue::on_hold_file_changed), nullptr);
      g_file_monitor_cancel(hold_monitor);
      g_object_unref(std::exchange(hold_monitor, nullptr));
    }
    return std::exchange(held, {});
  }

  // Holds the request while the hold file exists; false when it does not.
  static bool hold(PageView* self, WebKitURISchemeRequest* request) {
    Glue& glue = *self->glue_;
    if (!glue.hold_monitor) {
      GFile* file = g_file_new_for_path(glue.hold_file->c_str());
      GError* err = nullptr;
      glue.hold_monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &err);
      g_object_unref(file);
      if (!glue.hold_monitor) {
        log::error(kTarget, "cannot watch {}: the page's load is not held ({})", *glue.hold_file, err->message);
        g_error_free(err);
        return false;
      }
      g_signal_connect(glue.hold_monitor, "changed", G_CALLBACK(&Glue::on_hold_file_changed), self);
    }
    // Looked at once the monitor watches: a removal from now on is seen.
    std::error_code ec;
    if (!std::filesystem::exists(*glue.hold_file, ec)) {
      if (glue.held.empty()) glue.end_hold();
      return false;
    }
    glue.held.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    log::info(kTarget, "the page's load is held until {} is removed", *glue.hold_file);
    return true;
  }

  static void on_hold_file_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    std::error_code ec;
    if (std::filesystem::exists(*self->glue_->hold_file, ec)) return;
    for (WebKitURISchemeRequest* request : self->glue_->end_hold()) {
      answer(self, request);
      g_object_unref(request);
    }
  }

  static const char* end_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it went over its memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "it was told to end";
    }
    return "no reason given";
  }

  static void first_load_over(PageView* self) {
    if (auto done = std::exchange(self->options_.first_load_over, nullptr)) done();
  }

  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    first_load_over(self);
    // The old document's callbacks are gone with its process.
    self->listeners_.clear();
    if (self->ended_for_good_) return;
    if (self->glue_->restarts.reload_after_end(std::chrono::steady_clock::now())) {
      log::error(kTarget, "the page's process ended ({}); loading the page again", end_reason(reason));
      self->load();
      return;
    }
    log::error(kTarget, "the page's process ended ({}) again and again; the window shows a message instead",
               end_reason(reason));
    // In the language in force now: the page may have changed it since the start.
    bool english = self->options_.language && self->options_.language() == "en";
    // Made only now: a window whose page works never lays out text of its own.
    if (!gtk_stack_get_child_by_name(self->glue_->stack, "ended")) {
      GtkWidget* ended = gtk_label_new(english ? kEndedEnglish : kEndedVietnamese);
      gtk_label_set_justify(GTK_LABEL(ended), GTK_JUSTIFY_CENTER);
      gtk_label_set_line_wrap(GTK_LABEL(ended), TRUE);
      gtk_stack_add_named(self->glue_->stack, ended, "ended");
      gtk_widget_show(ended);
    }
    gtk_stack_set_visible_child_name(self->glue_->stack, "ended");
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    if (self->glue_->hold_file && app_path(webkit_uri_scheme_request_get_uri(request)) == app_path(kAppStartUri) &&
        hold(self, request))
      return;
    answer(self, request);
  }

  static void answer(PageView* self, WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = app_path(uri);
    if (!path) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of the program");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    AssetResponse r = serve_asset(self->options_.assets, *path);
    gsize size = r.body.size();
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // A message of the page. WebKit's reply to it is left alone (WebKit answers it with
  // nothing once this returns); the answer goes to the page as a call of its bridge.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    // Only the program's own page in the main frame may call; no frame can hold another
    // origin (the policy allows none and navigation elsewhere is refused), so the view's
    // address tells who is calling. Nothing is said to another page.
    const char* current = webkit_web_view_get_uri(self->view_);
    if (!current || !self->is_own_page(current) || !jsc_value_is_string(value)) {
      log::debug(kTarget, "a message that is not the program's own page's was left unanswered");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    auto to = reply_address(message);
    if (!to) {
      log::debug(kTarget, "a message of the page without a call number was left unanswered");
      return TRUE;
    }
    auto once = std::make_shared<ReplyOnce>(answer_sender(self->view_, std::move(*to)));
    route_message(message, self->listeners_, self->options_.dispatch, std::move(once));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<PageView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = target ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (self->is_own_page(uri) || self->options_.allow_foreign_navigation)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link to a web page opens in the desktop's browser; nothing else leaves the view.
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   webkit_navigation_action_is_user_gesture(action);
    if (clicked && is_web_address(uri) && self->options_.open_outside) self->options_.open_outside(uri);
    return TRUE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    first_load_over(static_cast<PageView*>(data));
    return FALSE;
  }

  static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_is_web_process_responsive(view)) return;
    log::warn(kTarget, "the page's process does not answer");
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet; the old one's callbacks are gone.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageView*>(data)->listeners_.clear();
    if (event == WEBKIT_LOAD_FINISHED) first_load_over(static_cast<PageView*>(data));
  }
};

PageView::PageView(Options options) : options_(std::move(options)), glue_(std::make_unique<Glue>()) {
#ifdef TVA_DEV_OVERRIDES
  glue_->hold_file = paths::env("TVA_HOLD_PAGE");
#endif
  // Run as root for another user's home, the engine's own processes are root's, and what
  // they stored in the home would be root's: the page's data then lives in memory only.
  glue_->context = files::acting_identity() ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_set_cache_model(glue_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(glue_->context, std::string(kAppScheme).c_str(), &Glue::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(glue_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  glue_->content = webkit_user_content_manager_new();
  std::string allow = std::string(kAppOrigin) + "/*";
  // Patterns name no port: the development server's host stands for it, and the handler
  // checks the whole origin.
  std::string allow_dev = options_.dev_page ? "http://127.0.0.1/*" : allow;
  const char* allow_list[] = {allow.c_str(), allow_dev.c_str(), nullptr};
  std::string bridge(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(glue_->content, script);
  webkit_user_script_unref(script);
  if (options_.extra_script) {
    WebKitUserScript* extra =
        webkit_user_script_new(options_.extra_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(glue_->content, extra);
    webkit_user_script_unref(extra);
  }
  g_signal_connect(glue_->content, "script-message-with-reply-received::tva", G_CALLBACK(&Glue::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(glue_->content, "tva", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", glue_->context, "user-content-manager",
                                       glue_->content, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  turn_off_media(settings);
  if (options_.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Glue::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Glue::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&Glue::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Glue::on_process_ended), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(&Glue::on_responsive_changed), this);

  glue_->stack = GTK_STACK(g_object_ref_sink(gtk_stack_new()));
  gtk_stack_add_named(glue_->stack, GTK_WIDGET(view_), "page");
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_stack_set_visible_child_name(glue_->stack, "page");
}

PageView::~PageView() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(glue_->content, this);
  webkit_user_content_manager_unregister_script_message_handler(glue_->content, "tva");
  // A request still held is ended as cancelled, so that no load waits on it.
  for (WebKitURISchemeRequest* request : glue_->end_hold()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page's view is gone");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    g_object_unref(request);
  }
  g_object_unref(view_);
  g_object_unref(glue_->stack);
  g_object_unref(glue_->content);
  g_object_unref(glue_->context);
}

GtkWidget* PageView::widget() const { return GTK_WIDGET(glue_->stack); }

void PageView::load() {
  webkit_web_view_load_uri(view_, options_.dev_page.value_or(std::string(kAppStartUri)).c_str());
}

bool PageView::is_own_page(std::string_view uri) const {
  return is_app_page(uri) || (options_.dev_page && uri.starts_with(*options_.dev_page));
}

bool PageView::listens(std::string_view event) const { return listeners_.listens(event); }

void PageView::end_for_good() {
  ended_for_good_ = true;
  webkit_web_view_terminate_web_process(view_);
  end_webkit_children();
}

namespace {

// The deliveries of one event whose taking someone waits for: outlives the view, as WebKit
// finishes each call (or fails it) in its own time.
struct Deliveries {
  std::function<void(bool)> taken;  // emptied once called
  std::size_t left = 0;
  void finished(bool ok) {
    --left;
    if (taken && (ok || left == 0)) std::exchange(taken, nullptr)(ok);
  }
};

}  // namespace

void PageView::emit(std::string_view event, const json::Json& payload, std::function<void(bool taken)> taken) {
  auto deliveries = listeners_.deliveries(event, payload);
  std::shared_ptr<Deliveries> watch;
  if (taken) {
    if (deliveries.empty()) return taken(false);
    watch = std::make_shared<Deliveries>(Deliveries{std::move(taken), deliveries.size()});
  }
  for (auto& d : deliveries) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "id", g_variant_new_double(static_cast<double>(d.handler)));
    g_variant_dict_insert_value(&args, "message", g_variant_new_string(d.message.c_str()));
    std::function<void(bool)> done;
    // The bridge answers true only when a handler of the page ran with the event.
    if (watch) done = [watch](bool ok) { watch->finished(ok); };
    call_page(view_, "return window.__TVA_BRIDGE__.dispatch(id, message);", g_variant_dict_end(&args), std::move(done));
  }
}

}  // namespace tolvara::shell
