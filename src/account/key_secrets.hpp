// API key secrets and what a key can do. The service shows a key's secret only when asked;
// the answer is kept in memory for the rest of the session (never written anywhere), so
// later uses of the same key send nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::account {

// The secret of the key with that id: from the cache, or revealed by the service and then
// kept. The id is used exactly as given (case included); it must be UUID text.
Task<kernel::ApiResult<std::string>> key_secret_of(kernel::AppState& state, std::string key_id);

// Puts a secret into the cache, replacing an older one of the same id.
Task<void> remember_key_secret(kernel::AppState& state, std::string key_id, std::string secret);

// The secrets the cache holds now: the keys the program keeps for the signed-in account.
Task<std::vector<std::string>> kept_key_secrets(kernel::AppState& state);

// Whether the secret is the secret of one of the signed-in account's keys: a kept one, or
// else one the service reveals for a key of the account's list whose shown prefix
// ("key_prefix", not empty) it starts with. At most kOwnKeyReveals keys are revealed, in the
// list's order, all within the check's time limit; only the key that matches is kept (as
// key_secret_of keeps it). Whatever the program cannot learn (signed out, the service out of
// reach or too slow, a key without a shown prefix or past the first few) answers false.
Task<bool> is_account_key_secret(kernel::AppState& state, std::string secret);
inline constexpr std::size_t kOwnKeyReveals = 3;
inline constexpr std::chrono::milliseconds kOwnKeyCheckLimit = std::chrono::seconds(10);
// The time limit of is_account_key_secret; tests shorten it. Zero restores the default.
void set_own_key_check_limit(std::chrono::milliseconds limit);

// Empties the cache: a new sign-in and a sign-out forget every secret.
Task<void> forget_key_secrets(kernel::AppState& state);

// One model of the service's list as the page shows it, or nothing for an element that
// is not a model: {id, name, context_length, [max_output_tokens], [vision], [documents], chat}.
std::optional<json::Json> model_info(const json::Json& element);
// The models of the service's model list answer ({"data": [...]}) as the page shows them,
// the first of each id, in the answer's order.
json::Json key_model_list(const json::Json& body);

// The longest reply text of a test request, in characters.
inline constexpr std::size_t kTestReplyChars = 400;

Task<kernel::Answer> key_secret(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> key_models(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> test_request(const kernel::App& app, const kernel::Args& args);

}  // namespace tolvara::account
