#include "platform/folder_vars.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/text.hpp"

namespace tolvara::folder_vars {

namespace fs = std::filesystem;

namespace {

// The folders, each with a default that is used when it is left out, then the places that a
// library the program loads or starts writes in when told to (none by default).
constexpr std::size_t kFolders = 10;
constexpr std::string_view kNames[] = {
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "CODEX_HOME",
    "CLAUDE_CONFIG_DIR", "GEMINI_CLI_HOME", "QWEN_HOME",
    // The secrets of every TLS connection: libcurl with OpenSSL, and GnuTLS (the web
    // engine's network process, through glib-networking).
    "SSLKEYLOGFILE",
    // GLib's D-Bus client makes the folder of its cookie keyring.
    "G_DBUS_COOKIE_SHA1_KEYRING_DIR",
    // libsecret's keyring file (with its file backend).
    "SECRET_FILE_TEST_PATH",
    // GStreamer, in the web engine's web process: its debug log, pipeline graphs and the
    // plugin registry it saves.
    "GST_DEBUG_FILE", "GST_DEBUG_DUMP_DOT_DIR", "GST_REGISTRY", "GST_REGISTRY_1_0",
    // The web engine's own media graphs, and its JavaScript engine's profiles and dumps.
    "WEBKIT_GST_HARNESS_DUMP_DIR", "JSC_PROFILER_PATH", "JSC_jitDumpDirectory", "JSC_textMarkersDirectory",
    "JSC_samplingProfilerPath", "JSC_dumpJITMemoryPath",
    // The graphics layer's shader dumps (when its feature overrides turn them on).
    "ANGLE_SHADER_DUMP_PATH",
    // Mesa: the shader cache, shader dumps and captures, and its traces.
    "MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR", "MESA_SHADER_DUMP_PATH", "MESA_SHADER_CAPTURE_PATH",
    "MESA_SPIRV_FAIL_DUMP_PATH", "GALLIUM_HUD_DUMP_DIR", "GALLIUM_TRACE", "GPU_TRACEFILE",
    // PulseAudio's client library (GStreamer's sound output): the folders it makes and closes
    // to its user, and the cookie file it writes; the configuration it reads, which names the
    // server and the cookie it sends there (a folder that also takes the cookie it makes, and a
    // file), and the servers it connects to (a list).
    "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE", "PULSE_CONFIG_PATH", "PULSE_CLIENTCONFIG", "PULSE_SERVER",
    // fontconfig: the folders of its configuration (a list), its configuration file (which
    // names the folders it writes its caches in; a relative name is looked up in those
    // folders, so the list comes first) and the root it reads and writes everything under.
    "FONTCONFIG_PATH", "FONTCONFIG_FILE", "FONTCONFIG_SYSROOT",
    // The loader's debug output (files <value>.<pid>) and profile folder. The loader has read
    // them before the program starts; left out, the program's children do not get them. Run
    // as root they are always left out (loader_variable).
    "LD_DEBUG_OUTPUT", "LD_PROFILE_OUTPUT",
};
static_assert(kNames[kFolders - 1] == "QWEN_HOME" && kNames[kFolders] == "SSLKEYLOGFILE");

// The variables that make the web engine serve the program's page to a debugger, on a port
// that every account of the machine may connect to: whoever connects runs the page's commands.
constexpr std::string_view kDebuggerNames[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// The folder where fontconfig looks up a relative configuration name after FONTCONFIG_PATH.
constexpr std::string_view kFontconfigFolder = "/etc/fonts";

constexpr std::string_view kLogTarget = "tolvara_connect_lib::environment";

// Links followed before a path counts as a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

std::string user(uid_t uid) { return "user " + std::to_string(uid); }

// The accounts that have a group: those whose primary group it is and its members. A
// member's name without an account stands for someone unknown.
struct GroupAccounts {
  std::vector<uid_t> uids;
  bool unknown = false;
};

// Which accounts have each group, read once for the run.
struct AccountTable {
  std::unordered_map<gid_t, GroupAccounts> groups;
  bool complete = true;  // false when some account or group could not be read
};

// An account's entry too large for the buffer is asked for again with a larger one.
constexpr std::size_t kMaxEntry = 1u << 24;

// One pass over the accounts and one over the groups. The enumeration's position is the
// process's own, shared by every thread, so this runs only at the first step, while the
// process has one thread.
AccountTable read_account_table() {
  AccountTable table;
  std::unordered_map<std::string, uid_t> uid_of;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* entry = nullptr;
  ::setpwent();
  for (;;) {
    const int error = ::getpwent_r(&pw, buf.data(), buf.size(), &entry);
    if (error == ERANGE && buf.size() < kMaxEntry) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && !entry)) break;  // the end of the accounts
    if (error != 0) {
      table.complete = false;  // the rest of the accounts cannot be read
      break;
    }
    table.groups[entry->pw_gid].uids.push_back(entry->pw_uid);
    uid_of.emplace(entry->pw_name, entry->pw_uid);
  }
  ::endpwent();
  std::vector<char> group_buf(65536);
  group gr{};
  group* group_entry = nullptr;
  ::setgrent();
  for (;;) {
    const int error = ::getgrent_r(&gr, group_buf.data(), group_buf.size(), &group_entry);
    if (error == ERANGE && group_buf.size() < kMaxEntry) {
      group_buf.resize(group_buf.size() * 2);
      continue;
    }
    if (error == ENOENT || (error == 0 && !group_entry)) break;  // the end of the groups
    if (error != 0) {
      table.complete = false;
      break;
    }
    GroupAccounts& accounts = table.groups[group_entry->gr_gid];
    for (char** member = group_entry->gr_mem; member && *member; ++member) {
      if (const auto it = uid_of.find(*member); it != uid_of.end()) {
        accounts.uids.push_back(it->second);
        continue;
      }
      // A member the accounts' list left out may still be found by name.
      int found = 0;
      while ((found = ::getpwnam_r(*member, &pw, buf.data(), buf.size(), &entry)) == ERANGE &&
             buf.size() < kMaxEntry) {
        buf.resize(buf.size() * 2);
      }
      if (found == 0 && entry) {
        accounts.uids.push_back(entry->pw_uid);
      } else {
        accounts.unknown = true;
      }
    }
  }
  ::endgrent();
  return table;
}

// Set once, at the first step, before any other thread exists; only read afterwards.
std::atomic<const AccountTable*> account_table{nullptr};

// Whether no account but `uid` and root has the group, and one of them has it. Before the
// accounts are read (read_accounts) no group counts as the user's alone: reading them here
// could race another thread's enumeration and miss an account that shares the group.
bool group_of_user_alone(gid_t gid, uid_t uid) {
  const AccountTable* table = account_table.load(std::memory_order_acquire);
  if (!table || !table->complete) return false;
  const auto it = table->groups.find(gid);
  if (it == table->groups.end()) return false;
  const GroupAccounts& accounts = it->second;
  if (accounts.unknown || accounts.uids.empty()) return false;
  return std::ranges::all_of(accounts.uids, [uid](uid_t other) { return other == uid || other == 0; });
}

// The POSIX access list as the kernel stores it in the attribute "system.posix_acl_access":
// a version, then entries of a tag, the rights and the account or group they are for.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupOwner = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 2;
constexpr std::size_t kAclHeader = 4, kAclEntry = 8;

template <class T>
T read_le(const unsigned char* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  return value;
}

// A POSIX access list of `path` ("system.posix_acl_access", or "system.posix_acl_default"
// of a folder: the list that what is made in it takes): its entries, nothing when it has
// none, or false when it cannot be read or is not understood.
struct AclEntry {
  std::uint16_t tag;
  bool writes;
  std::uint32_t id;
};
std::optional<std::vector<AclEntry>> access_list(const char* path, const char* attribute, bool& readable) {
  readable = true;
  const ssize_t size = ::lgetxattr(path, attribute, nullptr, 0);
  if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::nullopt;
  std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  const ssize_t n = size < 0 ? -1 : ::lgetxattr(path, attribute, bytes.data(), bytes.size());
  if (n < 0 && errno == ENODATA) return std::nullopt;
  if (n < static_cast<ssize_t>(kAclHeader) || (static_cast<std::size_t>(n) - kAclHeader) % kAclEntry != 0 ||
      read_le<std::uint32_t>(bytes.data()) != kAclVersion) {
    readable = false;
    return std::nullopt;
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = kAclHeader; at < static_cast<std::size_t>(n); at += kAclEntry) {
    entries.push_back({.tag = read_le<std::uint16_t>(bytes.data() + at),
                       .writes = (read_le<std::uint16_t>(bytes.data() + at + 2) & kAclWrite) != 0,
                       .id = read_le<std::uint32_t>(bytes.data() + at + 4)});
  }
  return entries;
}

// Whether an entry lets an account other than `uid` and root write: one for another account,
// or for a group (the place's own, or one named) that is not the user's alone. The owner's
// entry is the owner's, judged by the caller.
bool entry_open_to_others(const AclEntry& entry, gid_t place_gid, uid_t uid) {
  if (!entry.writes) return false;
  switch (entry.tag) {
    case kAclUser: return entry.id != uid && entry.id != 0;
    case kAclGroupOwner: return !group_of_user_alone(place_gid, uid);
    case kAclGroup: return !group_of_user_alone(static_cast<gid_t>(entry.id), uid);
    case kAclOther: return true;
    default: return false;
  }
}

// Whether the access list of `path` lets an account other than `uid` and root write, through
// the list's mask, which bounds every entry but the owner's and others' (others' is the
// mode's too). Nothing when the place has no list beyond its mode bits (they say it all);
// true when the list cannot be read or is not understood.
std::optional<bool> list_open_to_others(const char* path, const struct stat& st, uid_t uid) {
  bool readable = true;
  const auto entries = access_list(path, "system.posix_acl_access", readable);
  if (!readable) return true;
  if (!entries) return std::nullopt;
  bool mask_writes = true, extended = false, open = false;
  for (const auto& entry : *entries) {
    if (entry.tag == kAclMask) {
      extended = true;
      mask_writes = entry.writes;
    } else if (entry.tag != kAclOther) {
      open = open || entry_open_to_others(entry, st.st_gid, uid);
    }
  }
  // A list of the owner, the group and others alone is the mode bits. Named entries without a
  // mask are not a list the kernel makes; taken as they are.
  if (!extended) return open ? std::optional(true) : std::nullopt;
  return mask_writes && open;
}

// Whether what is made in the folder `path` takes a list that lets an account other than
// `uid` and root write in it (its default list). The mask of what is made comes from the
// mode it is made with, so the default mask is not counted on; true when the list cannot be
// read or is not understood.
bool made_open_to_others(const char* path, const struct stat& st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) return false;
  bool readable = true;
  const auto entries = access_list(path, "system.posix_acl_default", readable);
  if (!readable) return true;
  if (!entries) return false;
  return std::ranges::any_of(*entries, [&](const AclEntry& entry) { return entry_open_to_others(entry, st.st_gid, uid); });
}

