// A local coding agent's waiting sign-in request: at most one for the whole process, kept
// for at most 600 s, behind "agent sign-in lock". Links of the program's scheme put it
// there (deep_links.hpp); the agent sign-in commands show, answer and take it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/session.hpp"
#include "platform/url.hpp"

namespace tolvara::account {

inline constexpr std::string_view kAgentSignInLogTarget = "tolvara_connect_lib::agent_sign_in";

// Every text exactly as decoded from the link and from the address it carries.
struct AgentRequest {
  std::string address;  // the service's authorization address that the link carried
  std::string response_type;
  std::string client_id;
  std::string redirect_uri;  // the agent's loopback callback
  std::string code_challenge;
  std::string code_challenge_method;
  std::optional<std::string> state;
  std::optional<std::string> device_name;  // absent when the link's holds only white space
  kernel::MonotonicTime received{};
  // Counts the requests stored in this process, so that a decision can be tied to the
  // very request that was shown.
  std::uint64_t number = 0;

  bool operator==(const AgentRequest&) const = default;
};

// Keeps the request as the waiting one, replacing any other; numbers it.
void put_agent_request(AgentRequest request);
// A copy of the waiting request; one more than 600 s old at now (the monotonic clock) is
// dropped and counts as none.
std::optional<AgentRequest> pending_agent_request(kernel::MonotonicTime now);
// The waiting request (as pending_agent_request sees it); the slot is empty afterwards.
std::optional<AgentRequest> take_agent_request(kernel::MonotonicTime now);

// A decision of the user holds only for the request the page was shown. The page is shown
// a request by the agent sign-in commands that return it; they note its number here (0:
// nothing was shown). A request that no longer waits at now is not noted.
void note_agent_request_shown(std::uint64_t number, kernel::MonotonicTime now);

struct ShownAgentRequest {
  AgentRequest request;
  bool shown = false;  // it is the request the page was shown last
};
// A copy of the waiting request (as pending_agent_request sees it), and whether it is the
// one shown last.
std::optional<ShownAgentRequest> pending_agent_request_shown(kernel::MonotonicTime now);

// The parsed address when the text is an acceptable callback of an agent on this
// computer: http, a loopback host, an explicit port, the path "/callback", and nothing
// else (no user information, query or fragment); at most 200 bytes.
std::optional<url::Url> loopback_callback_url(std::string_view text);

}  // namespace tolvara::account
