// The floor under the desktop start-up benchmark (desktop_startup.sh): the least a
// GTK 3 + WebKitGTK program of this kind does. One window of the program's size, one
// page served from its own URI scheme, and one call from the page's script into C++
// through a script message handler, answered back to the page. When the answer is shown
// and two frames are drawn, the page writes "TVA-BENCH painted" to the console, the same
// mark the benchmark's script makes the program write. It then idles until it is ended.
//
//   webview_floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr char kScheme[] = "floor";
constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body><p id="answer">waiting</p>
<script>
window.webkit.messageHandlers.floor.postMessage('ping').then((answer) => {
  document.getElementById('answer').textContent = answer;
  requestAnimationFrame(() => requestAnimationFrame(() => console.log('TVA-BENCH painted')));
});
</script></body></html>
)";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  gchar* answer = g_strdup_printf("%s: pong", text ? text : "");
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  g_free(answer);
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, &on_scheme_request, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(&on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "floor://localhost/");

  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
