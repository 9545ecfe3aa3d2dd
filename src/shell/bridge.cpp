#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvara::shell {
namespace {

kernel::Reply failure(std::string text) { return {.ok = false, .value = json::Json(std::move(text))}; }

}  // namespace

std::optional<std::string> app_path(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  if (uri.size() < prefix.size()) return std::nullopt;
  // The scheme and host compare without case; everything after the host is the path.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(prefix.size() - 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

bool is_web_address(std::string_view uri) {
  auto starts = [&](std::string_view p) {
    if (uri.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = uri[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return (starts("https://") || starts("http://")) && uri.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::string encode_reply(const kernel::Reply& reply) {
  json::Json out = json::Json::object();
  out[reply.ok ? "ok" : "err"] = reply.value;
  return json::compact(out);
}

std::optional<ReplyAddress> reply_address(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto page = json::text_member(*parsed, "page");
  auto call = json::u64_member(*parsed, "call");
  if (!page || page->empty() || !call) return std::nullopt;
  return ReplyAddress{.page = std::move(*page), .call = *call};
}

std::uint64_t EventListeners::listen(std::string event, std::uint64_t handler) {
  std::uint64_t id = next_id_++;
  listeners_.push_back({std::move(event), id, handler});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t event_id) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == event_id && l.event == event; });
}

bool EventListeners::listens(std::string_view event) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.event == event; });
}

std::vector<EventListeners::Delivery> EventListeners::deliveries(std::string_view event,
                                                                 const json::Json& payload) const {
  std::vector<Delivery> out;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    json::Json message = json::Json::object();
    message["event"] = l.event;
    message["id"] = l.id;
    message["payload"] = payload;
    out.push_back({l.handler, json::compact(message)});
  }
  return out;
}

ReplyOnce::~ReplyOnce() {
  if (!done_.exchange(true)) send_(failure("the command ended without an answer"));
}

void ReplyOnce::answer(kernel::Reply reply) {
  if (!done_.exchange(true)) send_(std::move(reply));
}

bool PageRestarts::reload_after_end(std::chrono::steady_clock::time_point now) {
  ends_.push_back(now);
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  return ends_.size() < static_cast<std::size_t>(kLimit);
}

void route_message(std::string_view text, EventListeners& listeners, const Dispatch& dispatch,
                   std::shared_ptr<ReplyOnce> reply) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply->answer(failure("invalid command message"));
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  json::Json args = parsed->contains("args") ? (*parsed)["args"] : json::Json::object();

  if (name.starts_with("plugin:")) {
    if (name == "plugin:event|listen") {
      auto event = json::text_member(args, "event");
      auto handler = json::u64_member(args, "handler");
      if (!event || !handler) {
        reply->answer(failure(
            kernel::invalid_args(name, !event ? "event" : "handler", "expected an event name and a callback number")));
        return;
      }
      reply->answer({.ok = true, .value = listeners.listen(std::move(*event), *handler)});
    } else if (name == "plugin:event|unlisten") {
      auto event = json::text_member(args, "event");
      auto id = json::u64_member(args, "eventId");
      if (!event || !id) {
        reply->answer(failure(
            kernel::invalid_args(name, !event ? "event" : "eventId", "expected an event name and an event id")));
        return;
      }
      listeners.unlisten(*event, *id);
      reply->answer({.ok = true, .value = nullptr});
    } else {
      reply->answer(failure(fmt::format("{} not allowed", name)));
    }
    return;
  }

  kernel::Call call;
  call.name = name;
  call.args.object = std::move(args);
  call.answer = [reply](kernel::Reply r) { reply->answer(std::move(r)); };
  if (!dispatch(std::move(call))) reply->answer(failure(fmt::format("Command {} not found", name)));
}

}  // namespace tolvara::shell
