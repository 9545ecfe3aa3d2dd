#include "platform/shell_env.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/folder_vars.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace tolvara::shell_env {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib::shell_env";
constexpr std::string_view kStart = "__TVA_ENV_START__";
constexpr std::string_view kEnd = "__TVA_ENV_END__";
// An environment listing is a few kilobytes; a profile that prints without end is cut off.
constexpr std::size_t kMaxOutput = 4u << 20;

// The shell's variables that name folders and the places libraries write in are judged as
// the program's own were at its start: one that names a place that is not the files' owner's
// is left out.
EnvMap without_foreign_folders(EnvMap vars) {
  for (const auto name : folder_vars::names()) {
    const auto it = vars.find(name);
    if (it == vars.end()) continue;
    const auto lookup = [&vars](std::string_view other) -> std::optional<std::string> {
      const auto found = vars.find(other);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
    if (auto why = folder_vars::foreign_to_files_owner(name, it->second, lookup)) {
      const folder_vars::LeftOut gone{.name = it->first, .value = it->second, .why = std::move(*why)};
      log::warn(kTarget, "the login shell's {}", gone.text());
      vars.erase(it);
    }
  }
  return vars;
}

std::string shell_path(const LoginShellOptions& options) {
  if (options.shell) return *options.shell;
  const char* s = std::getenv("SHELL");
  if (s && *s == '/' && text::valid_utf8(s)) return s;
  return "/bin/sh";
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads whatever the pipe holds now, without waiting, up to just past the output limit.
// True when the output has ended (or cannot be read any more).
bool drain(int fd, std::string& out) {
  char buf[16384];
  while (out.size() <= kMaxOutput) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && errno == EAGAIN);
  }
  return false;
}

}  // namespace

EnvMap parse_env_listing(std::string_view text) {
  EnvMap map;
  auto start = text.find(kStart);
  if (start == std::string_view::npos) return map;
  text.remove_prefix(start + kStart.size());
  auto end = text.find(kEnd);
  bool has_end = end != std::string_view::npos;
  if (has_end) text = text.substr(0, end);

  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  if (has_end && !lines.empty() && lines.back().empty()) lines.pop_back();

  std::optional<std::pair<std::string, std::string>> pending;
  for (auto line : lines) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos && is_name(line.substr(0, eq))) {
      if (pending) map.insert_or_assign(std::move(pending->first), std::move(pending->second));
      pending.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    } else if (pending) {
      pending->second += '\n';
      pending->second += line;
    }
  }
  if (pending) map.insert_or_assign(std::move(pending->first), std::move(pending->second));
  return map;
}

EnvMap load_login_shell_env(const LoginShellOptions& options) {
  const std::string shell = shell_path(options);
  const std::string script =
      "printf '\\n" + std::string(kStart) + "\\n'; /usr/bin/env; printf '\\n" + std::string(kEnd) + "\\n'";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    log::warn(kTarget, "could not start the login shell: {}", std::strerror(errno));
    return {};
  }
  // Its own session, so that on time-out the whole group can be ended.
  auto started = child::start(child::Start{.program = shell, .args = {"-l", "-i", "-c", script}, .out = pipe_fds[1]});
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    log::warn(kTarget, "could not start the login shell: {}", started.error().message);
    return {};
  }
  const pid_t pid = *started;
  int fd = pipe_fds[0];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // The output is read while waiting, so a listing larger than the pipe cannot stall the shell.
  // The wait sleeps until output arrives or the shell ends (its pidfd becomes readable);
  // once the output has ended, only the shell's end is waited for, in 50 ms steps where
  // the kernel offers no pidfd.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool output_open = true;
  bool ended = false;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (w < 0 || now >= deadline) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd waits[2];
    nfds_t count = 0;
    if (output_open) waits[count++] = pollfd{fd, POLLIN, 0};
    if (pidfd >= 0) waits[count++] = pollfd{pidfd, POLLIN, 0};
    ::poll(waits, count,
           static_cast<int>(pidfd >= 0 ? std::min<long long>(left, INT_MAX) : std::min<long long>(50, left)));
    if (output_open && drain(fd, output)) output_open = false;
    if (output.size() > kMaxOutput) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    if (output.size() > kMaxOutput) {
      log::warn(kTarget, "the login shell printed too much; using the app's own environment");
    } else {
      log::warn(kTarget, "the login shell took too long; using the app's own environment");
    }
    return {};
  }
  // What the shell wrote before it ended is in the pipe; a background child that keeps the
  // pipe open does not hold us up.
  drain(fd, output);
  ::close(fd);
  if (output.size() > kMaxOutput || !text::valid_utf8(output)) return {};
  return without_foreign_folders(parse_env_listing(output));
}

namespace {
std::once_flag g_once;
EnvMap g_env;
}  // namespace

void shell_env_init() {
  std::call_once(g_once, [] { g_env = load_login_shell_env(); });
}

const EnvMap& login_shell_env() {
  shell_env_init();
  return g_env;
}

std::optional<std::string> env_var_in(const EnvMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> shell_env_var(std::string_view name) { return env_var_in(login_shell_env(), name); }

std::optional<std::string> shell_env_path_var(std::string_view name) {
  auto v = shell_env_var(name);
  if (v && v->starts_with('/')) return v;
  return std::nullopt;
}

std::string tool_search_paths_in(const EnvMap& map) {
  std::vector<std::string> list;
  std::string path = env_var_in(map, "PATH").value_or("");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto piece = rest.substr(0, colon);
    if (!piece.empty()) list.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::vector<fs::path> candidates;
  if (auto home = paths::home_dir()) {
    for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".claude/local", ".opencode/bin",
                            ".factory/bin", ".cargo/bin", "go/bin", "AppData/Roaming/npm"}) {
      candidates.push_back(*home / sub);
    }
  }
  for (const char* abs : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"}) {
    candidates.emplace_back(abs);
  }
  for (const auto& c : candidates) {
    std::string text = text::utf8_lossy(c.string());
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    std::error_code ec;
    if (fs::is_directory(c, ec)) list.push_back(std::move(text));
  }
  std::string joined;
  for (const auto& p : list) {
    if (!joined.empty()) joined += ':';
    joined += p;
  }
  return joined;
}

std::string tool_search_paths() { return tool_search_paths_in(login_shell_env()); }

std::optional<std::string> find_tool_in(const EnvMap& map, std::string_view name) {
  std::string paths = tool_search_paths_in(map);
  std::string_view rest = paths;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_tool(std::string_view name) { return find_tool_in(login_shell_env(), name); }

Environment login_shell_environment() {
  return Environment{
      .env_var = shell_env_var,
      .find_tool = [](std::string_view name) -> std::optional<fs::path> {
        auto found = find_tool(name);
        if (!found) return std::nullopt;
        return fs::path(*found);
      },
      .search_path = [] { return tool_search_paths(); },
  };
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::expected<pid_t, child::Failure> spawn_quietly(std::vector<std::string> args) {
  if (args.empty()) return std::unexpected(child::Failure{EINVAL, "no program to run"});
  std::string program = std::move(args.front());
  args.erase(args.begin());
  return child::start(child::Start{.program = std::move(program), .args = std::move(args), .search = true});
}

}  // namespace tolvara::shell_env
