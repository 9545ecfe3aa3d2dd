// Links of the program's scheme as a local agent makes them: the service's authorization
// address, carried in "tolvara://agent-sign-in?url=...".
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/origins.hpp"
#include "platform/url.hpp"

namespace tolvara::test {

inline constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The text form-encoded, as one value of a query.
inline std::string form(std::string_view text) { return url::serialize_form({{"x", std::string(text)}}).substr(2); }

// The service's authorization address with the given query members changed (nothing
// removes the member), as an agent builds it.
inline std::string authorize_address(std::vector<std::pair<std::string, std::optional<std::string>>> changes = {},
                                     std::string origin = account::site_base_url(),
                                     std::string path = "/oauth/authorize") {
  url::Pairs query = {{"response_type", "code"},
                      {"client_id", "agent-cli"},
                      {"redirect_uri", "http://127.0.0.1:8080/callback"},
                      {"code_challenge", kChallenge},
                      {"code_challenge_method", "S256"},
                      {"state", "agent-state"}};
  for (auto& [name, value] : changes) {
    auto it = std::find_if(query.begin(), query.end(), [&](auto& p) { return p.first == name; });
    if (it != query.end() && !value) {
      query.erase(it);
    } else if (it != query.end()) {
      it->second = *value;
    } else if (value) {
      query.emplace_back(name, *value);
    }
  }
  return origin + path + "?" + url::serialize_form(query);
}

inline std::string agent_link(const std::string& address) { return "tolvara://agent-sign-in?url=" + form(address); }

}  // namespace tolvara::test
