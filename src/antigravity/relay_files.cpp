#include "antigravity/relay_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "antigravity/json_fields.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"

namespace tolvara::antigravity {
namespace {

constexpr std::string_view kLogTarget = "tolvara_connect_lib::antigravity::app";

files::IoError sys_error(int err) {
  std::error_code ec(err, std::generic_category());
  return files::IoError{ec, ec.message()};
}

files::IoError own_error(std::string message) { return files::IoError{{}, std::move(message)}; }

// A folder that the relay's files may live in: a real folder (not a link) owned by us (by
// the user whose home it is in, when we run as root for that user).
std::expected<void, files::IoError> check_own_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(own_error(dir.string() + " is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(own_error(dir.string() + " is not a folder"));
  if (st.st_uid != files::file_uid()) {
    return std::unexpected(own_error(dir.string() + " belongs to another user"));
  }
  return {};
}

bool others_may_write(const fs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

fs::path relay_dir_for(const DataDirSources& sources) {
  fs::path data;
  if (sources.xdg_data_home && sources.xdg_data_home->starts_with('/')) {
    data = *sources.xdg_data_home;
  } else if (sources.home) {
    data = *sources.home / ".local/share";
  } else {
    // No home folder: the shared temporary folder, under a name of this user's own.
    data = fs::path(sources.tmpdir.value_or("/tmp")) / ("tolvara-" + std::to_string(sources.uid));
  }
  return data / paths::kIdentifier / "antigravity";
}

fs::path relay_dir() {
  return relay_dir_for(DataDirSources{.xdg_data_home = paths::env("XDG_DATA_HOME"),
                                      .home = paths::home_dir(),
                                      .tmpdir = paths::env("TMPDIR"),
                                      .uid = static_cast<unsigned>(files::file_uid())});
}

std::expected<void, files::IoError> create_relay_dir(const fs::path& folder) {
  std::error_code ec;
  fs::path target = fs::absolute(folder, ec).lexically_normal();
  if (ec) return std::unexpected(files::IoError{ec, ec.message()});
  if (!target.has_filename()) target = target.parent_path();

  fs::path at = target.root_path();
  bool parent_shared = others_may_write(at);
  for (const fs::path& part : target.relative_path()) {
    at /= part;
    bool guarded = parent_shared || at == target;
    if (::mkdir(at.c_str(), guarded ? 0700 : 0777) != 0 && errno != EEXIST) {
      return std::unexpected(sys_error(errno));
    }
    if (guarded) {
      if (auto ok = check_own_folder(at); !ok) return ok;
    } else if (!fs::is_directory(at, ec)) {
      return std::unexpected(ec ? files::IoError{ec, ec.message()} : sys_error(ENOTDIR));
    }
    parent_shared = others_may_write(at);
  }

  // An existing folder that others could enter becomes owner-only.
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && (st.st_mode & 077) != 0) rc = ::fchmod(fd, 0700);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sys_error(err));
  return {};
}

std::expected<void, files::IoError> write_plain_file(const fs::path& path, std::string_view bytes) {
  return files::write_atomic(
      path, bytes,
      files::AtomicWrite{.mode = std::nullopt, .links = files::LinkPolicy::replace_link, .create_parents = false});
}

std::optional<json::Json> read_json_file(const fs::path& path) {
  auto text = files::read_regular_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void set_aside_before_overwrite(const fs::path& path, std::string_view log_target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files::set_aside_unreadable(path, log_target);
}

// relay.json

std::string relay_config_text(const RelayConfig& c) {
  json::Json out = json::Json::object();
  out["api_url"] = c.api_url;
  out["key_id"] = json::or_null(c.key_id);
  out["key_name"] = json::or_null(c.key_name);
  out["key_secret"] = json::or_null(c.key_secret);
  out["models"] = json::Json::object();
  for (const auto& [from, to] : c.models) out["models"][from] = to;  // std::map: ascending byte order
  if (c.paused) out["paused"] = true;
  if (c.list_tolvara) out["list_tolvara"] = true;
  if (!c.listed.empty()) {
    json::Json listed = json::Json::array();
    for (const ListedModel& m : c.listed) {
      json::Json e = json::Json::object();
      e["model"] = m.model;
      e["name"] = m.name;
      if (m.context) e["context"] = *m.context;
      if (m.max_output) e["max_output"] = *m.max_output;
      e["images"] = m.images;
      e["pdf"] = m.pdf;
      e["slot"] = m.slot;
      listed.push_back(std::move(e));
    }
    out["listed"] = std::move(listed);
  }
  if (c.listed_note) out["listed_note"] = *c.listed_note;
  if (c.quota_fallback) out["quota_fallback"] = *c.quota_fallback;
  return json::pretty(out);
}

std::optional<RelayConfig> relay_config_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  FieldReader r(*parsed);
  RelayConfig c;
  c.api_url = r.string_or("api_url", "");
  c.key_id = r.nullable_string("key_id");
  c.key_name = r.nullable_string("key_name");
  c.key_secret = r.nullable_string("key_secret");
  c.models = r.string_map_or_empty("models");
  c.paused = r.bool_or("paused", false);
  c.list_tolvara = r.bool_or("list_tolvara", false);
  if (const json::Json* listed = r.array_or_missing("listed")) {
    for (const json::Json& e : *listed) {
      FieldReader m(e);
      ListedModel l;
      l.model = m.required_string("model");
      l.name = m.required_string("name");
      l.context = m.nullable_u64("context");
      l.max_output = m.nullable_u64("max_output");
      l.images = m.bool_or("images", false);
      l.pdf = m.bool_or("pdf", false);
      l.slot = static_cast<std::uint16_t>(m.required_u64("slot", 0xFFFF));
      if (!m.ok()) return std::nullopt;
      c.listed.push_back(std::move(l));
    }
  }
  c.listed_note = r.nullable_string("listed_note");
  c.quota_fallback = r.nullable_string("quota_fallback");
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<RelayConfig> load_relay_config(const fs::path& folder) {
  auto text = files::read_private_file(folder / kRelayConfigFile);
  if (!text) return std::nullopt;
  return relay_config_from_text(*text);
}

std::expected<void, files::IoError> save_relay_config(const RelayConfig& config, const fs::path& folder) {
  if (auto made = create_relay_dir(folder); !made) return made;
  fs::path path = folder / kRelayConfigFile;
  if (!load_relay_config(folder)) set_aside_before_overwrite(path, kLogTarget);
  return files::write_private_file(path, relay_config_text(config));
}

// relay-state.json

json::Json relay_state_json(const RelayState& s) {
  json::Json out = json::Json::object();
  out["pid"] = s.pid;
  out["version"] = s.version;
  out["at"] = s.at;
  out["listening"] = s.listening;
  out["error"] = json::or_null(s.error);
  return out;
}

std::string relay_state_text(const RelayState& s) {
  return json::pretty(relay_state_json(s));
}

std::optional<RelayState> relay_state_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  FieldReader r(*parsed);
  RelayState s;
  s.pid = static_cast<std::uint32_t>(r.required_u64("pid", 0xFFFFFFFFu));
  s.version = r.required_string("version");
  s.at = r.required_u64("at");
  s.listening = r.required_bool("listening");
  s.error = r.nullable_string("error");
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<RelayState> load_relay_state(const fs::path& folder) {
  auto text = files::read_regular_file(folder / kRelayStateFile);
  if (!text) return std::nullopt;
  return relay_state_from_text(*text);
}

void write_relay_state(const fs::path& folder, bool listening, const std::optional<std::string>& error) {
  RelayState s{.pid = static_cast<std::uint32_t>(::getpid()),
               .version = TVA_VERSION,
               .at = unix_now(),
               .listening = listening,
               .error = error};
  (void)create_relay_dir(folder);
  (void)write_plain_file(folder / kRelayStateFile, relay_state_text(s));
}

}  // namespace tolvara::antigravity
