#include "tools/setup_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "account/api.hpp"
#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/http.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tools/script_process.hpp"

extern char** environ;

namespace tolvara::tools {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::other_error;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotListed = "this script is not on the list";
constexpr std::string_view kNotForFolder = "this setup cannot apply to one folder";
constexpr std::string_view kNoFolder = "the project folder does not exist";
constexpr std::string_view kBusy = "another setup is still running";
constexpr std::string_view kTooLarge = "the setup script is too large";
constexpr std::string_view kNotText = "the setup script is not text";

constexpr std::string_view kScriptsPath = "/api/v1/connect/scripts/";
constexpr std::string_view kSkillsPath = "/api/v1/connect/skills/install.sh";

constexpr std::size_t kMaxScript = 1'048'576;
constexpr std::size_t kReadBuffer = 8192;
// A line longer than this (a script printing without line breaks) is passed on in pieces.
constexpr std::size_t kMaxLine = 1u << 20;
constexpr std::size_t kLogEntries = 400;
constexpr std::size_t kLogChars = 500;
constexpr std::string_view kMasked = "********";

// ---- Settings, history -----------------------------------------------------------------

std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

SetupRunnerSettings& settings_slot() {
  static SetupRunnerSettings settings;
  return settings;
}

SetupRunnerSettings current_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

struct SetupLog {
  std::mutex mu;
  std::deque<std::string> lines;
};

// Never destroyed: a run's reader may still add a line while the program ends.
SetupLog& setup_log() {
  static auto* log = new SetupLog;
  return *log;
}

// ---- The cancel signal's receiving end --------------------------------------------------

class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<CancelChannel> channel) : channel_(std::move(channel)) {}
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) = delete;
  ~CancelReceiver();

  bool signalled() const;
  // Called (on the firing thread) when the signal fires or its sender goes away.
  void on_signal(std::function<void()> wake);

 private:
  std::shared_ptr<CancelChannel> channel_;
};

CancelReceiver::~CancelReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  channel_->listening = false;
  channel_->wake = nullptr;
}

bool CancelReceiver::signalled() const {
  std::lock_guard lock(channel_->mu);
  return channel_->signalled;
}

void CancelReceiver::on_signal(std::function<void()> wake) {
  std::lock_guard lock(channel_->mu);
  channel_->wake = std::move(wake);
}

// ---- Which scripts run ---------------------------------------------------------------------

// The script's address when it is one of the service's listed scripts, as it is fetched:
// same origin as the API, no user information, https (plain http only on this computer).
std::optional<url::Url> listed_script_address(std::string_view text) {
  auto address = url::parse(text);
  auto base = url::parse(account::api_base_url());
  if (!address || !base) return std::nullopt;
  if (!url::same_origin(*address, *base)) return std::nullopt;
  if (!address->username.empty() || !address->password.empty()) return std::nullopt;
  const bool secure = address->scheme == "https" ||
                      (address->scheme == "http" && address->host && http::is_loopback_literal(address->host->text));
  if (!secure) return std::nullopt;

  std::string_view base_path = base->path;
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  std::string_view path = address->path;
  if (!path.starts_with(base_path)) return std::nullopt;
  path.remove_prefix(base_path.size());
  const bool listed =
      path == kSkillsPath ||
      (path.starts_with(kScriptsPath) && is_listed_script(setup_scripts(), path.substr(kScriptsPath.size()), "sh"));
  if (!listed) return std::nullopt;
  address->fragment.reset();
  return address;
}

std::optional<ApiError> project_folder_problem(std::string_view path, const std::string& project_dir) {
  std::optional<std::string_view> name;
  if (auto at = path.find(kScriptsPath); at != std::string_view::npos) {
    std::string_view rest = path.substr(at + kScriptsPath.size());
    if (auto dot = rest.find('.'); dot != std::string_view::npos) name = rest.substr(0, dot);
  }
  auto folders = folder_scripts();
  if (!name || std::find(folders.begin(), folders.end(), *name) == folders.end()) return other_error(kNotForFolder);

  struct stat st {};
  const bool exists = !project_dir.empty() && project_dir.front() == '/' &&
                      project_dir.find('\0') == std::string::npos && ::stat(project_dir.c_str(), &st) == 0 &&
                      S_ISDIR(st.st_mode);
  if (!exists) return other_error(kNoFolder);
  return std::nullopt;
}

// ---- Fetching the key and the script -----------------------------------------------------

