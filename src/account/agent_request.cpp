#include "account/agent_request.hpp"

#include <chrono>
#include <utility>

#include "account/session_store.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {
namespace {

using namespace std::chrono_literals;

// A request counts as waiting until more than this has passed since it arrived.
constexpr auto kAgentRequestLifetime = 600s;
constexpr std::size_t kMaxCallbackBytes = 200;

struct Waiting {
  std::optional<AgentRequest> request;
  std::uint64_t stored = 0;  // how many requests have been stored
  std::uint64_t shown = 0;   // the number of the request the page was shown last
};

// The waiting request, with one expired at now dropped; the slot is locked by the caller.
std::optional<AgentRequest>& fresh(Waiting& slot, kernel::MonotonicTime now) {
  if (slot.request && now - slot.request->received > kAgentRequestLifetime) slot.request.reset();
  return slot.request;
}

runtime::NamedLock<Waiting>& waiting_agent_request() {
  static runtime::NamedLock<Waiting> slot{"agent sign-in lock"};
  return slot;
}

}  // namespace

void put_agent_request(AgentRequest request) {
  auto slot = waiting_agent_request().lock();
  request.number = ++slot->stored;
  slot->request = std::move(request);
}

std::optional<AgentRequest> pending_agent_request(kernel::MonotonicTime now) {
  auto slot = waiting_agent_request().lock();
  return fresh(*slot, now);
}

std::optional<AgentRequest> take_agent_request(kernel::MonotonicTime now) {
  auto request = pending_agent_request(now);
  waiting_agent_request().lock()->request.reset();
  return request;
}

void note_agent_request_shown(std::uint64_t number, kernel::MonotonicTime now) {
  auto slot = waiting_agent_request().lock();
  auto& request = fresh(*slot, now);
  if (number == 0 || (request && request->number == number)) slot->shown = number;
}

std::optional<ShownAgentRequest> pending_agent_request_shown(kernel::MonotonicTime now) {
  auto slot = waiting_agent_request().lock();
  auto& request = fresh(*slot, now);
  if (!request) return std::nullopt;
  return ShownAgentRequest{*request, request->number == slot->shown};
}

std::optional<url::Url> loopback_callback_url(std::string_view text) {
  if (text.size() > kMaxCallbackBytes) return std::nullopt;
  auto address = url::parse(text);
  if (!address || !address->host) return std::nullopt;
  const url::Host& host = *address->host;
  bool loopback = (host.kind == url::HostKind::domain && host.text == "localhost") ||
                  (host.kind == url::HostKind::ipv4 && host.text.starts_with("127.")) ||
                  (host.kind == url::HostKind::ipv6 && host.text == "::1");
  if (!loopback || address->scheme != "http" || !address->port) return std::nullopt;
  if (!address->username.empty() || !address->password.empty()) return std::nullopt;
  if (address->query || address->fragment || address->path != "/callback") return std::nullopt;
  return address;
}

}  // namespace tolvara::account
