// Cost of the coding-tool scan (`detect_all_tools`) over nine realistic configuration
// files, beside a plain read of the same files measured in the same run as the floor;
// the same scan followed by nine "--version" runs of stand-in tool commands (small shell
// scripts, the way the health check starts a tool); and the idle cost of the
// configuration watch: its thread's wake-ups per minute and the time one pass takes.
//
//   tools_status [--seconds S]   (default 0.5 s per case; best of 5 rounds)
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release. The ratios are what to read.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "tools/environment.hpp"
#include "tools/tool_status.hpp"
#include "tools/watch.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

template <class T>
void keep(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Settings files the size and shape the tools write, with the comments people add.
void write_fixtures(const fs::path& home) {
  const std::string key = "tv-0123456789abcdef-a1b2zz-0123456789abcdef0123456789abcdef";
  std::string claude =
      "{\n  // set up by hand\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://api.tolvara.com\",\n"
      "    \"ANTHROPIC_AUTH_TOKEN\": \"" +
      key +
      "\",\n"
      "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"claude-opus-4\",\n"
      "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"claude-haiku-4\"\n  },\n  \"permissions\": {\n    \"allow\": [";
  for (int i = 0; i < 60; ++i)
    claude += std::string(i ? "," : "") + "\n      \"Bash(npm run test:" + std::to_string(i) + ")\"";
  claude += "\n    ]\n  },\n  /* hooks */ \"hooks\": {}\n}\n";
  write(home / ".claude/settings.json", claude);
  std::string codex =
      "# Codex\nmodel = \"gpt-5-codex\"\nmodel_provider = \"tolvara\"\napproval_policy = \"on-request\"\n\n"
      "[model_providers.tolvara]\nname = \"TOLVARA\"\nbase_url = \"https://api.tolvara.com/v1\"\n"
      "experimental_bearer_token = \"" +
      key + "\"\nwire_api = \"responses\"\n";
  for (int i = 0; i < 20; ++i)
    codex += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  write(home / ".codex/config.toml", codex);
  std::string opencode =
      "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"tolvara/claude-sonnet-4\",\n"
      "  \"provider\": {\n    \"tolvara\": {\n      \"npm\": \"@ai-sdk/anthropic\",\n"
      "      \"options\": {\"baseURL\": \"https://api.tolvara.com/v1\", \"apiKey\": \"" +
      key +
      "\"},\n"
      "      \"models\": {\"claude-sonnet-4\": {}, \"claude-opus-4\": {}}\n    }\n  }\n}\n";
  write(home / ".config/opencode/opencode.json", opencode);
  write(home / ".config/kilo/kilo.json", opencode);
  write(
      home / ".factory/settings.json",
      "{\"customModels\": [{\"id\": \"custom:Local\", \"baseUrl\": \"http://localhost:11434/v1\", \"model\": \"qwen\"},"
      " {\"id\": \"custom:TOLVARA-0\", \"baseUrl\": \"https://api.tolvara.com\", \"apiKey\": \"" +
          key + "\", \"model\": \"glm-4.6\", \"provider\": \"anthropic\"}]}\n");
  write(home / ".config/crush/crush.json",
        "{\"models\": {\"large\": {\"provider\": \"tolvara\", \"model\": \"claude-sonnet-4\"}},"
        " \"providers\": {\"tolvara\": {\"type\": \"openai\", \"base_url\": \"https://api.tolvara.com/v1\", "
        "\"api_key\": \"" +
            key + "\"}}}\n");
  write(home / ".gemini/settings.json",
        "{\n  \"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}},\n  \"model\": {\"name\": "
        "\"gemini-2.5-pro\"},\n"
        "  \"ui\": {\"theme\": \"Default\"}\n}\n");
  write(home / ".gemini/.env",
        "# TOLVARA\nGOOGLE_GEMINI_BASE_URL=https://api.tolvara.com\nexport GEMINI_API_KEY=\"" + key + "\"\n");
  write(home / ".qwen/settings.json",
        "{\"security\": {\"auth\": {\"selectedType\": \"openai\"}}, \"model\": {\"name\": \"qwen3-coder-plus\"},"
        " \"modelProviders\": {\"openai\": [{\"id\": \"qwen3-coder-plus\", \"envKey\": \"TOLVARA_API_KEY\","
        " \"baseUrl\": \"https://api.tolvara.com/v1\"}]}, \"env\": {\"TOLVARA_API_KEY\": \"" +
            key + "\"}}\n");
  write(home / ".aider.conf.yml",
        "# aider\nmodel: openai/claude-sonnet-4\nopenai-api-base: https://api.tolvara.com/v1 # the service\n"
        "openai-api-key: \"" +
            key + "\"\nauto-commits: false\n");
  for (const auto& tool : tools::tool_table()) {
    write(home / "bin" / tool.command, "#!/bin/sh\necho \"" + std::string(tool.command) + " 1.0.0\"\n");
    fs::permissions(home / "bin" / tool.command, fs::perms::owner_all);
  }
}

// The floor: the same files opened and read whole, plus one stat per tool for the backup.
void plain_reads(const fs::path& home) {
  static const char* files[] = {".claude/settings.json",  ".codex/config.toml",     ".config/opencode/opencode.json",
                                ".config/kilo/kilo.json", ".factory/settings.json", ".config/crush/crush.json",
                                ".gemini/settings.json",  ".gemini/.env",           ".qwen/settings.json",
                                ".aider.conf.yml"};
  char buf[16384];
  for (const char* f : files) {
    FILE* in = std::fopen((home / f).c_str(), "rb");
    if (!in) continue;
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) keep(buf[0]);
    std::fclose(in);
    struct stat st {};
    ::stat((home / f).parent_path().c_str(), &st);
    keep(st.st_mtime);
  }
}

