// The shape of a thin service command: one request through the API client with a fixed
// method and path, and the answer handed to the page unchanged. The commands without
// arguments are rows of one table; the others check their arguments first and then make
// the same call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

enum class AnswerForm {
  data,         // the envelope's "data" (api_request)
  whole_body,   // the whole body (api_request_raw)
  unused_body,  // the whole body; the command needs none, so an empty successful answer is success
};

// Makes the one request of a thin command and gives its result or ApiError unchanged.
Task<kernel::Answer> service_call(kernel::AppState& state, std::string method, std::string path,
                                  std::optional<json::Json> body, AnswerForm form);

// The body of every command that is a row of the table of argument-less service calls
// (summary, devices_list, notifications_list, notifications_unread,
// notifications_read_all, agent_threads, keys_list, keys_limits, go_qr_invite_create).
Task<kernel::Answer> fixed_service_command(const kernel::App& app, const kernel::Args& args);

// True when the text is min to max bytes long and each byte is an ASCII letter, a digit,
// "-" or "_" (the unpadded URL-safe Base64 alphabet).
bool url_safe_text(std::string_view text, std::size_t min, std::size_t max);

// The "other" error with the text when the check failed, for the commands' local checks.
inline std::optional<kernel::ApiError> refused_unless(bool accepted, std::string_view text) {
  if (accepted) return std::nullopt;
  return kernel::other_error(text);
}

}  // namespace tolvara::account
