#include "platform/desktop_notify.hpp"

#include <gio/gio.h>

#include <string>

namespace tolvara::desktop_notify {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, std::string> show(std::string_view summary, std::string_view body,
                                      std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  std::string summary_text(summary);
  std::string body_text = escape_markup(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "TOLVARA Connect", 0u, "", summary_text.c_str(), body_text.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "the notification service did not answer";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace tolvara::desktop_notify
