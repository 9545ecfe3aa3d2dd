#include "shell/opener.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

namespace tolvara::shell {

std::expected<void, std::string> open_uri(const std::string& uri) {
  // The display's launch context carries the start-up notice when we are on the main thread.
  GAppLaunchContext* ctx = nullptr;
  if (g_main_context_is_owner(g_main_context_default()) && gdk_display_get_default()) {
    ctx = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default()));
  }
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
  if (ctx) g_object_unref(ctx);
  if (!ok) {
    std::string text = err && err->message ? err->message : "the address could not be opened";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace tolvara::shell
