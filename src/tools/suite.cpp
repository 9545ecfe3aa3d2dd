#include "tools/suite.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/api.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/files.hpp"
#include "platform/semver.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tools/install.hpp"
#include "tools/script_process.hpp"
#include "tools/setup_runner.hpp"
#include "tools/tool_status.hpp"
#include "tools/environment.hpp"

namespace tolvara::tools {

using json::Json;
using kernel::ApiResult;
using kernel::other_error;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtensionId = "tolvara.tolvara-agent";
constexpr std::string_view kNoIdeRelease = "no TOLVARA Desktop release for this system yet";
// The file kind that this system's word ("linux") takes.
constexpr std::string_view kSystemKind = "appimage";

constexpr std::array<EditorRow, 5> kEditors{{
    {"VS Code", ".vscode/extensions"},
    {"VS Code Insiders", ".vscode-insiders/extensions"},
    {"Cursor", ".cursor/extensions"},
    {"Windsurf", ".windsurf/extensions"},
    {"VSCodium", ".vscode-oss/extensions"},
}};

std::mutex& system_mutex() {
  static std::mutex mu;
  return mu;
}
SuiteSystem& system_slot() {
  static SuiteSystem system;
  return system;
}
SuiteSystem current_system() {
  std::lock_guard lock(system_mutex());
  return system_slot();
}

fs::path own_ide() { return home_folder() / ".local" / "bin" / "tolvara-ide"; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The scheme the suite's scripts may fetch the service's files over: https, or http for
// a service on this computer.
std::string_view service_scheme() {
  auto address = url::parse(account::api_base_url());
  bool local_http = address && address->scheme == "http" && address->host &&
                    http::is_loopback_literal(address->host->text);
  return local_http ? "http" : "https";
}

std::string cli_installer_url() { return account::api_base_url() + "/api/v1/agent/install.sh"; }

std::string extension_command(const fs::path& code) {
  return fmt::format("{} --install-extension {} --force", shell_quote(path_text(code)), kExtensionId);
}

// The agent's path and, when its "--version" says "tolvara {version}", its version.
struct Agent {
  std::optional<std::string> path;
  std::optional<std::string> version;
};

Agent find_agent(const Environment& environment, std::chrono::milliseconds limit) {
  Agent agent;
  std::vector<fs::path> candidates;
  if (auto found = environment.find_tool("tolvara")) candidates.push_back(*found);
  candidates.push_back(home_folder() / ".local" / "bin" / "tolvara");
  for (const auto& candidate : candidates) {
    if (!shell_env::is_executable_file(candidate)) continue;
    agent.path = path_text(candidate);
    auto run = run_bounded(candidate.native(), {"--version"}, environment_with({}), limit, 64u << 10);
    if (!run || run->timed_out) break;
    const std::string output = text::utf8_lossy(run->out);
    std::vector<std::string_view> words;
    std::string_view rest = output;
    while (words.size() < 2) {
      while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      auto end = std::find_if(rest.begin(), rest.end(), is_ascii_space) - rest.begin();
      words.push_back(rest.substr(0, static_cast<std::size_t>(end)));
      rest.remove_prefix(static_cast<std::size_t>(end));
    }
    if (words.size() == 2 && words[0] == "tolvara" && semver::parse(words[1])) agent.version = std::string(words[1]);
    break;
  }
  return agent;
}

std::optional<std::string> package_version(const SuiteSystem& system) {
  auto run = run_bounded(system.dpkg_query.native(), {"-W", "-f=${Version}", "tolvara-ide"}, environment_with({}),
                         system.dpkg_limit, 64u << 10);
  if (!run || run->timed_out || run->code != 0) return std::nullopt;
  std::string version(text::trim_white_space(text::utf8_lossy(run->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

std::optional<InstalledIde> find_ide(bool with_version) {
  const fs::path own = own_ide();
  if (shell_env::is_executable_file(own)) {
    InstalledIde ide{path_text(own), std::nullopt};
    if (!with_version) return ide;
    auto text = files::read_file(home_folder() / ".local" / "share" / "tolvara-ide" / "VERSION");
    if (text && text::valid_utf8(*text)) {
      std::string trimmed(text::trim_white_space(*text));
      if (semver::parse(trimmed)) ide.version = std::move(trimmed);
    }
    return ide;
  }
  const SuiteSystem system = current_system();
  if (shell_env::is_executable_file(system.system_ide)) {
    InstalledIde ide{path_text(system.system_ide), std::nullopt};
    if (with_version) ide.version = package_version(system);
    return ide;
  }
  return std::nullopt;
}

// What suite_apps finds on this computer.
struct LocalFindings {
  Agent agent;
  std::optional<InstalledIde> ide;
  std::vector<FoundExtension> extensions;
  bool code_cli = false;
};

LocalFindings look_around(const Environment& environment) {
  const SuiteSystem system = current_system();
  LocalFindings found;
  found.agent = find_agent(environment, system.agent_limit);
  found.ide = installed_ide();
  const fs::path home = home_folder();
  for (const auto& row : kEditors) {
    if (auto extension = installed_extension_version(home, row)) found.extensions.push_back(std::move(*extension));
  }
  found.code_cli = find_code_cli(environment).has_value();
  return found;
}

bool newer(const std::optional<std::string>& latest, const std::optional<std::string>& version) {
  return latest && version && compare_versions(*latest, *version) == std::strong_ordering::greater;
}

Json app_entry(std::string_view id, const std::optional<std::string>& path, const std::optional<std::string>& version,
               const std::optional<Release>& release, bool can_install) {
  std::optional<std::string> latest;
  if (release) latest = release->version;
  Json entry = Json::object();
  entry["id"] = id;
  entry["installed"] = path.has_value();
  entry["version"] = json::or_null(version);
  entry["path"] = json::or_null(path);
  entry["latest"] = json::or_null(latest);
  entry["update"] = path.has_value() && newer(latest, version);
  entry["can_install"] = can_install;
  entry["editors"] = Json::array();
  return entry;
}

Json extension_entry(const std::vector<FoundExtension>& found, bool code_cli) {
  std::optional<std::string> version;
  Json editors = Json::array();
  for (const auto& extension : found) {
    if (!version || compare_versions(extension.version, *version) != std::strong_ordering::less) {
      version = extension.version;
    }
    editors.push_back(extension.editor);
  }
  Json entry = Json::object();
  entry["id"] = "extension";
  entry["installed"] = !found.empty();
  entry["version"] = json::or_null(version);
  entry["path"] = nullptr;
  entry["latest"] = nullptr;
  entry["update"] = false;
  entry["can_install"] = code_cli;
  entry["editors"] = std::move(editors);
  return entry;
}

// Starts the program with nothing on its standard streams, in a session of its own, and
// lets it live on; a thread of its own collects it when it ends.
ApiResult<void> start_on_its_own(const std::string& program) {
  auto started = shell_env::spawn_quietly({program});
  if (!started) return std::unexpected(other_error(started.error().message));
  const pid_t pid = *started;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

void set_suite_system(SuiteSystem system) {
  std::lock_guard lock(system_mutex());
  system_slot() = std::move(system);
}

std::expected<Release, std::string> read_release(const Json& value) {
  auto text = [](const Json& object, std::string_view name) -> std::expected<std::string, std::string> {
    auto member = json::text_member(object, name);
    if (!member) return std::unexpected(fmt::format("`{}` is missing or not a string", name));
    return std::move(*member);
  };
  if (!value.is_object()) return std::unexpected("the release is not an object");
  Release release;
  auto version = text(value, "version");
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  const Json* files = json::find_member(value, "files");
  if (!files || !files->is_array()) return std::unexpected("`files` is missing or not a list");
  for (const auto& element : *files) {
    if (!element.is_object()) return std::unexpected("a release file is not an object");
    ReleaseFile file;
    for (auto [name, into] : {std::pair{"platform", &file.platform}, std::pair{"kind", &file.kind},
                              std::pair{"name", &file.name}, std::pair{"url", &file.url},
                              std::pair{"sha256", &file.sha256}}) {
      auto member = text(element, name);
      if (!member) return std::unexpected(member.error());
      *into = std::move(*member);
    }
    auto size = json::u64_member(element, "size");
    if (!size) return std::unexpected("`size` is missing or not an unsigned number");
    file.size = *size;
    release.files.push_back(std::move(file));
  }
  return release;
}

std::optional<ReleaseFile> release_file_for_system(const std::vector<ReleaseFile>& files) {
  for (const auto& file : files) {
    if (file.platform == http::kPlatform && file.kind == kSystemKind) return file;
  }
  return std::nullopt;
}

Task<std::optional<Release>> fetch_release(const http::Client& client, std::string id,
                                           std::optional<std::string> current) {
  std::string path = fmt::format("/api/v1/agent/releases/{}/latest?platform={}", id, http::kPlatform);
  // The version goes into the query escaped: a "+" of build metadata would read as a space.
  if (current && semver::parse(*current)) path += "&current_version=" + url::encode_component(*current);
  http::Request request;
  request.url = account::api_url(path);
  std::optional<Release> release;
  try {
    auto answer = co_await client.send(std::move(request));
    if (answer) {
      auto read = account::read_answer<Release>(*answer, read_release);
      if (read) release = std::move(*read);
    }
  } catch (const std::exception&) {
  }
  co_return release;
}

Task<ApiResult<IdeRelease>> find_ide_release(const http::Client& client) {
  const auto refused = [] { return std::unexpected(other_error(kNoIdeRelease)); };
  auto release = co_await fetch_release(client, "ide", std::nullopt);
  if (!release) co_return refused();
  auto file = release_file_for_system(release->files);
  if (!file) co_return refused();
  const std::string expected_url =
      fmt::format("{}/api/v1/agent/releases/ide/download/{}/", account::api_base_url(), release->version) + file->name;
  if (file->url != expected_url || !is_plain_file_name(file->name) || !is_sha256_hex(file->sha256) ||
      file->size == 0 || !semver::parse(release->version)) {
    co_return refused();
  }
  co_return IdeRelease{std::move(*release), std::move(*file)};
}

std::optional<InstalledIde> installed_ide() { return find_ide(true); }

std::optional<std::string> installed_ide_path() {
  auto ide = find_ide(false);
  if (!ide) return std::nullopt;
  return std::move(ide->path);
}

std::span<const EditorRow> extension_editors() { return kEditors; }

std::optional<FoundExtension> installed_extension_version(const fs::path& home, const EditorRow& row) {
  auto text = files::read_file(home / row.folder / "extensions.json");
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto list = json::parse(*text, json::RepeatedMembers::last_counts);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& element : *list) {
    const Json* identifier = json::find_member(element, "identifier");
    auto id = identifier ? json::text_member(*identifier, "id") : std::nullopt;
    if (!id || !equal_ignoring_ascii_case(*id, kExtensionId)) continue;
    if (auto version = json::text_member(element, "version")) return FoundExtension{std::string(row.name), *version};
  }
  return std::nullopt;
}

std::optional<fs::path> find_code_cli(const Environment& environment) {
  if (auto found = environment.find_tool("code")) return found;
  for (const auto& candidate : current_system().code_paths) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) { return semver::compare_texts(a, b); }

std::string ide_install_script(const IdeRelease& ide, std::string_view lang) {
  std::string_view mismatch = lang == "en" ? "The downloaded file does not match its sha256: nothing was installed."
                                           : "File tải về không khớp sha256: chưa cài gì.";
  return fmt::format(
      "set -e\n"
      "mkdir -p \"$HOME/.local/bin\" \"$HOME/.local/share/tolvara-ide\"\n"
      "echo \"TOLVARA Desktop {0}\"\n"
      "curl -fL --retry 2 -o \"$HOME/.local/bin/tolvara-ide.new\" {1}\n"
      "echo \"{2}  $HOME/.local/bin/tolvara-ide.new\" | sha256sum -c - || "
      "{{ rm -f \"$HOME/.local/bin/tolvara-ide.new\"; echo \"::tva::fail::ide::{3}\"; exit 1; }}\n"
      "chmod 755 \"$HOME/.local/bin/tolvara-ide.new\"\n"
      "mv \"$HOME/.local/bin/tolvara-ide.new\" \"$HOME/.local/bin/tolvara-ide\"\n"
      "echo \"{0}\" > \"$HOME/.local/share/tolvara-ide/VERSION\"\n"
      "echo \"::tva::ok::ide::$HOME/.local/bin/tolvara-ide\"\n",
      ide.release.version, shell_quote(ide.file.url), ascii_lower(ide.file.sha256), mismatch);
}

Task<ApiResult<Json>> suite_apps(const kernel::App& app) {
  kernel::AppState& state = app.state();
  const Environment* environment = &state.services.tool_environment;
  LocalFindings found;
  try {
    found = co_await runtime::on_blocking([environment] { return look_around(*environment); });
  } catch (const std::exception&) {
    // Nothing found counts as nothing installed.
  }

  // Both releases at the same time.
  const http::Client& client = *state.http_client;
  std::optional<std::string> ide_version;
  if (found.ide) ide_version = found.ide->version;
  auto ex = co_await asio::this_coro::executor;
  auto [order, cli_error, cli_release, ide_error, ide_release] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, fetch_release(client, "cli", found.agent.version), asio::deferred),
          asio::co_spawn(ex, fetch_release(client, "ide", ide_version), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (cli_error) cli_release.reset();
  if (ide_error) ide_release.reset();

  std::optional<std::string> ide_path;
  if (found.ide) ide_path = found.ide->path;
  bool ide_installable = ide_release && release_file_for_system(ide_release->files).has_value();
  Json apps = Json::array();
  apps.push_back(app_entry("cli", found.agent.path, found.agent.version, cli_release, true));
  apps.push_back(app_entry("ide", ide_path, ide_version, ide_release, ide_installable));
  apps.push_back(extension_entry(found.extensions, found.code_cli));
  co_return apps;
}

Task<ApiResult<Json>> suite_install(const kernel::App& app, std::string id, std::string lang) {
  std::string script;
  if (id == "cli") {
    // The service's installer is fetched whole before it runs: a failed download fails the run.
    script = "set -e\n" + download_then_run(service_scheme(), "-fsSL", cli_installer_url(), "sh");
  } else if (id == "ide") {
    auto ide = co_await find_ide_release(*app.state().http_client);
    if (!ide) co_return std::unexpected(std::move(ide.error()));
    script = ide_install_script(*ide, lang);
  } else if (id == "extension") {
    auto code = find_code_cli(app.state().services.tool_environment);
    if (!code) co_return std::unexpected(other_error("VS Code's `code` command was not found"));
    script = fmt::format("set -e\n{}\n", extension_command(*code));
  } else {
    co_return std::unexpected(other_error("unknown TOLVARA app"));
  }
  auto run = co_await start_setup(app, std::move(script));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return Json(*run);
}

Task<ApiResult<Json>> suite_install_info(const kernel::App& app, std::string id) {
  Json info = Json::object();
  if (id == "cli") {
    info["command"] = fmt::format("curl -fsSL {} | sh", shell_quote(cli_installer_url()));
  } else if (id == "ide") {
    auto ide = co_await find_ide_release(*app.state().http_client);
    if (!ide) co_return std::unexpected(std::move(ide.error()));
    std::uint64_t mebibytes = ide->file.size / 1'048'576 + (ide->file.size % 1'048'576 != 0 ? 1 : 0);
    info["command"] = fmt::format("TOLVARA Desktop {}: {} ({} MB, sha256 {})", ide->release.version, ide->file.url,
                                  mebibytes, ide->file.sha256);
  } else if (id == "extension") {
    auto code = find_code_cli(app.state().services.tool_environment);
    if (!code) co_return std::unexpected(other_error("VS Code's `code` command was not found"));
    info["command"] = extension_command(*code);
  } else {
    co_return std::unexpected(other_error("unknown TOLVARA app"));
  }
  co_return info;
}

ApiResult<Json> suite_open_ide() {
  auto path = installed_ide_path();
  if (!path) return std::unexpected(other_error("TOLVARA Desktop is not installed"));
  if (auto started = start_on_its_own(*path); !started) return std::unexpected(std::move(started.error()));
  return Json(nullptr);
}

}  // namespace tolvara::tools
