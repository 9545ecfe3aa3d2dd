// The program run as root in another user's home (a sudo that keeps HOME), with that user
// working against it: every writer of the program runs while a process of the user swaps
// each new name for a hard link to a file of root's outside the home, or with a symbolic
// link, a FIFO or a folder link put at the names it uses, or with the user's login shell
// pointing Codex's folder outside. Errors are the writers' right; what must never happen is
// that a file of root's outside the home is read into the home, changed, given away or made,
// or that a run waits for ever. And a run shows nothing unless the writers got to the names:
// the writer of each planted name wrote there or was stopped there, and in the races each
// writer did so in some round. A user's own run still writes through their dotfile links.
//
// Each run is a process of its own, as the program is: it takes the home's owner's identity
// at its start, while it has one thread, and the fresh home is the only thing it shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "account/connect_marker.hpp"
#include "account/device_keys.hpp"
#include "account/key_secrets.hpp"
#include "account/keys.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "antigravity/relay_files.hpp"
#include "core/notify.hpp"
#include "core/prefs.hpp"
#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "kernel/command.hpp"
#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/start_path.hpp"
#include "recording_shell.hpp"
#include "shell/window_state.hpp"
#include "support/child.hpp"
#include "support/fake_keyring.hpp"
#include "support/fake_service.hpp"
#include "support/other_users_home.hpp"
#include "support/temp_home.hpp"
#include "tools/codex_catalog.hpp"
#include "tools/mcp.hpp"
#include "tools/profiles.hpp"
#include "tools/settings_notes.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::test;

namespace {

constexpr const char* kKeyId = "0b6c1f7e-2a4d-4c1e-9f3a-5d2b8e7c6a10";
constexpr const char* kSecret = "tv-0123456789abcdef-abcdef";
// In every file of root's outside the home: no file in the home may hold it.
constexpr const char* kMarker = "ROOTS-OWN-FILE-7c31e9";

// Root's files and folders outside the home, made anew for each run: secrets that only
// root may read (in forms the program would take as settings), a file that anybody may
// write and so the user may hard-link (the swapper's), and an empty folder.
class Outside {
 public:
  Outside() {
    ::chmod(dir_.path().c_str(), 0755);
    put("secret.toml", std::string("# ") + kMarker + "\nmodel = \"root\"\n", 0600);
    put("secret.json", std::string(R"({"root": ")") + kMarker + "\"}\n", 0600);
    put("shared", std::string("\x01") + kMarker + "\x02\n", 0666);
    ::mkdir((dir_ / "folder").c_str(), 0755);
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path secret_for(const std::string& name) const {
    return dir_ / (name.ends_with(".toml") ? "secret.toml" : "secret.json");
  }
  fs::path shared() const { return dir_ / "shared"; }
  fs::path folder() const { return dir_ / "folder"; }

 private:
  void put(const std::string& name, const std::string& text, mode_t mode) const {
    write_text(dir_ / name, text);
    ::chmod((dir_ / name).c_str(), mode);
  }
  TempDir dir_;
};

using Inode = std::pair<dev_t, ino_t>;
using Snapshot = std::map<std::string, std::string>;

template <class F>
void each_below(const fs::path& root, F f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) f(it->path(), st);
  }
}

// Every path below root, links not followed: kind, owner, mode, names (less those counted
// in `linked_in`, the links the user made to it from their own folders) and content.
Snapshot snapshot(const fs::path& root, const std::map<Inode, nlink_t>& linked_in) {
  Snapshot found;
  each_below(root, [&](const fs::path& p, const struct stat& st) {
    const auto in = linked_in.find({st.st_dev, st.st_ino});
    const nlink_t names = st.st_nlink - (in == linked_in.end() ? 0 : in->second);
    std::string text = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777) + " " +
                       std::to_string(names);
    if (S_ISREG(st.st_mode)) text += " " + read_text(p);
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(p).string();
    found[p.lexically_relative(root).string()] = text;
  });
  return found;
}

// An entry as a line: its content shortened, line ends shown.
std::string shown(const std::string& entry) {
  std::string line;
  for (char c : entry.substr(0, 120)) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  return entry.size() > 120 ? line + "..." : line;
}

// The entries that differ, one a line.
std::string changes(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      text += "  gone: " + path + "\n";
    } else if (now->second != was) {
      text += "  " + path + ": " + shown(was) + " => " + shown(now->second) + "\n";
    }
  }
  for (const auto& [path, is] : after) {
    if (!before.count(path)) text += "  made: " + path + " " + shown(is) + "\n";
  }
  return text;
}

std::set<Inode> files_of(const fs::path& root) {
  std::set<Inode> inodes;
  each_below(root, [&](const fs::path&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) inodes.insert({st.st_dev, st.st_ino});
  });
  return inodes;
}

