#include "account/connect_marker.hpp"

#include <filesystem>
#include <string>

#include "account/origins.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvara::account {
namespace {

constexpr std::string_view kMarkerLog = "tolvara_connect_lib::agent_sign_in";

std::string marker_text() {
  json::Json marker = json::Json::object();
  marker["schema"] = 1;
  marker["app"] = "TOLVARA Connect";
  marker["app_version"] = http::kVersion;
  marker["signed_in"] = true;
  marker["site"] = site_base_url();
  marker["api"] = api_base_url();
  marker["link"] = "tolvara://agent-sign-in?url=";
  return json::pretty(marker) + "\n";
}

}  // namespace

void write_connect_marker(bool signed_in) {
  auto home = paths::home_dir();
  if (!home) return;
  const std::filesystem::path path = *home / ".tolvara" / "connect.json";
  if (!signed_in) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  const std::string text = marker_text();
  if (auto current = files::read_file(path); current && *current == text) return;
  // Agents may read the file at any moment: it is replaced whole, never half-written.
  if (auto written = files::write_atomic(path, text); !written) {
    log::warn(kMarkerLog, "could not write the Connect marker: {}", written.error().message);
  }
}

}  // namespace tolvara::account
