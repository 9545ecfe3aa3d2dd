// The service maker's own programs: the IDE TOLVARA Desktop ("ide", `tolvara-ide`), the
// command-line agent ("cli", `tolvara`) and the editor extension ("extension",
// "tolvara.tolvara-agent"). What is installed, the latest releases, and installs that run
// as setup runs (one at a time, followed by the page like a setup).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/environment.hpp"

namespace tolvara::tools {

// The places outside the home folder that the suite looks at, and how long its commands
// may take. Tests point them into their own folders.
struct SuiteSystem {
  std::filesystem::path system_ide = "/usr/bin/tolvara-ide";  // the system package's IDE
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  std::vector<std::filesystem::path> code_paths = {"/usr/bin/code", "/snap/bin/code"};
  std::chrono::milliseconds agent_limit = std::chrono::seconds(5);  // the agent's "--version"
  std::chrono::milliseconds dpkg_limit = std::chrono::seconds(5);
};
void set_suite_system(SuiteSystem system);

struct ReleaseFile {
  std::string platform;
  std::string kind;  // appimage, app or archive
  std::string name;
  std::uint64_t size = 0;
  std::string url;
  std::string sha256;
};

struct Release {
  std::string version;
  std::vector<ReleaseFile> files;
};

// A release as the "data" of the service's answer; the error names what is wrong.
std::expected<Release, std::string> read_release(const json::Json& value);

// The first file for this system ("linux-x64", an AppImage).
std::optional<ReleaseFile> release_file_for_system(const std::vector<ReleaseFile>& files);

// The latest release of a suite program; with a current version that reads as a semantic
// version, the service learns it too. Nothing on any failure.
Task<std::optional<Release>> fetch_release(const http::Client& client, std::string id,
                                           std::optional<std::string> current);

struct IdeRelease {
  Release release;
  ReleaseFile file;
};
// The IDE's release and its file for this system, only when the file is at the service's
// download address for that version, has a plain name, a SHA-256 digest and a size, and the
// version reads; otherwise "no TOLVARA Desktop release for this system yet".
Task<kernel::ApiResult<IdeRelease>> find_ide_release(const http::Client& client);

struct InstalledIde {
  std::string path;
  std::optional<std::string> version;
};
// The IDE this suite installed in the home folder, else the system package's; with its
// version when it can be read.
std::optional<InstalledIde> installed_ide();
// The same path, without asking for the version.
std::optional<std::string> installed_ide_path();

struct EditorRow {
  std::string_view name;
  std::string_view folder;  // under the home folder
};
std::span<const EditorRow> extension_editors();

struct FoundExtension {
  std::string editor;
  std::string version;
};
std::optional<FoundExtension> installed_extension_version(const std::filesystem::path& home, const EditorRow& row);

// The editor's command line: found on the search path, else at a system place.
std::optional<std::filesystem::path> find_code_cli(const Environment& environment);

// less, equal or greater by semantic-version precedence (see semver::compare_texts).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The IDE's install script: argument 0 the version, 1 the quoted address, 2 the digest in
// lower case, 3 the message for a digest that does not match.
std::string ide_install_script(const IdeRelease& ide, std::string_view lang);

// The page's commands.
Task<kernel::ApiResult<json::Json>> suite_apps(const kernel::App& app);
Task<kernel::ApiResult<json::Json>> suite_install(const kernel::App& app, std::string id, std::string lang);
Task<kernel::ApiResult<json::Json>> suite_install_info(const kernel::App& app, std::string id);
// Starts the installed IDE and leaves it running on its own.
kernel::ApiResult<json::Json> suite_open_ide();

}  // namespace tolvara::tools