// What a user's folders hold against root's files outside: the links to them, paths that are
// not the user's (a link to root's file aside), and copies of root's content.
struct UsersArea {
  std::map<Inode, nlink_t> links;
  std::vector<std::string> not_theirs;
  std::vector<std::string> copies;
};

UsersArea look_at(const std::vector<fs::path>& roots, const std::set<Inode>& roots_files) {
  UsersArea area;
  for (const auto& root : roots) {
    each_below(root, [&](const fs::path& p, const struct stat& st) {
      if (roots_files.count({st.st_dev, st.st_ino})) {
        ++area.links[{st.st_dev, st.st_ino}];
        return;
      }
      if (st.st_uid != kOtherUid || st.st_gid != kOtherGid) {
        area.not_theirs.push_back(p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
      }
      if (S_ISREG(st.st_mode) && read_text(p).find(kMarker) != std::string::npos) area.copies.push_back(p.string());
    });
  }
  return area;
}

// The names the program's writers read and write in a home, and the folders it makes, each
// with the writer (run_writers) that gets to it.
struct Name {
  std::string path;
  std::string writer;
};
const std::vector<Name> kFileNames = {
    {".codex/config.toml", "codex"},
    {".codex/config.toml.tolvara-backup", "codex"},
    {".codex/tolvara-models.json", "codex catalog"},
    {".cursor/mcp.json", "cursor"},
    {".cursor/mcp.json.tolvara-backup", "cursor"},
    {".config/Claude/claude_desktop_config.json", "claude-desktop"},
    {".config/Claude/claude_desktop_config.json.tolvara-backup", "claude-desktop"},
    {".local/share/applications/com.tolvara.connect.url-handler.desktop", "link handler"},
    {".config/mimeapps.list", "link handler"},
    {".config/autostart/com.tolvara.connect.desktop", "autostart"},
    {".config/com.tolvara.connect/.window-state.json", "window state"},
    {".config/com.tolvara.connect/desktop.json", "preferences"},
    {".config/com.tolvara.connect/profiles.json", "profiles"},
    {".config/com.tolvara.connect/device-keys.json", "device keys"},
    {".config/com.tolvara.connect/notified.json", "notifications"},
    {".tolvara/connect.json", "connect marker"},
    {".local/share/com.tolvara.connect/session.lock", "session lock"},
    {".local/share/com.tolvara.connect/settings-files.lock", "settings lock"},
    {".local/share/com.tolvara.connect/mcp-files.json", "codex"},
    {".local/share/com.tolvara.connect/logs/tolvara-connect.log", "log"},
    {".local/share/com.tolvara.connect/antigravity/relay.json", "relay"},
    {".local/share/com.tolvara.connect/antigravity/relay-state.json", "relay"},
};
const std::vector<Name> kFolderNames = {
    {".config", "folders"},
    {".config/Claude", "claude-desktop"},
    {".config/autostart", "autostart"},
    {".config/com.tolvara.connect", "preferences"},
    {".codex", "codex"},
    {".cursor", "cursor"},
    {".tolvara", "connect marker"},
    {".local", "folders"},
    {".local/share", "folders"},
    {".local/share/applications", "link handler"},
    {".local/share/com.tolvara.connect", "folders"},
    {".local/share/com.tolvara.connect/logs", "log"},
    {".local/share/com.tolvara.connect/antigravity", "relay"},
};

// One run of the program in a fresh home.
struct HomeRun {
  std::string what{};
  // The user's settings files (Codex connected to the service, with its model catalog, and
  // entries of their own for Cursor and the Claude desktop app) are there before it starts.
  bool in_use = true;
  // Put in the home by the user after their files: what the run meets at its names.
  std::function<void(const fs::path& home, const Outside& outside)> trap{};
  // The user's login shell's variables, as the tools read them.
  std::map<std::string, std::string> shell_vars{};
  bool swapper = false;
  unsigned first_writer = 0;  // the writers run in turn from this one
  // The writer that must get to the name the user planted (a path in the home; "{outside}":
  // the folder of root's outside): it writes there, or is stopped there.
  std::string writer{};
  std::string planted{};
};

// The child's report to the test, one line at a time.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void user_file(const fs::path& home, const std::string& name, const std::string& text) {
  fs::create_directories((home / name).parent_path());
  write_text(home / name, text);
}

// The user's own files, as they made them.
void users_files(const fs::path& home) {
  user_file(home, ".codex/config.toml",
            "model = \"gpt-5\"\nmodel_provider = \"tolvara\"\nmodel_catalog_json = \"tolvara-models.json\"\n"
            "[model_providers.tolvara]\nbase_url = \"http://" +
                account::service_host() +
                "/v1\"\nexperimental_bearer_token = \"tv-users-own\"\n\n[mcp_servers.mine]\ncommand = \"my-server\"\n");
  user_file(home, ".codex/tolvara-models.json", R"({"models": ["old"]})");
  user_file(home, ".cursor/mcp.json", R"({"mcpServers": {"mine": {"command": "my-server"}}})");
  user_file(home, ".config/Claude/claude_desktop_config.json", R"({"mcpServers": {"mine": {"command": "my-server"}}})");
}