Task<ApiResult<std::string>> download_setup_script(kernel::AppState& state, std::string address) {
  http::Request request;
  request.url = std::move(address);
  request.max_body = kMaxScript;
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::too_large) co_return std::unexpected(other_error(kTooLarge));
    co_return std::unexpected(kernel::network_error(answer.error()));
  }
  const int status = answer->status;
  if (status < 200 || status > 299) {
    co_return std::unexpected(ApiError::http(
        static_cast<std::uint16_t>(status), std::nullopt,
        fmt::format("the setup script could not be downloaded ({} {})", status, account::reason_phrase(status))));
  }
  if (answer->body.size() > kMaxScript) co_return std::unexpected(other_error(kTooLarge));
  if (!text::valid_utf8(answer->body)) co_return std::unexpected(other_error(kNotText));
  co_return std::move(answer->body);
}

struct Prepared {
  std::optional<std::string> key;
  std::string script;
};

// The two fetches of one start, on a strand: whichever fails first ends the other.
struct Preparation {
  explicit Preparation(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::optional<ApiResult<std::string>> key;
  std::optional<ApiResult<std::string>> script;
  std::optional<ApiError> first_failure;
  std::exception_ptr thrown;
  asio::cancellation_signal stop_key;
  asio::cancellation_signal stop_script;
};

auto fetch_finished(const std::shared_ptr<Preparation>& p, bool is_key) {
  return asio::bind_executor(p->wake.get_executor(), [p, is_key](std::exception_ptr e, ApiResult<std::string> r) {
    if (e) {
      if (!p->thrown) p->thrown = e;
      r = std::unexpected(other_error("the setup could not be prepared"));
    }
    if (!r && !p->first_failure) {
      p->first_failure = r.error();
      (is_key ? p->stop_script : p->stop_key).emit(asio::cancellation_type::terminal);
    }
    (is_key ? p->key : p->script) = std::move(r);
    p->wake.cancel();
  });
}

Task<ApiResult<Prepared>> fetch_key_and_script(kernel::AppState& state, std::optional<std::string> key_id,
                                               std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Preparation>(ex);
  if (key_id) {
    asio::co_spawn(ex, account::key_secret_of(state, *key_id),
                   asio::bind_cancellation_slot(p->stop_key.slot(), fetch_finished(p, true)));
  } else {
    p->key = std::string();
  }
  asio::co_spawn(ex, download_setup_script(state, std::move(address)),
                 asio::bind_cancellation_slot(p->stop_script.slot(), fetch_finished(p, false)));
  while (!p->key || !p->script) {
    p->wake.expires_at(Clock::time_point::max());
    co_await p->wake.async_wait(use_tuple);
  }
  if (p->thrown) std::rethrow_exception(p->thrown);
  if (p->first_failure) co_return std::unexpected(std::move(*p->first_failure));
  Prepared prepared;
  if (key_id) prepared.key = std::move(**p->key);
  prepared.script = std::move(**p->script);
  co_return prepared;
}

// ---- One run ---------------------------------------------------------------------------------

struct RunFolder {
  files::TempFolder folder;
  fs::path script() const { return folder.path() / "setup.sh"; }
};

// A private folder (0700) in the system's temporary folder, holding "setup.sh". Run folders
// of a program that was killed are removed when the next one is made.
std::expected<RunFolder, std::string> make_run_folder(std::string_view script) {
  auto made = files::TempFolder::create("tolvara-setup-");
  if (!made) return std::unexpected(std::move(made.error().message));
  RunFolder folder{std::move(*made)};
  auto fail = [](int error) { return std::unexpected(std::string(std::strerror(error))); };
  int fd = ::open(folder.script().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  while (!script.empty()) {
    ssize_t n = ::write(fd, script.data(), script.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(error);
    }
    script.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno);
  return folder;
}

std::optional<fs::path> working_folder() {
  auto home = paths::home_dir();
  std::error_code ec;
  if (home && fs::is_directory(*home, ec)) return home;
  return std::nullopt;
}

void emit_setup_line(const kernel::App& app, const SetupLine& line) { app.shell().emit("setup://line", to_json(line)); }

// One line as it is shown, into the history and to the page.
void deliver_line(const kernel::App& app, std::uint64_t run, std::string line, bool is_stderr) {
  push_setup_log(run, line);
  SetupLine event;
  event.run = run;
  event.is_stderr = is_stderr;
  if (auto marker = parse_marker_line(line)) {
    event.level = std::move(marker->level);
    event.step = std::move(marker->step);
    event.text = std::move(marker->text);
  } else {
    event.text = std::move(line);
  }
  emit_setup_line(app, event);
}

using Pipe = asio::posix::stream_descriptor;

// Reads one of the script's pipes to its end, a line at a time. Bytes that are not UTF-8
// become replacement characters; reading goes on.
Task<void> read_setup_output(const kernel::App& app, std::uint64_t run, std::shared_ptr<Pipe> pipe, bool is_stderr,
                             std::optional<std::string> secret) {
  std::array<char, kReadBuffer> buffer;
  OutputLines lines(std::move(secret), kMaxLine);
  const OutputLines::Sink deliver = [&app, run, is_stderr](std::string line) {
    deliver_line(app, run, std::move(line), is_stderr);
  };
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), use_tuple);
    lines.add(std::string_view(buffer.data(), n), deliver);
    if (ec) break;
  }
  lines.end(deliver);
}

