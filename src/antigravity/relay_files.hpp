// The relay folder and the settings and state files that the desktop program and the relay
// process share there.
//
// The folder holds a private key and an API key secret, so it is created owner-only and
// refused when it is a symbolic link or belongs to another user. Files in it are read
// without following links and replaced whole (temporary file, rename), never written
// through a link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace tolvara::antigravity {

namespace fs = std::filesystem;

inline constexpr std::string_view kRelayConfigFile = "relay.json";
inline constexpr std::string_view kRelayStateFile = "relay-state.json";
inline constexpr std::string_view kSeenModelsFile = "models.json";
inline constexpr std::string_view kListingFile = "listing.json";
inline constexpr std::string_view kRelayLogFile = "relay.log";

// What the data folder is found from; `relay_dir` fills it from the environment.
struct DataDirSources {
  std::optional<std::string> xdg_data_home;  // set and not empty
  std::optional<fs::path> home;              // $HOME, else the user database's home folder
  std::optional<std::string> tmpdir;         // set and not empty
  unsigned uid = 0;
};

// The relay folder for the given sources: {data folder}/{identifier}/antigravity, where
// the data folder is $XDG_DATA_HOME when absolute, else ~/.local/share, else (no home
// folder at all) a per-user folder "tolvara-{uid}" in the temporary folder.
fs::path relay_dir_for(const DataDirSources& sources);
// The relay folder of this process. Builds the path only.
fs::path relay_dir();

// Creates the folder and its missing ancestors. The folder itself, and any ancestor made
// in a folder that others may write to (the temporary folder), is created 0700 and must be
// a real folder owned by this user; an existing relay folder that others could enter is
// made owner-only.
std::expected<void, files::IoError> create_relay_dir(const fs::path& folder);

// A relay file's JSON: read as `files::read_regular_file` does and parsed; nothing when either fails.
std::optional<json::Json> read_json_file(const fs::path& path);

// A file of the relay folder that holds no secret: replaced whole with the ordinary default
// mode (0666 less the umask; an existing file keeps its mode); a link at the path is
// replaced, not followed. The folder is not created.
std::expected<void, files::IoError> write_plain_file(const fs::path& path, std::string_view bytes);

// Before a file that exists but could not be read is overwritten, moves it to name + ".bad"
// and logs where it went. Missing files, folders and links are left alone.
void set_aside_before_overwrite(const fs::path& path, std::string_view log_target);

// One service model added to Antigravity's model list.
struct ListedModel {
  std::string model;
  std::string name;
  std::optional<std::uint64_t> context{};
  std::optional<std::uint64_t> max_output{};
  bool images = false;
  bool pdf = false;
  std::uint16_t slot = 0;

  bool operator==(const ListedModel&) const = default;
};

// relay.json: the relay's settings.
struct RelayConfig {
  std::string api_url;
  std::optional<std::string> key_id;
  std::optional<std::string> key_name;
  std::optional<std::string> key_secret;
  std::map<std::string, std::string> models;  // Antigravity model id -> service model id
  bool paused = false;
  bool list_tolvara = false;
  std::vector<ListedModel> listed;
  std::optional<std::string> listed_note;
  std::optional<std::string> quota_fallback;

  bool operator==(const RelayConfig&) const = default;
};

// relay-state.json: what the relay process last said about itself.
struct RelayState {
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t at = 0;
  bool listening = false;
  std::optional<std::string> error;

  bool operator==(const RelayState&) const = default;
};

std::string relay_config_text(const RelayConfig& config);
std::optional<RelayConfig> relay_config_from_text(std::string_view text);

// Nothing when relay.json cannot be read or is not a settings object.
std::optional<RelayConfig> load_relay_config(const fs::path& folder);
// Writes relay.json owner-only; a relay.json that could not be read is set aside first.
std::expected<void, files::IoError> save_relay_config(const RelayConfig& config, const fs::path& folder);

// Its JSON form: the file's content, and the state in the relay's status answer.
json::Json relay_state_json(const RelayState& state);
std::string relay_state_text(const RelayState& state);
std::optional<RelayState> relay_state_from_text(std::string_view text);
std::optional<RelayState> load_relay_state(const fs::path& folder);
// Writes relay-state.json for this process (its id, this version, the time now); creates
// the folder when needed and ignores every failure.
void write_relay_state(const fs::path& folder, bool listening, const std::optional<std::string>& error);

}  // namespace tolvara::antigravity
