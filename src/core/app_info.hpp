// The UI language and the application facts the page asks for.
#pragma once

#include <string>
#include <string_view>

#include "kernel/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// "vi" unless set to "en".
std::string ui_lang(const kernel::App& app);
std::string ui_lang(const kernel::AppState& state);
// Exactly "vi" gives "vi"; anything else "en". Rebuilds the tray menu when it changes.
void set_ui_lang(const kernel::App& app, std::string_view lang);

// {version, platform, os, api_url, site_url, device, signed_in, persistent_session}
Task<json::Json> app_info(const kernel::App& app, std::string lang);

}  // namespace tolvara::core