// What the run's task waits on; touched only on the run's strand.
struct RunWatch {
  explicit RunWatch(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled whenever something happens
  bool exited = false;
  int readers = 0;
};

Task<void> nap(asio::steady_timer& wake, Clock::time_point until) {
  wake.expires_at(until);
  co_await wake.async_wait(use_tuple);
}

// Ends the script's whole group: SIGTERM, a short grace while its processes go, SIGKILL.
Task<void> end_group(ScriptProcess& process, RunWatch& watch, const SetupRunnerSettings& settings) {
  process.signal_group(SIGTERM);
  const auto grace_until = Clock::now() + settings.stop_grace;
  while (!(watch.exited && watch.readers == 0) && Clock::now() < grace_until) co_await nap(watch.wake, grace_until);
  process.signal_group(SIGKILL);
  while (!watch.exited) co_await nap(watch.wake, Clock::time_point::max());
}

// Runs on the run's strand from the script's start to its end report.
Task<void> watch_script(const kernel::App& app, std::uint64_t run, ScriptProcess& process,
                        const std::optional<std::string>& secret, CancelReceiver& cancel,
                        const SetupRunnerSettings& settings, SetupDone& done) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<RunWatch>(ex);
  const auto deadline = Clock::now() + settings.time_limit;
  cancel.on_signal([ex, watch] { asio::post(ex, [watch] { watch->wake.cancel(); }); });

  auto out = std::make_shared<Pipe>(ex, process.take_stdout());
  auto err = std::make_shared<Pipe>(ex, process.take_stderr());
  watch->readers = 2;
  for (auto& [pipe, is_stderr] : {std::pair{out, false}, std::pair{err, true}}) {
    asio::co_spawn(ex, read_setup_output(app, run, pipe, is_stderr, secret), [watch](std::exception_ptr e) {
      if (e) panic_hook(describe_exception(e));
      --watch->readers;
      watch->wake.cancel();
    });
  }
  Pipe exit_watch(ex, process.take_pidfd());
  exit_watch.async_wait(Pipe::wait_read, [watch](boost::system::error_code ec) {
    // A failed wait counts as the end too: reaping then waits for the real one.
    if (ec != asio::error::operation_aborted) watch->exited = true;
    watch->wake.cancel();
  });

  enum class End { exited, cancelled, timed_out };
  End end;
  for (;;) {
    if (watch->exited) {
      end = End::exited;
      break;
    }
    if (cancel.signalled()) {
      end = End::cancelled;
      break;
    }
    if (Clock::now() >= deadline) {
      end = End::timed_out;
      break;
    }
    co_await nap(watch->wake, deadline);
  }

  bool ended = false;
  auto drain_until = deadline;
  if (end != End::exited) {
    co_await end_group(process, *watch, settings);
    ended = true;
    drain_until = Clock::now() + settings.drain_limit;
  }
  // Every line is passed on before the end is told. Once the group has been ended, a
  // process outside it that still holds the pipes is not waited for long. After the
  // script's own exit, what it left running is ended at a cancel or at the time limit.
  bool closed = false;
  while (watch->readers > 0) {
    const auto now = Clock::now();
    if (!ended && (cancel.signalled() || now >= deadline)) {
      co_await end_group(process, *watch, settings);
      ended = true;
      drain_until = Clock::now() + settings.drain_limit;
      continue;
    }
    if (ended && !closed && now >= drain_until) {
      boost::system::error_code ignored;
      out->close(ignored);
      err->close(ignored);
      closed = true;
      continue;
    }
    co_await nap(watch->wake, closed ? Clock::time_point::max() : ended ? drain_until : deadline);
  }
  cancel.on_signal(nullptr);