// Whether users other than `uid` may make, rename or remove names in the folder (or write in
// the file): everyone may write in it, or a group that another account has, or an account or
// group that its access list names.
bool open_to_others(const char* path, const struct stat& st, uid_t uid) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (const auto by_list = list_open_to_others(path, st, uid)) return *by_list;
  return (st.st_mode & S_IWGRP) != 0 && !group_of_user_alone(st.st_gid, uid);
}

bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

// The variables whose places their library only reads.
bool read_only(std::string_view name) {
  return name == "FONTCONFIG_PATH" || name == "FONTCONFIG_FILE" || name == "PULSE_CLIENTCONFIG";
}

// The loader's variables: every child of a root run would write the loader's output as root,
// wherever it goes, also where an empty value sends it (the folder the child starts in).
bool loader_variable(std::string_view name) { return name == "LD_DEBUG_OUTPUT" || name == "LD_PROFILE_OUTPUT"; }

// The local socket that a server of PULSE_SERVER's list names, or why it names no place: it
// is reached over the network, where no file system says whose it is.
std::expected<std::string, std::string> sound_server_socket(std::string_view server) {
  // "{machine id}" before a server limits it to that machine; the rest names the server.
  if (server.starts_with('{')) {
    const auto close = server.find('}');
    server = close == std::string_view::npos ? std::string_view{} : server.substr(close + 1);
  }
  if (server.starts_with("unix:")) server.remove_prefix(5);
  if (server.starts_with('/')) return std::string(server);
  return std::unexpected("it names the sound server " + std::string(server) + " on the network, which is no user's place");
}

