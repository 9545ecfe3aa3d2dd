// The account's service commands that take an argument: marking one notification read and
// the phone sign-in invitation. (The argument-less ones are rows of thin_command.cpp.)
#pragma once

#include <string_view>

#include "kernel/command.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// An invitation text: exactly 43 bytes of the unpadded URL-safe Base64 alphabet.
bool valid_invite(std::string_view text);

Task<kernel::Answer> notification_read(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> go_qr_invite_status(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> go_qr_invite_answer(const kernel::App& app, const kernel::Args& args);

}  // namespace tolvara::account