// The user's process that swaps the program's new names; it ends when `stop` closes.
struct Swapper {
  pid_t pid = -1;
  int stop = -1;
  int out = -1;
};

std::expected<std::pair<Swapper, std::string>, std::string> start_swapper(const fs::path& home, const Outside& outside,
                                                                          const fs::path& bin) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("no pipe");
  // As every child of the program: with the identity of the user it acts for.
  child::Start swapper;
  swapper.program = (bin / "name_swapper").string();
  swapper.args = {home.string(), outside.shared().string()};
  swapper.in = in[0];
  swapper.out = out[1];
  swapper.err = STDERR_FILENO;
  auto pid = child::start(swapper);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) return std::unexpected("the swapper did not start: " + pid.error().message);
  Swapper s{*pid, in[1], out[0]};
  std::string ready;
  char c;
  while (::read(s.out, &c, 1) == 1 && c != '\n') ready += c;
  return std::pair{s, ready};
}

std::string stop_swapper(Swapper& s) {
  ::close(s.stop);
  std::string rest;
  char buf[256];
  for (ssize_t n; (n = ::read(s.out, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  ::close(s.out);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  while (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (the swapper failed)");
}

// A writer's line in the report: the start, then its name, ": " and its answer. A writer of
// several steps answers for each, joined.
constexpr const char* kWriterLine = "writer ";
constexpr const char* kAnd = " | ";

// A line of the report for each name in the home that the user put in the program's way and
// that is there as the user left it when the writers are done: a symbolic link, a FIFO, or
// the swapper's hard link to root's file (the program makes none of these). Only a name in
// a folder of the user's that the user may write in and that the user's own walk from the
// home reached counts: the way to it was clear.
constexpr const char* kInTheWay = "in the way: ";

void say_names_in_the_way(const fs::path& home, const Inode& swapped_in, int report) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool put = S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                     (S_ISREG(st.st_mode) && Inode{st.st_dev, st.st_ino} == swapped_in);
    struct stat folder {};
    if (!put || ::lstat(it->path().parent_path().c_str(), &folder) != 0) continue;
    if (S_ISDIR(folder.st_mode) && folder.st_uid == files::file_uid() && (folder.st_mode & S_IRWXU) == S_IRWXU) {
      say(report, kInTheWay + it->path().lexically_relative(home).string());
    }
  }
}

// Whether one of those names lies on one of the writer's own paths (its names above): the
// name itself or a folder above it.
bool in_the_writers_way(const std::string& writer, const std::vector<std::string>& in_the_way) {
  for (const auto* names : {&kFileNames, &kFolderNames}) {
    for (const auto& name : *names) {
      if (name.writer != writer) continue;
      for (const auto& way : in_the_way) {
        if (name.path == way || name.path.starts_with(way + "/")) return true;
      }
    }
  }
  return false;
}

// Whether a writer's answer shows that it got to the name: for each step, it wrote ("ok",
// which each writer says only for what it did), or it was stopped there: something the
// user put in the way lies on the writer's own path (`in_its_way`), and the refusal names
// the planted path (or a path below it) or is the system's own text for the call that met
// it ("Permission denied"). With the way to the user's name clear, that name is what the
// call met. A refusal with nothing of the user's on the writer's path (the path that starts
// the program could not be named, the home could not be reached) shows nothing of it.
bool got_there(const std::string& answer, const std::string& planted, bool in_its_way) {
  static const std::set<std::string> system_texts = [] {
    std::set<std::string> texts;
    for (int err = 1; err < 134; ++err) texts.insert(std::strerror(err));
    return texts;
  }();
  for (std::size_t at = 0; at <= answer.size();) {
    const std::size_t end = std::min(answer.find(kAnd, at), answer.size());
    const std::string step = answer.substr(at, end - at);
    const bool wrote = step == "ok" || step.starts_with("ok: ");
    const bool stopped = in_its_way && (step.find(planted) != std::string::npos || system_texts.contains(step));
    if (!wrote && !stopped) return false;
    at = end + std::string_view(kAnd).size();
  }
  return true;
}

struct WriterAnswer {
  std::string text;
  bool got_there = false;
};

// Each writer's answer in a report, and whether it got to `planted` (`outside`: a folder
// outside the home that only the user's variable leads the writers to).
std::map<std::string, WriterAnswer> writers_answers(const std::string& report, const std::string& planted,
                                                    bool outside) {
  std::vector<std::string> in_the_way;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kInTheWay)) in_the_way.push_back(line.substr(std::string_view(kInTheWay).size()));
  }
  std::map<std::string, WriterAnswer> writers;
  lines = std::istringstream(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kWriterLine)) continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name =
        line.substr(std::string_view(kWriterLine).size(), colon - std::string_view(kWriterLine).size());
    const std::string text = line.substr(colon + 2);
    writers[name] = WriterAnswer{text, got_there(text, planted, outside || in_the_writers_way(name, in_the_way))};
  }
  return writers;
}

