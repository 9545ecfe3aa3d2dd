#include "tools/codex_catalog.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "account/api.hpp"
#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "kernel/args.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "tools/script_process.hpp"
#include "tools/settings_file.hpp"
#include "tools/tool_status.hpp"

namespace tolvara::tools {

using json::Json;
using kernel::ApiResult;
using kernel::other_error;

namespace {

namespace fs = std::filesystem;

// What a refresh found before it downloads anything.
struct CatalogStart {
  bool connected = false;
  std::optional<std::string> cli;
  fs::path path;
  std::optional<std::string> current;  // the catalog's bytes, when it could be read
  std::string search_path;
};

CatalogStart read_start(const Environment& environment) {
  CatalogStart start;
  for (auto& status : detect_all_tools(environment)) {
    if (status.id != "codex") continue;
    start.connected = status.connection == Connection::tolvara;
    start.cli = std::move(status.cli);
  }
  if (!start.connected) return start;
  start.path = codex_catalog_path(environment);
  // A catalog that is not a regular file (a fifo, say) is none, and is never waited on.
  if (auto read = read_settings_file(start.path); read && *read) start.current = std::move((*read)->bytes);
  if (start.current && start.cli) start.search_path = environment.search_path();
  return start;
}

enum class Installed { updated, rejected };

// The list in a temporary file beside the catalog (owner-only), Codex's check of it (when
// its command is known), then the one rename onto the catalog and an fsync of its folder.
// The temporary file is gone afterwards whatever happened; one that a killed program left
// is removed here too.
ApiResult<Installed> install_catalog(const CatalogStart& start, const fs::path& target, const std::string& bytes,
                                     std::chrono::milliseconds check_limit) {
  auto pending = files::PendingFile::create(target, bytes,
                                            files::AtomicWrite{.mode = fs::perms::owner_read | fs::perms::owner_write,
                                                               .links = files::LinkPolicy::write_target,
                                                               .create_parents = false});
  if (!pending) return std::unexpected(other_error(pending.error().message));
  if (start.cli && !check_codex_catalog(*start.cli, pending->temporary(), start.search_path, check_limit)) {
    return Installed::rejected;
  }
  if (auto renamed = pending->commit(); !renamed) {
    return std::unexpected(other_error("failed to persist temporary file: " + renamed.error().message));
  }
  return Installed::updated;
}

}  // namespace

fs::path codex_catalog_path(const Environment& environment) {
  return tool_config_location("codex", environment).folder / "tolvara-models.json";
}

std::optional<std::string> catalog_setting_line(const fs::path& catalog) {
  const std::string& path = catalog.native();
  if (!text::valid_utf8(path)) return std::nullopt;
  std::string line = "model_catalog_json = \"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (u < 0x20 || u == 0x7F) {
      line += fmt::format("\\u{:04X}", u);
    } else {
      line += c;
    }
  }
  line += "\"\n";
  return line;
}

bool check_codex_catalog(const std::string& codex, const fs::path& catalog, const std::string& search_path,
                         std::chrono::milliseconds limit) {
  auto line = catalog_setting_line(catalog);
  if (!line) return false;
  auto folder = files::TempFolder::create("tolvara-codex-check-");
  if (!folder) return false;
  bool accepted = false;
  if (files::write_private_file(folder->path() / "config.toml", *line)) {
    auto run =
        run_bounded(codex, {"debug", "models"},
                    environment_with({{"CODEX_HOME", folder->path().native()}, {"PATH", search_path}}), limit, 0);
    accepted = run && !run->timed_out && run->code == 0;
  }
  return accepted;
}

Task<ApiResult<Json>> codex_catalog_refresh(kernel::AppState& state, std::string key_id,
                                            std::chrono::milliseconds check_limit) {
  if (!kernel::valid_uuid(key_id)) co_return std::unexpected(other_error("invalid key id"));

  const Environment* environment = &state.services.tool_environment;
  CatalogStart start;
  std::string failure;
  try {
    start = co_await runtime::on_blocking([environment] { return read_start(*environment); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return std::unexpected(other_error(failure));
  if (!start.connected || !start.current) co_return Json("absent");

  auto secret = co_await account::key_secret_of(state, key_id);
  if (!secret) co_return std::unexpected(std::move(secret.error()));

  // With the API key itself, not the user's sign-in.
  http::Request request;
  request.url = account::api_url("/api/v1/connect/codex-models.json");
  request.headers.push_back({"Authorization", "Bearer " + *secret});
  request.max_body = kCodexCatalogBytes;
  auto answer = co_await state.http_client->send(std::move(request));
  const auto not_json = [] { return std::unexpected(other_error("the Codex model list is not valid JSON")); };
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::too_large) co_return not_json();
    co_return std::unexpected(kernel::network_error(answer.error()));
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        kernel::ApiError::http(static_cast<std::uint16_t>(answer->status), std::nullopt,
                               fmt::format("the Codex model list could not be downloaded ({} {})", answer->status,
                                           account::reason_phrase(answer->status))));
  }
  const std::string& body = answer->body;
  if (body.empty() || body.size() > kCodexCatalogBytes ||
      !json::parse(body, json::RepeatedMembers::last_counts).has_value()) {
    co_return not_json();
  }
  if (body == *start.current) co_return Json("same");

  // A catalog that is a link is replaced at its target.
  const std::string* bytes = &body;
  const CatalogStart* found = &start;
  auto installed = co_await runtime::on_blocking([found, bytes, check_limit]() -> ApiResult<Installed> {
    return install_catalog(*found, found->path, *bytes, check_limit);
  });
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return Json(*installed == Installed::updated ? "updated" : "rejected");
}

}  // namespace tolvara::tools
