// The page's side of the shell, without WebKit: which pages may call commands, how one
// message of the page is routed, the page's event listeners, and the reply text.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/command.hpp"
#include "platform/json.hpp"

namespace tolvara::shell {

// The page is served from "tva://app/"; that origin alone may call commands.
inline constexpr std::string_view kAppScheme = "tva";
inline constexpr std::string_view kAppOrigin = "tva://app";
inline constexpr std::string_view kAppStartUri = "tva://app/index.html";

// The path of an address at the app's origin ("/index.html"), without query or fragment;
// nothing for any other origin (another scheme or host, a port, user information).
std::optional<std::string> app_path(std::string_view uri);
inline bool is_app_page(std::string_view uri) { return app_path(uri).has_value(); }

// Addresses that a link of the page may open in the desktop's browser.
bool is_web_address(std::string_view uri);

// {"ok": value} or {"err": value}, as the bridge script reads it.
std::string encode_reply(const kernel::Reply& reply);

// Where the answer to one message of the page goes: the document that sent it (the token its
// bridge made when it started) and the number of the call there. The answer is handed to the
// bridge as plain text, in a call of the page's function made for it.
struct ReplyAddress {
  std::string page;
  std::uint64_t call = 0;
  bool operator==(const ReplyAddress&) const = default;
};

// The address a message of the page carries; nothing when it has none (not the bridge's).
std::optional<ReplyAddress> reply_address(std::string_view text);

// The page's function that takes an answer, and its arguments' names.
inline constexpr std::string_view kAnswerCall = "return window.__TVA_BRIDGE__.answer(page, call, reply);";

// The page's listeners: event name -> (event id, callback number). Used on the main thread.
class EventListeners {
 public:
  std::uint64_t listen(std::string event, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t event_id);
  // The page went away: its callbacks are gone.
  void clear() { listeners_.clear(); }
  bool listens(std::string_view event) const;

  struct Delivery {
    std::uint64_t handler;
    std::string message;  // JSON text {event, id, payload}
  };
  std::vector<Delivery> deliveries(std::string_view event, const json::Json& payload) const;

 private:
  struct Listener {
    std::string event;
    std::uint64_t id;
    std::uint64_t handler;
  };
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

// Hands a reply to the page exactly once. If the last holder lets go without answering,
// the page gets an error instead of a promise that never settles.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(kernel::Reply)> send) : send_(std::move(send)) {}
  ~ReplyOnce();
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void answer(kernel::Reply reply);

 private:
  std::function<void(kernel::Reply)> send_;
  std::atomic<bool> done_{false};
};

// Whether the page is loaded again after its process ended: yes, unless it ended
// `kLimit` times within `kWindow`; then the window shows a plain message instead of
// loading a page that keeps dying.
class PageRestarts {
 public:
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};
  bool reload_after_end(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

using Dispatch = std::function<bool(kernel::Call)>;

// Routes one message of the page (the text JSON.stringify({cmd, args})): the two event
// commands are answered here, every other "plugin:" name is refused, the rest goes to
// dispatch; a name dispatch does not take is answered "Command {name} not found".
void route_message(std::string_view text, EventListeners& listeners, const Dispatch& dispatch,
                   std::shared_ptr<ReplyOnce> reply);

}  // namespace tolvara::shell