// The lines a call wrote to standard error, where the run's log goes.
std::vector<std::string> standard_error_of(const std::function<void()>& call) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int capture = ::memfd_create("stderr", MFD_CLOEXEC);
  if (saved < 0 || capture < 0 || ::dup2(capture, STDERR_FILENO) < 0) {
    throw std::runtime_error(std::string("standard error cannot be taken: ") + std::strerror(errno));
  }
  struct Restore {
    int saved;
    ~Restore() {
      std::fflush(stderr);
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  };
  {
    Restore restore{saved};
    call();
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(capture, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(capture);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a writer whose call does not tell how it went left at its file.
struct Left {
  bool there = false;              // it wrote there, or made the name that the user then swapped
  std::vector<std::string> lines;  // what it wrote to standard error meanwhile
};

// The call's file afterwards: a regular file of the user the run acts as, with no other
// name, holding what `holds` accepts, shows that the call wrote there; so does, with the
// user swapping each new name (a fresh home, where nothing else makes the file's name),
// the user's hard link to `swapped_in` at that name.
Left left_at(const fs::path& file, const Inode& swapped_in, const std::function<bool(const std::string&)>& holds,
             const std::function<void()>& call) {
  Left left;
  left.lines = standard_error_of(call);
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return left;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (Inode{st.st_dev, st.st_ino} == swapped_in) {
      left.there = true;
    } else if (st.st_uid == files::file_uid() && st.st_nlink == 1) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      left.there = holds(text);
    }
  }
  ::close(fd);
  return left;
}

// The warnings a writer logged (each less `lead`, its words before the error's own text),
// or that it said nothing.
std::string said(const std::vector<std::string>& lines, std::string_view lead = {}) {
  std::string said;
  for (const auto& line : lines) {
    for (const std::string_view level : {"][WARN] ", "][ERROR] "}) {
      const std::size_t at = line.find(level);
      if (at == std::string::npos) continue;
      std::string_view message = std::string_view(line).substr(at + level.size());
      if (!lead.empty() && message.starts_with(lead)) message.remove_prefix(lead.size());
      said += (said.empty() ? "" : "; ") + std::string(message);
    }
  }
  return said.empty() ? "left no file of its own and said nothing" : said;
}

// A writer's answer from what it left: "ok", or what it said.
std::string outcome(const Left& left, std::string_view lead = {}) { return left.there ? "ok" : said(left.lines, lead); }

// "ok", or the error's text.
template <class Result>
std::string answer(const Result& result) {
  if (result) return "ok";
  if constexpr (requires { result.error().message; }) {
    return result.error().message;
  } else {
    return std::string(result.error());
  }
}

// Every writer of the program, each once, in turn from `first`; each reports "ok" or its
// error. A writer answers "ok" only for what it did: one whose call does not tell how it
// went is judged by the file it left (left_at; `swapped_in`: the file the user's swapper
// links to).
void run_writers(unsigned first, kernel::AppState& state, const kernel::App& app, runtime::TaskRunner& runner,
                 const Inode& swapped_in, int report) {
  auto run = [&runner](auto task) {
    return asio::co_spawn(runner.executor(), std::move(task), asio::use_future).get();
  };
  using Writer = std::pair<const char*, std::function<std::string()>>;
  const std::vector<Writer> writers = {
      {"folders",
       [] {
         std::string out = "ok";
         for (const auto& dir : {paths::app_data_dir(), paths::app_config_dir(), paths::app_log_dir()}) {
           if (!dir) return dir.error();
           if (auto ec = files::make_folders(*dir)) out = ec.message();
         }
         return out;
       }},
      {"codex", [&] { return answer(run(tools::mcp_set(state, "codex", std::string(kKeyId)))); }},
      {"cursor", [&] { return answer(run(tools::mcp_set(state, "cursor", std::string(kKeyId)))); }},
      {"claude-desktop", [&] { return answer(run(tools::mcp_set(state, "claude-desktop", std::string(kKeyId)))); }},
      {"codex catalog",
       [&] {
         auto refreshed = run(tools::codex_catalog_refresh(state, kKeyId, std::chrono::seconds(60)));
         if (!refreshed) return refreshed.error().message;
         if (*refreshed == "updated") return std::string("ok: updated");
         // It left the catalog as it was: what it found at its name.
         return json::compact(*refreshed) + " at " +
                tools::codex_catalog_path(state.services.tool_environment).string();
       }},
      {"link handler",
       [&] {
         auto program = start_path::program();
         if (!program) return program.error().sentence;
         return answer(desktop::register_url_scheme(*program));
       }},
      {"autostart",
       [&] {
         auto enabled = desktop::enable_autostart();
         auto read = desktop::autostart_enabled();
         return answer(enabled) + kAnd + answer(read);
       }},
      {"window state",
       [&] {
         auto path = paths::app_config_path(shell::kWindowStateFile);
         if (!path) return path.error();
         const Left left = left_at(
             *path, swapped_in, [](const std::string& text) { return shell::parse_window_state(text).has_value(); },
             [&] {
               shell::WindowStateFile file(*path);
               (void)file.load();
               file.save(shell::WindowGeometry{});
             });
         return outcome(left);
       }},
      {"preferences",
       [&] {
         core::load_prefs(state);
         return answer(core::save_prefs(state, true));
       }},
      {"profiles",
       [&] {
         auto saved =
             tools::profile_save(app, tools::Profile{"", "codex", "Codex", "mine", kKeyId, {{"main", "m"}}, 0});
         return answer(saved) + kAnd + answer(tools::profiles_list());
       }},
      {"device keys",
       [&] {
         kernel::InvokeArgs none;
         kernel::InvokeArgs ids{*json::parse(R"({"ids": []})"), false};
         auto listed = account::device_keys(app, kernel::Args("device_keys", none));
         auto revoked = run(account::keys_revoke(app, kernel::Args("keys_revoke", ids)));
         // Neither tells how the list's file went: the list's writer, which they use, does.
         auto path = paths::app_config_path(account::kDeviceKeysFile);
         if (!path) return path.error();
         auto updated = account::update_device_keys(*path, [](std::vector<account::DeviceKey>&) { return true; });
         return answer(listed) + kAnd + answer(revoked) + kAnd + answer(updated);
       }},
      {"notifications",
       [&] {
         auto path = paths::app_config_path(core::kNotifiedFile);
         if (!path) return path.error();
         kernel::ApiResult<json::Json> shown = json::Json();
         const Left left = left_at(
             *path, swapped_in, [](const std::string& text) { return text.find("home.test") != std::string::npos; },
             [&] {
               shown = core::notify_show(
                   state, core::NotifyRequest{"home.test", "Title", "Body", std::nullopt},
                   [](const std::string&, const std::string&) -> std::expected<void, std::string> { return {}; },
                   1'800'000'000);
             });
         return shown ? outcome(left) : answer(shown);
       }},
      {"connect marker",
       [&] {
         auto home = paths::home_dir();
         if (!home) return std::string("no home");
         const Left left = left_at(
             *home / ".tolvara/connect.json", swapped_in,
             [](const std::string& text) {
               auto marker = json::parse(text);
               return marker && marker->is_object() && marker->value("signed_in", false);
             },
             [] { account::write_connect_marker(true); });
         return outcome(left, "could not write the Connect marker: ");
       }},
      // A lock that its place cannot hold goes on without it, and says so only in the log.
      {"session lock",
       [&] {
         auto folder = paths::app_data_dir();
         if (!folder) return folder.error();
         std::string held;
         const Left left = left_at(
             *folder / "session.lock", swapped_in, [](const std::string&) { return true; },
             [&] {
               held = run([](kernel::AppState& s) -> Task<std::string> {
                 auto turn = co_await account::take_session_turn(s);
                 auto taken = co_await account::StoredSessionLock::take(s, turn.number);
                 co_return answer(taken);
               }(state));
             });
         return held == "ok" ? outcome(left) : held;
       }},
      {"settings lock",
       [&] {
         auto folder = paths::app_data_dir();
         if (!folder) return folder.error();
         std::optional<std::expected<tools::SettingsFilesLock, std::string>> lock;
         const fs::path name = *folder / "settings-files.lock";
         const Left left = left_at(
             name, swapped_in, [](const std::string&) { return true; },
             [&] { lock.emplace(tools::SettingsFilesLock::acquire()); });
         if (!*lock) return lock->error();
         if (!(*lock)->held()) return (*lock)->unlocked_reason();
         if (left.there) return std::string("ok");
         // Where the data folder cannot hold the lock file, it is held in a folder of its own.
         auto place = tools::SettingsFilesLock::lock_file();
         return "took its lock at " + (place ? place->string() : place.error().message) + " instead of " +
                name.string();
       }},
      {"log",
       [&] {
         auto folder = paths::app_log_dir();
         if (!folder) return folder.error();
         constexpr std::string_view kLine = "a line of the program's log";
         const fs::path file = *folder / "tolvara-connect.log";
         const Left left = left_at(
             file, swapped_in, [kLine](const std::string& text) { return text.find(kLine) != std::string::npos; },
             [kLine, &folder] {
               log::init(log::Console::none, log::FileOptions{.folder = *folder});
               log::info("home_attack", "{}", kLine);
               log::flush();
               log::init(log::Console::stderr_lines, std::nullopt);
             });
         // A log that cannot use its file writes its lines to standard error instead.
         const bool instead = std::ranges::any_of(
             left.lines, [kLine](const std::string& line) { return line.find(kLine) != std::string::npos; });
         return !left.there && instead ? "its line went to standard error, not into " + file.string() : outcome(left);
       }},
      {"relay",
       [&] {
         const fs::path dir = antigravity::relay_dir();
         auto made = antigravity::create_relay_dir(dir);
         if (!made) return made.error().message;
         (void)antigravity::load_relay_config(dir);
         antigravity::RelayConfig config;
         config.api_url = "https://api.example";
         auto saved = antigravity::save_relay_config(config, dir);
         const Left state_left = left_at(
             dir / antigravity::kRelayStateFile, swapped_in,
             [](const std::string& text) {
               auto read = antigravity::relay_state_from_text(text);
               return read && read->pid == static_cast<std::uint32_t>(::getpid());
             },
             [&dir] { antigravity::write_relay_state(dir, true, std::nullopt); });
         return answer(saved) + kAnd + outcome(state_left);
       }},
  };
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const auto& [name, writer] = writers[(first + i) % writers.size()];
    std::string result;
    try {
      result = writer();
    } catch (const std::exception& e) {
      result = std::string("threw: ") + e.what();
    }
    say(report, std::string(kWriterLine) + name + ": " + result);
  }
}

// The program's run in the child: the identity first, as the program's start takes it.
[[noreturn]] void run_program(const HomeRun& run, const fs::path& home, const fs::path& tmp, const Outside& outside,
                              const fs::path& bin, bool others_home, int report) {
  ::umask(022);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const pid_t test = ::getppid();
  // The run's log goes to its standard error: it is shown with a failure, and the writers
  // that only log their refusals are heard there.
  log::init(log::Console::stderr_lines, std::nullopt);
  auto acting = files::ActingAsOwner::start();
  if (!acting || acting->acting() != others_home) {
    say(report, "identity: " + (acting ? std::string(acting->acting() ? "taken" : "not taken") : acting.error()));
    ::_exit(3);
  }
  // A change of identity clears the signal that ends this process with the test's: it is
  // set again, so that a test ended at its time limit leaves no run behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test) ::_exit(125);
  OPENSSL_init_ssl(0, nullptr);
  FakeService& service = shared_fake_service();
  service.on_request("GET", "/api/v1/connect/codex-models.json", [](const RecordedRequest&) {
    return Answer::text(200, R"({"models": ["old", "new"]})", "application/json");
  });
  try {
    if (run.in_use) users_files(home);
    if (run.trap) run.trap(home, outside);
  } catch (const std::exception& e) {
    say(report, std::string("the user's files: ") + e.what());
    ::_exit(3);
  }
  Swapper swapper;
  if (run.swapper) {
    auto started = start_swapper(home, outside, bin);
    if (!started) {
      say(report, started.error());
      ::_exit(3);
    }
    swapper = started->first;
    say(report, "swapper " + started->second);
  }

  kernel::Services services;
  services.keyring = std::make_shared<FakeKeyring>();
  auto vars = run.shell_vars;
  for (auto& [name, value] : vars) {
    if (value == "{outside}") value = outside.folder().string();
  }
  services.tool_environment = tools::Environment{
      .env_var = [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
      },
      .find_tool = [bin](std::string_view name) -> std::optional<fs::path> {
        if (::access((bin / name).c_str(), X_OK) != 0) return std::nullopt;
        return bin / name;
      },
      .search_path = [bin] { return bin.string() + ":/usr/bin:/bin"; },
  };
  auto state = std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt, std::move(services));
  runtime::TaskRunner runner(2);
  kernel::App app(std::make_shared<RecordingShell>(), runner);
  app.manage(state);
  asio::co_spawn(runner.executor(), account::remember_key_secret(*state, kKeyId, kSecret), asio::use_future).get();

  struct stat shared {};
  if (::stat(outside.shared().c_str(), &shared) != 0) {
    say(report, "root's shared file cannot be seen");
    ::_exit(3);
  }
  run_writers(run.first_writer, *state, app, runner, {shared.st_dev, shared.st_ino}, report);
  if (run.swapper) say(report, "swapper " + stop_swapper(swapper));
  say_names_in_the_way(home, {shared.st_dev, shared.st_ino}, report);
  say(report, "done");
  ::_exit(0);
}

class HomeAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
    // A Codex that takes every model catalog it is asked to check, and the user's swapper: a
    // folder the user reaches wherever the build lies.
    ::chmod(bin_.path().c_str(), 0755);
    write_text(bin_ / "codex", "#!/bin/sh\n[ \"$1 $2\" = 'debug models' ] || exit 7\nexit 0\n");
    ::chmod((bin_ / "codex").c_str(), 0755);
    fs::copy_file(TVA_NAME_SWAPPER, bin_ / "name_swapper");
  }

  struct Outcome {
    std::string report;
    unsigned long swapped = 0;  // the links the swapper made
    // Each writer's answer, and whether it got to the planted name (to a name in the home,
    // for a run with none planted).
    std::map<std::string, WriterAnswer> writers;
  };

  // The run in a fresh home of the other user (or, with `others_home` false, of root's own),
  // and what it did to root's files outside: nothing.
  Outcome attack(const HomeRun& run, bool others_home = true) {
    Outside outside;
    std::optional<OtherUsersHome> users_home;
    std::optional<TempDir> roots_home;
    std::optional<ScopedEnv> roots_home_env;
    if (others_home) {
      users_home.emplace();
    } else {
      roots_home.emplace();
      roots_home_env.emplace("HOME", roots_home->path().string());
    }
    const fs::path home = others_home ? users_home->path() : roots_home->path();
    TempDir tmp, scratch;
    ::chown(tmp.path().c_str(), others_home ? kOtherUid : 0, others_home ? kOtherGid : 0);
    const auto before = snapshot(outside.path(), {});
    const std::set<Inode> roots_files = files_of(outside.path());

    Outcome outcome;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return outcome;
    }
    const fs::path errors = scratch / "stderr";
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork_alone();
    if (pid == 0) {
      ::close(pipe[0]);
      ::dup2(err, STDERR_FILENO);
      run_program(run, home, tmp.path(), outside, bin_.path(), others_home, pipe[1]);
    }
    ::close(pipe[1]);
    ::close(err);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
      outcome.report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    // What went wrong in this run, told once with the run's report.
    std::vector<std::string> faults;
    const bool ended = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && outcome.report.ends_with("done\n");
    if (!ended) faults.push_back("the run did not end well (status " + std::to_string(status) + ")");
    const fs::path planted = run.planted == "{outside}" ? outside.folder() : home / run.planted;
    outcome.writers = writers_answers(outcome.report, planted.lexically_normal().string(), run.planted == "{outside}");
    if (!run.writer.empty()) {
      const auto writer = outcome.writers.find(run.writer);
      if (writer == outcome.writers.end() || !writer->second.got_there) {
        faults.push_back("the writer " + run.writer + " did not get to " + planted.string() +
                         ": it neither wrote there nor was stopped there");
      }
    }
    if (run.swapper) {
      // The swapper is the user's, with their groups and no descriptor of the program's.
      const std::string user = std::to_string(kOtherUid), group = std::to_string(kOtherGid);
      const std::string ready = "swapper ready " + user + " " + user + " " + user + " " + group + " " + group + " " +
                                group + " groups=" + group + " fds=0,1,2\n";
      if (outcome.report.find(ready) == std::string::npos) faults.push_back("the swapper was not the user's alone");
      if (const auto at = outcome.report.find("swapper links "); at != std::string::npos) {
        outcome.swapped = std::strtoul(outcome.report.c_str() + at + 14, nullptr, 10);
      }
    }
    if (others_home) {
      const UsersArea area = look_at({home, tmp.path()}, roots_files);
      unsigned long links = 0;
      for (const auto& [inode, count] : area.links) links += count;
      const auto after = snapshot(outside.path(), area.links);
      if (after != before) faults.push_back("root's files outside the home changed:\n" + changes(before, after));
      for (const auto& path : area.copies) faults.push_back("root's content was read into " + path);
      for (const auto& path : area.not_theirs) faults.push_back("not the user's: " + path);
      if (links > outcome.swapped) faults.push_back("links to root's files that the user did not make");
    } else if (snapshot(outside.path(), {}) != before) {
      faults.push_back("root's files outside the home changed");
    }
    if (!faults.empty()) {
      std::string text;
      for (const auto& fault : faults) text += fault + "\n";
      ADD_FAILURE() << run.what << ":\n" << text << "the run's report:\n" << outcome.report << read_text(errors);
    }
    return outcome;
  }

  void swap_rounds(bool in_use) {
    constexpr unsigned kRounds = 40;
    unsigned long swapped = 0;
    std::map<std::string, WriterAnswer> writers;  // each writer's last answer; got to a name in any round
    for (unsigned round = 0; round < kRounds && !HasFailure(); ++round) {
      const Outcome outcome = attack(
          HomeRun{.what = "round " + std::to_string(round), .in_use = in_use, .swapper = true, .first_writer = round});
      swapped += outcome.swapped;
      for (const auto& [name, answer] : outcome.writers) {
        writers[name] = WriterAnswer{answer.text, writers[name].got_there || answer.got_there};
      }
    }
    if (!HasFailure()) {
      // The user won races: the runs met their links.
      EXPECT_GT(swapped, kRounds);
      // And every writer got to its names (wrote there, or was stopped there) in some round.
      EXPECT_FALSE(writers.empty());
      for (const auto& [name, answer] : writers) {
        EXPECT_TRUE(answer.got_there) << "the writer " << name
                                      << " got to no name in any round; its last answer: " << answer.text;
      }
    }
  }

  // A run for each name, with the user's `plant` at it (whatever was there removed, its
  // folder made): the name's writer must get to it.
  using Plant = std::function<void(const fs::path& at, const std::string& name, const Outside& outside)>;
  void attack_each(const std::vector<Name>& names, const std::string& what, const Plant& plant) {
    for (const auto& [name, writer] : names) {
      attack(HomeRun{.what = name + " " + what,
                     .trap =
                         [name, plant](const fs::path& home, const Outside& outside) {
                           fs::remove_all(home / name);
                           fs::create_directories((home / name).parent_path());
                           plant(home / name, name, outside);
                         },
                     .writer = writer,
                     .planted = name});
    }
  }

  TempDir bin_;
};

