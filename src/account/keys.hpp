// The page's API key commands that do more than one call: making a key (its secret is kept
// for the session, never handed to the page, and the key is recorded on this computer),
// revoking keys, and the record of keys made here.
#pragma once

#include <cstddef>

#include "kernel/command.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// The longest key name sent, in characters, after trimming.
inline constexpr std::size_t kKeyNameChars = 100;
// How many ids of one keys_revoke call are looked at.
inline constexpr std::size_t kRevokeAtMost = 50;

Task<kernel::Answer> key_create(const kernel::App& app, const kernel::Args& args);
Task<kernel::Answer> keys_revoke(const kernel::App& app, const kernel::Args& args);
kernel::Answer device_keys(const kernel::App& app, const kernel::Args& args);

}  // namespace tolvara::account
