// Desktop notifications through the session bus's org.freedesktop.Notifications service.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tolvara::desktop_notify {

// The body as markup text: "&", "<" and ">" written as entities, so that a server that reads
// markup shows the text as it is.
std::string escape_markup(std::string_view text);

// Shows one notification under the program's name: the summary and, when not empty, the
// body (escaped here). Blocks the calling thread for at most `limit`; the error is the bus's
// text (no session bus, no notification service, no answer in time, a refusal).
std::expected<void, std::string> show(std::string_view summary, std::string_view body, std::chrono::milliseconds limit);

}  // namespace tolvara::desktop_notify
