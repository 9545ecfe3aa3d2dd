// The page's desktop notifications: a tag per notice, a quiet period per tag, and the time
// each tag was last shown kept in notified.json across restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

inline constexpr std::string_view kNotifiedFile = "notified.json";

// 1 to 160 characters of A-Z, a-z, 0-9, "-", ".", "/", ":" and "_".
bool valid_notification_tag(std::string_view tag);
// Control characters become spaces, white-space runs one space, no space at either end,
// then at most max_chars characters.
std::string clean_text(std::string_view text, std::size_t max_chars);

// notified.json: nothing when the text is not an object of unsigned integers.
std::optional<kernel::NotifiedMap> parse_notified(std::string_view text);
// One compact object.
std::string notified_text(const kernel::NotifiedMap& map);

struct NotifyRequest {
  std::string tag;
  std::string title;
  std::string body;
  std::optional<std::uint64_t> quiet_secs;
};
// Shows a cleaned title and body; the error is the service's text.
using ShowNotification = std::function<std::expected<void, std::string>(const std::string&, const std::string&)>;

// true when shown, false while the tag is quiet. `now` is in unix seconds.
kernel::ApiResult<json::Json> notify_show(kernel::AppState& state, const NotifyRequest& request,
                                          const ShowNotification& show, std::uint64_t now);

// The page command: the notification goes to the desktop's service off the main thread,
// with a short limit.
Task<kernel::ApiResult<json::Json>> notify_show_command(const kernel::App& app, NotifyRequest request);

}  // namespace tolvara::core