  auto code = co_await runtime::on_blocking([&process] { return process.reap(); });
  switch (end) {
    case End::exited: done.code = code; break;
    case End::cancelled: done.cancelled = true; break;
    case End::timed_out: done.timed_out = true; break;
  }
}

Task<void> run_setup_script(const kernel::App& app, std::uint64_t run, std::string script, RunOptions options,
                            CancelReceiver cancel) {
  const SetupRunnerSettings settings = current_settings();
  SetupDone done;
  done.run = run;
  auto folder = co_await runtime::on_blocking([&script] { return make_run_folder(script); });
  script = std::string();
  if (!folder) {
    done.error = std::move(folder.error());
  } else {
    auto environment =
        co_await runtime::on_blocking([&options, &settings] { return setup_environment(options, settings); });
    if (cancel.signalled()) {
      // Cancelled while it was being prepared: the script is not started at all.
      done.cancelled = true;
    } else {
      std::vector<std::string> args{folder->script().string()};
      auto process = ScriptProcess::start("/bin/bash", args, environment, working_folder());
      if (!process) {
        done.error = "could not start the script: " + process.error();
      } else {
        co_await watch_script(app, run, *process, options.key, cancel, settings, done);
      }
    }
    co_await runtime::on_blocking([&folder] { folder->folder.remove(); });
  }
  {
    auto slot = co_await app.state().setup_slot.lock();
    if (slot->has_value() && (*slot)->run == run) slot->reset();
  }
  app.shell().emit("setup://done", to_json(done));
}

}  // namespace

// ---- Public pieces -------------------------------------------------------------------------

std::expected<RunRequest, std::string> read_run_request(const json::Json& value) {
  json::RecordReader r(value, "RunRequest", {"key_id", "url", "assume_yes", "project_dir"});
  RunRequest request;
  request.key_id = r.optional_text("key_id");
  request.url = r.text("url");
  request.assume_yes = r.flag_or_false("assume_yes");
  request.project_dir = r.optional_text("project_dir");
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return request;
}

json::Json to_json(const SetupLine& line) {
  json::Json out = json::Json::object();
  out["run"] = line.run;
  out["level"] = json::or_null(line.level);
  out["step"] = json::or_null(line.step);
  out["text"] = line.text;
  out["stderr"] = line.is_stderr;
  return out;
}

json::Json to_json(const SetupDone& done) {
  json::Json out = json::Json::object();
  out["run"] = done.run;
  out["code"] = done.code ? json::Json(*done.code) : json::Json(nullptr);
  out["cancelled"] = done.cancelled;
  out["timed_out"] = done.timed_out;
  out["error"] = json::or_null(done.error);
  return out;
}

std::vector<std::string_view> setup_scripts() {
  return {"claude", "codex", "opencode", "droid", "crush", "gemini", "qwen", "aider"};
}

std::vector<std::string_view> folder_scripts() { return {"claude", "opencode", "droid", "crush", "qwen", "aider"}; }

bool is_listed_script(const std::vector<std::string_view>& names, std::string_view file_name,
                      std::string_view extension) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return file_name.size() == name.size() + 1 + extension.size() && file_name.starts_with(name) &&
           file_name[name.size()] == '.' && file_name.ends_with(extension);
  });
}

std::string clean_output_line(std::string_view line) {
  std::string out;
  OutputLines lines(std::nullopt, std::string::npos);
  lines.add(line, [&out](std::string shown) { out += shown; });
  lines.end([&out](std::string shown) { out += shown; });
  return out;
}

OutputLines::OutputLines(std::optional<std::string> secret, std::size_t max_line)
    : secret_(std::move(secret)), max_line_(max_line) {
  if (secret_ && secret_->empty()) secret_.reset();
}

void OutputLines::add(std::string_view bytes, const Sink& line) {
  for (;;) {
    const auto lf = bytes.find('\n');
    take(bytes.substr(0, lf), line);
    if (lf == std::string_view::npos) return;
    finish_line(line);
    bytes.remove_prefix(lf + 1);
  }
}

void OutputLines::end(const Sink& line) {
  if (begun_) finish_line(line);
}

