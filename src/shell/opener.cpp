#include "shell/opener.hpp"

#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "platform/child_process.hpp"
#include "platform/owner.hpp"

namespace tolvara::shell {
namespace {

std::string error_text(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Runs in the launched program's process before it starts: the user's identity, with
// system calls only (the fork's child of a process with threads). A child that cannot take
// it ends before it runs.
void take_identity(gpointer data) {
  if (!child::take_identity(*static_cast<const files::Identity*>(data))) ::_exit(127);
}

// Run as root for another user's home, the program that shows the address is that user's.
std::expected<void, std::string> open_as(const std::string& uri, GAppLaunchContext* ctx, const files::Identity& who) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_uri(uri.c_str()), g_object_unref);
  GError* err = nullptr;
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> handler(g_file_query_default_handler(file.get(), nullptr, &err),
                                                               g_object_unref);
  if (!handler) return std::unexpected(error_text(err, "no program opens the address"));
  if (!G_IS_DESKTOP_APP_INFO(handler.get())) {
    return std::unexpected(std::string("the program that opens the address cannot be started as user ") +
                           std::to_string(who.uid));
  }
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(handler.get()), &uris, ctx, G_SPAWN_SEARCH_PATH, &take_identity,
      const_cast<files::Identity*>(&who), nullptr, nullptr, &err);
  if (!ok) return std::unexpected(error_text(err, "the address could not be opened"));
  return {};
}

}  // namespace

std::expected<void, std::string> open_uri(const std::string& uri) {
  // The display's launch context carries the start-up notice when we are on the main thread.
  GAppLaunchContext* ctx = nullptr;
  if (g_main_context_is_owner(g_main_context_default()) && gdk_display_get_default()) {
    ctx = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default()));
  }
  std::expected<void, std::string> opened;
  if (auto who = files::acting_identity()) {
    opened = open_as(uri, ctx, *who);
  } else if (GError* err = nullptr; !g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err)) {
    opened = std::unexpected(error_text(err, "the address could not be opened"));
  }
  if (ctx) g_object_unref(ctx);
  return opened;
}

}  // namespace tolvara::shell