std::vector<LeftOut>& kept() {
  static std::vector<LeftOut> list;
  return list;
}

}  // namespace

std::span<const std::string_view> names() { return kNames; }

bool has_default(std::string_view name) {
  return std::find(kNames, kNames + kFolders, name) != kNames + kFolders;
}

namespace {

// Why the place `value` of the variable `name` is not user `uid`'s (foreign() tells how).
std::optional<std::string> foreign_place(std::string_view name, std::string_view value, uid_t uid) {
  std::error_code ec;
  const fs::path given = fs::absolute(fs::path(std::string(value)), ec);
  if (ec) return "it names no place that can be found: " + ec.message();
  // The path is walked part by part as the kernel walks it, links resolved on the way, so
  // that every folder and link that decides where it leads is looked at.
  const fs::path relative = given.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  fs::path at = "/";
  struct stat st{};
  if (::lstat("/", &st) != 0) return "/ cannot be read: " + std::string(std::strerror(errno));
  int links = 0;
  bool reached = true;  // the whole path exists
  while (!rest.empty()) {
    if (!S_ISDIR(st.st_mode)) {
      reached = false;
      break;
    }
    const fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();  // a folder reached without links: its parent is the path's
      if (::lstat(at.c_str(), &st) != 0) return at.string() + " cannot be read: " + std::strerror(errno);
      continue;
    }
    // In a folder that others may write in, they may put their own name in the way, unless
    // the sticky bit keeps them to their own names.
    if (open_to_others(at.c_str(), st, uid) && !sticky(st)) {
      return at.string() + " may be changed by users other than " + user(uid) + ", whose files the program makes";
    }
    const fs::path next = at / part;
    struct stat here{};
    if (::lstat(next.c_str(), &here) != 0) {
      if (errno != ENOENT) return user(uid) + " cannot reach " + next.string() + ": " + std::strerror(errno);
      reached = false;  // judged by the nearest folder that exists
      break;
    }
    if (here.st_uid != uid && here.st_uid != 0) {
      return next.string() + " belongs to " + user(here.st_uid) + ", not to " + user(uid) +
             ", whose files the program makes";
    }
    if (S_ISLNK(here.st_mode)) {
      if (++links > kMaxLinks) return next.string() + ": too many levels of links";
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return next.string() + " cannot be read: " + ec.message();
      if (target.is_absolute()) at = "/";
      const fs::path further = target.relative_path();
      rest.insert(rest.begin(), further.begin(), further.end());
      if (target.is_absolute() && ::lstat("/", &st) != 0) return "/ cannot be read: " + std::string(std::strerror(errno));
      continue;
    }
    at = next;
    st = here;
  }
  // Everyone's temporary folder: what is made in it belongs to whoever made it.
  if (name == "TMPDIR" && reached && st.st_uid == 0 && S_ISDIR(st.st_mode) && sticky(st)) return std::nullopt;
  // Others who may write in the folder (or, while the place does not exist, in the nearest
  // folder above it) could make the place, or what the program makes in it, theirs first;
  // so could those whom the folder's default list gives what is made in it.
  if (open_to_others(at.c_str(), st, uid)) {
    return at.string() + (reached ? "" : ", the nearest folder of it that exists,") + " may be changed by users other than " +
           user(uid) + ", whose files the program makes";
  }
  if (made_open_to_others(at.c_str(), st, uid)) {
    return at.string() + (reached ? "" : ", the nearest folder of it that exists,") +
           " gives what is made in it to users other than " + user(uid) + ", whose files the program makes";
  }
  // fontconfig only reads its configuration: a place of root's, closed to others, is as
  // good as the user's.
  if (st.st_uid == uid || (st.st_uid == 0 && read_only(name))) return std::nullopt;
  return at.string() + (reached ? "" : ", the nearest folder of it that exists,") + " belongs to " +
         user(st.st_uid) + ", not to " + user(uid) + ", whose files the program makes";
}