namespace {

// The length of the bytes before a character whose last bytes have not come yet.
std::size_t complete_utf8_length(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// How many bytes at the end of the text begin the secret (the longest such start shorter
// than the whole secret).
std::size_t key_start_at_end(std::string_view text, const std::string& secret) {
  for (std::size_t n = std::min(secret.size() - 1, text.size()); n > 0; --n) {
    if (text.substr(text.size() - n) == std::string_view(secret).substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

void OutputLines::take(std::string_view bytes, const Sink& line) {
  if (bytes.empty()) return;
  begun_ = true;
  undecoded_.append(bytes);
  const std::size_t complete = complete_utf8_length(undecoded_);
  decoded(text::utf8_lossy(std::string_view(undecoded_).substr(0, complete)), false);
  undecoded_.erase(0, complete);
  send(line, false);
}

// The text as decoded, with the secret masked before anything is taken out of it. Text at
// the end that begins the secret waits for the next bytes, up to the line's end.
void OutputLines::decoded(std::string_view text, bool line_ends) {
  if (!secret_) {
    show(text);
    return;
  }
  unmasked_.append(text);
  unmasked_ = mask_secret(unmasked_, secret_);
  const std::size_t waits = line_ends ? 0 : key_start_at_end(unmasked_, *secret_);
  show(std::string_view(unmasked_).substr(0, unmasked_.size() - waits));
  unmasked_.erase(0, unmasked_.size() - waits);
}

// Byte by byte: ESC, CR, BEL and the bytes that end a sequence are ASCII, and no byte of a
// longer UTF-8 character is, so this walks the characters as they are. A control sequence
// (ESC "[") runs to its final byte, "@" to "~", after any parameter and intermediate bytes;
// an operating system command (ESC "]") to BEL or ESC "\"; either to the end of the line
// when it does not end before. An ESC inside either begins the next sequence; an ESC before
// anything else goes alone.
void OutputLines::show(std::string_view text) {
  for (char c : text) {
    switch (escape_) {
      case Escape::csi:
        if (c == '\x1b') {
          escape_ = Escape::started;
        } else if (c >= 0x40 && c <= 0x7E) {
          escape_ = Escape::none;
        }
        continue;
      case Escape::osc:
        if (c == '\x07') {
          escape_ = Escape::none;
        } else if (c == '\x1b') {
          escape_ = Escape::osc_escape;
        }
        continue;
      case Escape::osc_escape:
        if (c == '\\') {
          escape_ = Escape::none;
          continue;
        }
        [[fallthrough]];
      case Escape::started:
        escape_ = c == '[' ? Escape::csi : c == ']' ? Escape::osc : Escape::none;
        if (escape_ != Escape::none) continue;
        break;
      case Escape::none: break;
    }
    if (c == '\x1b') {
      escape_ = Escape::started;
    } else if (c != '\r') {
      shown_ += c;
    }
  }
}

// A long line goes out in pieces of the text as shown: the secret is masked before the
// text is measured and cut, and a piece that would end with the start of the secret leaves
// that start to the next one. At the line's end the rest goes out too.
void OutputLines::send(const Sink& line, bool line_ends) {
  while (line_ends || shown_.size() > max_line_) {
    if (secret_) shown_ = mask_secret(shown_, secret_);
    if (shown_.size() <= max_line_) break;
    std::size_t cut = max_line_;
    if (secret_) cut -= key_start_at_end(std::string_view(shown_).substr(0, max_line_), *secret_);
    while (cut > 0 && (static_cast<unsigned char>(shown_[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = max_line_;  // only with a limit shorter than the secret
    line(shown_.substr(0, cut));
    shown_.erase(0, cut);
  }
  if (line_ends) {
    line(std::move(shown_));
    shown_.clear();
  }
}

void OutputLines::finish_line(const Sink& line) {
  // What is left of a character that never came whole shows as replacement characters.
  decoded(text::utf8_lossy(undecoded_), true);
  undecoded_.clear();
  escape_ = Escape::none;
  send(line, true);
  begun_ = false;
}

std::optional<Marker> parse_marker_line(std::string_view line) {
  constexpr std::string_view kPrefix = "::tva::";
  if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  auto first = rest.find("::");
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view level = rest.substr(0, first);
  if (level != "info" && level != "warn" && level != "fail" && level != "ok") return std::nullopt;
  rest.remove_prefix(first + 2);
  auto second = rest.find("::");
  Marker marker;
  marker.level = std::string(level);
  marker.step = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) marker.text = std::string(rest.substr(second + 2));
  return marker;
}

std::string mask_secret(std::string_view line, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  for (auto at = line.find(*secret); at != std::string_view::npos; at = line.find(*secret)) {
    out.append(line.substr(0, at));
    out.append(kMasked);
    line.remove_prefix(at + secret->size());
  }
  out.append(line);
  return out;
}

void push_setup_log(std::uint64_t run, std::string_view line) {
  std::string entry = fmt::format("[{}] {}", run, text::cut_chars(line, kLogChars));
  auto& log = setup_log();
  std::lock_guard lock(log.mu);
  if (log.lines.size() >= kLogEntries) log.lines.pop_front();
  log.lines.push_back(std::move(entry));
}

std::vector<std::string> copy_setup_log() {
  auto& log = setup_log();
  std::lock_guard lock(log.mu);
  return {log.lines.begin(), log.lines.end()};
}

void set_setup_runner_settings(SetupRunnerSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

std::vector<std::string> setup_environment(const RunOptions& options, const SetupRunnerSettings& settings) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.insert_or_assign(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  const shell_env::EnvMap login = settings.login_env ? settings.login_env() : shell_env::login_shell_env();
  for (const auto& [name, value] : login) vars.insert_or_assign(name, value);
  vars["PATH"] = settings.search_path ? settings.search_path() : shell_env::tool_search_paths();
  vars["TVA_EVENTS"] = "1";
  vars["TERM"] = "dumb";
  vars["NO_COLOR"] = "1";
  for (const char* own : {"API_KEY_USED", "TVA_ASSUME_YES", "TVA_PROJECT_DIR"}) vars.erase(own);
  if (options.key) vars["API_KEY_USED"] = *options.key;
  if (options.assume_yes) vars["TVA_ASSUME_YES"] = "1";
  if (options.project_dir) vars["TVA_PROJECT_DIR"] = *options.project_dir;

  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::uint64_t spawn_setup_run(const kernel::App& app, SetupSlotGuard slot, std::string script, RunOptions options) {
  const std::uint64_t run = app.state().setup_run_counter.fetch_add(1) + 1;
  auto channel = std::make_shared<CancelChannel>();
  {
    SetupSlotGuard held = std::move(slot);
    held->emplace(ActiveRun{run, CancelSender(channel)});
  }
  asio::any_io_executor strand = asio::make_strand(app.runner().executor());
  runtime::spawn_detached(strand,
                          run_setup_script(app, run, std::move(script), std::move(options), CancelReceiver(channel)));
  return run;
}

Task<ApiResult<std::uint64_t>> start_setup(const kernel::App& app, std::string script) {
  auto slot = co_await app.state().setup_slot.lock();
  if (slot->has_value()) co_return std::unexpected(other_error(kBusy));
  co_return spawn_setup_run(app, std::move(slot), std::move(script), RunOptions{});
}

Task<bool> cancel_running_setup(kernel::AppState& state) {
  auto slot = co_await state.setup_slot.lock();
  if (!slot->has_value()) co_return false;
  ActiveRun active = std::move(**slot);
  slot->reset();
  co_return active.cancel.fire();
}

Task<ApiResult<json::Json>> setup_run(const kernel::App& app, RunRequest request) {
  kernel::AppState& state = app.state();
  auto address = listed_script_address(request.url);
  if (!address) co_return std::unexpected(other_error(kNotListed));
  if (request.project_dir) {
    if (auto problem = project_folder_problem(address->path, *request.project_dir)) co_return std::unexpected(*problem);
  }

  auto slot = co_await state.setup_slot.lock();
  if (slot->has_value()) co_return std::unexpected(other_error(kBusy));
  auto caller = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(caller);
  auto prepared = co_await asio::co_spawn(
      strand, fetch_key_and_script(state, std::move(request.key_id), address->serialize()), asio::use_awaitable);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  RunOptions options;
  options.key = std::move(prepared->key);
  options.project_dir = std::move(request.project_dir);
  options.assume_yes = request.assume_yes;
  co_return json::Json(spawn_setup_run(app, std::move(slot), std::move(prepared->script), std::move(options)));
}

Task<ApiResult<json::Json>> setup_cancel(const kernel::App& app) {
  co_return json::Json(co_await cancel_running_setup(app.state()));
}

}  // namespace tolvara::tools