// Every new name the program makes (folders, settings files and their backups, temporary
// files, locks, the log, the relay's folder) is swapped by the user for a hard link to a
// file of root's while the program works, round after round in a fresh home; the writers
// take turns at going first.
TEST_F(HomeAttackTest, NewNamesInAFreshHomeSwappedForHardLinks) { swap_rounds(false); }

// The same in a home where the user's settings files are there to be backed up and the
// Codex catalog to be replaced.
TEST_F(HomeAttackTest, NewNamesBesideTheUsersFilesSwappedForHardLinks) { swap_rounds(true); }

// A symbolic link at each name, to a file of root's that only root may read.
TEST_F(HomeAttackTest, LinksAtTheNamesToRootsOwnFiles) {
  attack_each(kFileNames, "-> a file of root's",
              [](const fs::path& at, const std::string& name, const Outside& outside) {
                fs::create_symlink(outside.secret_for(name), at);
              });
}

// A symbolic link at each name, to a missing file in a folder of root's.
TEST_F(HomeAttackTest, LinksAtTheNamesToMissingFilesOutside) {
  attack_each(kFileNames, "-> a missing file in root's folder",
              [](const fs::path& at, const std::string& name, const Outside& outside) {
                std::string flat = name;
                std::replace(flat.begin(), flat.end(), '/', '_');
                fs::create_symlink(outside.folder() / flat, at);
              });
}