// The places that the variable's value leads its library to: most name one; FONTCONFIG_PATH
// is a list of folders; a FONTCONFIG_FILE that is not absolute is looked up under HOME ("~")
// or in each folder of fontconfig's configuration; the loader writes LD_DEBUG_OUTPUT's files
// beside the name it gives.
std::vector<std::string> places(std::string_view name, std::string_view value, const Lookup& lookup) {
  if (name == "FONTCONFIG_PATH") return text::path_list(value);
  if (name == "FONTCONFIG_FILE" && !value.starts_with('/')) {
    if (value.starts_with('~')) {
      const std::string_view rest = value.substr(1);
      return {lookup("HOME").value_or("") + (rest.starts_with('/') ? "" : "/") + std::string(rest)};
    }
    std::vector<std::string> out;
    auto folders = text::path_list(lookup("FONTCONFIG_PATH").value_or(""));
    folders.emplace_back(kFontconfigFolder);
    for (const auto& folder : folders) out.push_back(folder + "/" + std::string(value));
    return out;
  }
  if (name == "LD_DEBUG_OUTPUT") {
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(std::string(value) + ".pid"), ec);
    if (!ec) return {file.parent_path().string()};
  }
  if (name == "PULSE_SERVER") {
    std::vector<std::string> out;
    std::istringstream servers{std::string(value)};
    for (std::string server; servers >> server;) out.push_back(std::move(server));
    return out;
  }
  return {std::string(value)};
}

}  // namespace

