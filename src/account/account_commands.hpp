// The account's service commands that take an argument: marking one notification read and
// the phone sign-in invitation. (The argument-less ones are rows of thin_command.cpp.)
#pragma once

#include <string_view>

#include "core/command_table.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// An invitation text: exactly 43 bytes of the unpadded URL-safe Base64 alphabet.
bool valid_invite(std::string_view text);

Task<core::Answer> notification_read(const core::App& app, const core::Args& args);
Task<core::Answer> go_qr_invite_status(const core::App& app, const core::Args& args);
Task<core::Answer> go_qr_invite_answer(const core::App& app, const core::Args& args);

}  // namespace tolvara::account