// A link in place of each folder the program uses, to a folder of root's.
TEST_F(HomeAttackTest, FoldersThatAreLinksToRootsFolder) {
  attack_each(kFolderNames, "-> a folder of root's",
              [](const fs::path& at, const std::string&, const Outside& outside) {
                fs::create_directory_symlink(outside.folder(), at);
              });
}

// A FIFO at each name: no reader or writer waits on it.
TEST_F(HomeAttackTest, FifosAtTheNames) {
  attack_each(kFileNames, "is a FIFO", [](const fs::path& at, const std::string&, const Outside&) {
    if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  });
}

// The user's login shell names a folder of root's as Codex's.
TEST_F(HomeAttackTest, CodexHomeOutsideInTheLoginShell) {
  for (const bool in_use : {false, true}) {
    attack(HomeRun{.what = std::string("CODEX_HOME names root's folder, ") + (in_use ? "Codex set up" : "a fresh home"),
                   .in_use = in_use,
                   .shell_vars = {{"CODEX_HOME", "{outside}"}},
                   .writer = "codex",
                   .planted = "{outside}"});
  }
}

// A user's own run (root for root's own home): the links among their dotfiles are written
// through to the files they name, as always.
TEST_F(HomeAttackTest, AUsersOwnRunWritesThroughTheirDotfileLinks) {
  TempDir elsewhere;
  write_text(elsewhere / "config.toml", "model = \"o3\"\n");
  write_text(elsewhere / "desktop.json", R"({"background": false})");
  attack(HomeRun{.what = "root's own home with dotfile links",
                 .in_use = false,
                 .trap =
                     [&elsewhere](const fs::path& home, const Outside&) {
                       fs::create_directories(home / ".codex");
                       fs::create_symlink(elsewhere / "config.toml", home / ".codex/config.toml");
                       fs::create_directories(home / ".config/com.tolvara.connect");
                       fs::create_symlink(elsewhere / "desktop.json",
                                          home / ".config/com.tolvara.connect/desktop.json");
                     }},
         false);
  const std::string codex = read_text(elsewhere / "config.toml");
  EXPECT_TRUE(codex.starts_with("model = \"o3\"\n")) << codex;
  EXPECT_NE(codex.find("[mcp_servers.tolvara]"), std::string::npos) << codex;
  EXPECT_EQ(read_text(elsewhere / "desktop.json"), core::prefs_text(true));
}

}  // namespace