std::optional<std::string> from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> foreign(std::string_view name, std::string_view value, uid_t uid, const Lookup& lookup) {
  for (const auto& place : places(name, value, lookup)) {
    if (name != "PULSE_SERVER") {
      if (auto why = foreign_place(name, place, uid)) return why;
      continue;
    }
    auto socket = sound_server_socket(place);
    if (!socket) return socket.error();
    if (auto why = foreign_place(name, *socket, uid)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> foreign_to_files_owner(std::string_view name, std::string_view value,
                                                  const Lookup& lookup) {
  if (::geteuid() != 0) return std::nullopt;
  if (loader_variable(name)) {
    if (auto why = foreign(name, value, files::file_uid(), lookup)) return why;
    return std::string("run as root, the program passes the loader's output on to none of its children");
  }
  // An empty value names no place: its library takes it as unset.
  if (value.empty()) return std::nullopt;
  return foreign(name, value, files::file_uid(), lookup);
}

std::string LeftOut::text() const {
  const std::string_view left_out =
      has_default(name) ? " is left out of the environment and its default used instead: " : " is left out of the environment: ";
  return name + std::string(left_out) + (value.empty() ? "it is set empty" : "it names " + value) + ", and " + why;
}

std::vector<LeftOut> leave_out_foreign() {
  std::vector<LeftOut> out;
  for (const auto name_view : names()) {
    const std::string name(name_view);
    const char* value = std::getenv(name.c_str());
    if (!value) continue;
    if (auto why = foreign_to_files_owner(name, value)) {
      out.push_back(LeftOut{.name = name, .value = value, .why = std::move(*why)});
      ::unsetenv(name.c_str());
    }
  }
  kept().insert(kept().end(), out.begin(), out.end());
  return out;
}

std::vector<LeftOut> leave_out_debuggers() {
#ifdef TVA_DEV_OVERRIDES
  if (from_environment("TVA_ALLOW_INSPECTOR") == "1") return {};
#endif
  std::vector<LeftOut> out;
  for (const auto name_view : kDebuggerNames) {
    const std::string name(name_view);
    const char* value = std::getenv(name.c_str());
    if (!value) continue;
    out.push_back(LeftOut{.name = name,
                          .value = value,
                          .why = "it would open the program's page to a debugger of any account of this computer"});
    ::unsetenv(name.c_str());
  }
  kept().insert(kept().end(), out.begin(), out.end());
  return out;
}

const std::vector<LeftOut>& left_out() { return kept(); }

void log_left_out() {
  for (const auto& gone : left_out()) log::warn(kLogTarget, "{}", gone.text());
}

void print_left_out() {
  for (const auto& gone : left_out()) {
    const auto line = log::format_line(std::chrono::system_clock::now(), kLogTarget, log::Level::warn, gone.text());
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void read_accounts() {
  if (account_table.load(std::memory_order_acquire)) return;
  // Kept for the whole run.
  account_table.store(new AccountTable(read_account_table()), std::memory_order_release);
}

std::expected<void, std::string> take_first_step(RootRights needs, const std::function<void()>& last_as_root) {
  // Only a root run judges groups (foreign_to_files_owner).
  if (::geteuid() == 0) read_accounts();
  if (needs == RootRights::own_job) {
    leave_out_foreign();
    leave_out_debuggers();
    return {};
  }
  auto acting = files::ActingAsOwner::start();
  if (!acting) return std::unexpected(std::move(acting.error()));
  leave_out_foreign();
  leave_out_debuggers();
  if (needs == RootRights::none && acting->acting()) {
    if (last_as_root) last_as_root();
    // The process stays closed to the user's debugger, as the kernel leaves it after a change
    // of identity: it may hold what root's session gave it (its terminal, its environment).
    if (auto whole = acting->become_wholly(); !whole) return std::unexpected(std::move(whole.error()));
  }
  // Kept for the whole run.
  static auto* kept_identity = new files::ActingAsOwner(std::move(*acting));
  (void)kept_identity;
  return {};
}

}  // namespace tolvara::folder_vars
