// Usage and request history: what the user's keys consumed, a page of the routed-request
// log, and one routed request. The page's filters become the query string.
#pragma once

#include <string_view>

#include "kernel/command.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// The filters each list sends, in the order they are sent.
inline constexpr std::string_view kUsageQueryKeys[] = {"from",       "to",       "public_model",
                                                       "api_key_id", "currency", "granularity"};
inline constexpr std::string_view kRequestsQueryKeys[] = {"status", "model", "api_key_id", "from",
                                                          "to",     "page",  "per_page",   "with_total"};

// A routed request's id: 1 to 100 ASCII letters, digits, "_" or "-".
bool valid_request_id(std::string_view text);

Task<kernel::Answer> usage_breakdown(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> requests_list(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> request_detail(const kernel::App& app, const kernel::Args& args);

}  // namespace tolvara::account
