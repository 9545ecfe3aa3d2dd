// The UI language and the application facts the page asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// "vi" unless set to "en".
std::string ui_lang(const kernel::App& app);
std::string ui_lang(const kernel::AppState& state);
// Exactly "vi" gives "vi"; anything else "en". Rebuilds the tray menu when it changes. The
// request that arrived last wins: `arrival` is the call's number (kernel::next_call_number),
// and a request numbered below the one in force changes nothing. Without a number the
// request counts as arriving now.
void set_ui_lang(const kernel::App& app, std::string_view lang, std::uint64_t arrival);
void set_ui_lang(const kernel::App& app, std::string_view lang);

// {version, platform, os, api_url, site_url, device, signed_in, persistent_session}; sets
// the UI language as a request numbered `arrival`.
Task<json::Json> app_info(const kernel::App& app, std::string lang, std::uint64_t arrival);

}  // namespace tolvara::core
