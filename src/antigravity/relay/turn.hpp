// The roads of `handle_request` that read what passes: model turns (to the service, or to
// Google with the quota fallback) and the model list (rewritten with the listed models).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "antigravity/quota_rules.hpp"
#include "antigravity/relay/exchange.hpp"
#include "antigravity/relay/shared.hpp"

namespace tolvara::antigravity {

inline constexpr std::size_t kTurnBodyLimit = 134'217'728;
inline constexpr std::size_t kModelListLimit = 8'388'608;
inline constexpr std::size_t kQuotaBodyLimit = 65'536;
// The most of an answer of Google's that the relay collects (the model list, a 429).
inline constexpr std::size_t kCollectedAnswerCap = 67'108'864;

// Whether Google's quota for the model is used up; forgets the entries whose reset passed.
bool is_out_of_quota(RelayShared& shared, std::string_view model);
// Remembers the model until now + delay (600 s for a zero delay, at most 1800 s).
void mark_out_of_quota(RelayShared& shared, std::string_view model, Delay delay);

Task<RelayResponse> model_turn(RelayShared& shared, RelayRequest& request, bool streamed);
Task<RelayResponse> model_list(RelayShared& shared, RelayRequest& request);

// Stores the listing record; whether it differs from the stored one apart from "at".
bool store_listing(RelayShared& shared, json::Json record);

}  // namespace tolvara::antigravity