void run_versions(const fs::path& home) {
  for (const auto& tool : tools::tool_table()) {
    std::string path = (home / "bin" / tool.command).string();
    char* argv[] = {path.data(), const_cast<char*>("--version"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}

// Seconds per call: the op is first timed once to size a batch of about `seconds`, then
// the batch runs `rounds` times and the fastest batch counts.
double measure(double seconds, int rounds, const std::function<void()>& op) {
  auto t0 = Clock::now();
  op();
  double once = std::max(1e-7, std::chrono::duration<double>(Clock::now() - t0).count());
  auto batch = static_cast<std::size_t>(std::max(1.0, seconds / once));
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) op();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(batch));
  }
  return best;
}

class QuietShell : public kernel::Shell {
 public:
  void emit(std::string_view, const json::Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override {}
  void hide_main_window() override {}
  void exit(int) override {}
};

// The voluntary context switches of the thread named "config-watch".
long watch_wakeups() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "config-watch") continue;
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) found = std::atol(line.c_str() + 24);
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
  }
  char tmpl[] = "/tmp/tva-bench-tools-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  write_fixtures(home);
  tools::Environment env;
  env.env_var = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  env.find_tool = [home](std::string_view name) -> std::optional<fs::path> {
    auto p = home / "bin" / name;
    return fs::exists(p) ? std::optional<fs::path>(p) : std::nullopt;
  };

  auto check = tools::detect_all_tools(env);
  int connected = 0;
  for (const auto& s : check)
    connected += s.connection == tools::Connection::other || s.connection == tools::Connection::tolvara;
  std::printf("scan sees %d of 9 tools configured\n\n", connected);

  double floor = measure(seconds, 5, [&] { plain_reads(home); });
  double scan = measure(seconds, 5, [&] { keep(tools::detect_all_tools(env)); });
  double with_versions = measure(seconds, 3, [&] {
    keep(tools::detect_all_tools(env));
    run_versions(home);
  });
  tools::ConfigWatch watch(env);
  watch.pass();
  double pass = measure(seconds, 5, [&] { keep(watch.pass()); });

  std::printf("%-44s %12s %10s\n", "case", "time", "ratio");
  std::printf("%-44s %10.1f us %10s\n", "plain read of the same files (floor)", floor * 1e6, "1.0");
  std::printf("%-44s %10.1f us %9.1fx\n", "detect_all_tools", scan * 1e6, scan / floor);
  std::printf("%-44s %10.1f ms %9.1fx\n", "detect_all_tools + nine --version runs", with_versions * 1e3,
              with_versions / floor);
  std::printf("%-44s %10.1f us %9.2fx\n", "one watch pass (stats only)", pass * 1e6, pass / scan);
  std::printf("  (the watch pass's ratio is against detect_all_tools)\n\n");

  // The watch thread at a short period for a moment, its wake-ups scaled to the real period.
  auto shell = std::make_shared<QuietShell>();
  runtime::TaskRunner runner(1);
  kernel::App app(shell, runner);
  kernel::Services services;
  services.tool_environment = env;
  app.manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt, std::move(services)));
  const auto period = std::chrono::milliseconds(50);
  auto thread = tools::start_config_watch(app, period);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long before = watch_wakeups();
  const auto span = std::chrono::seconds(2);
  std::this_thread::sleep_for(span);
  long after = watch_wakeups();
  thread->request_stop();
  thread->join();
  double per_pass = static_cast<double>(after - before) / (static_cast<double>(span / period));
  double per_minute = per_pass * 60.0 / std::chrono::duration<double>(tools::kWatchPeriod).count();
  std::printf(
      "watch thread: %.2f wake-ups per pass, %.1f wake-ups per minute at the %lld s period,\n"
      "              %.2f ms of scanning per minute\n",
      per_pass, per_minute, static_cast<long long>(tools::kWatchPeriod.count() / 1000),
      pass * 1e3 * 60.0 / std::chrono::duration<double>(tools::kWatchPeriod).count());

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
