#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/owner.hpp"

namespace tolvara::log {
namespace fs = std::filesystem;
namespace {

std::string_view level_text(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::tm utc(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// A file limited in size: when the next line would pass the limit, the file is moved to a
// name with the time of the move and a new one begins; of the moved files the newest
// `keep` remain. The file is opened at its own name only (no link followed, nothing that
// is not a regular file, never waiting on a fifo), and, run as root for another user's
// home, only while it is that user's and has no other name: a log put in its place by
// someone else is not written. Without a file the lines go to standard error.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(FileOptions options) : opt_(std::move(options)) {
    (void)files::make_folders(opt_.folder);
    open();
  }
  ~RotatingFileSink() override { close(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    // An open that failed for want of a descriptor or of memory may work now.
    if (fd_ < 0 && passing(open_error_)) open();
    if (fd_ < 0) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    if (size_ > 0 && size_ + line.size() > opt_.max_bytes) rotate();
    if (fd_ < 0 || !write_all(line)) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    size_ += line.size();
  }
  void flush_() override {}

 private:
  fs::path current() const { return opt_.folder / (opt_.base_name + ".log"); }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  static bool passing(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR; }

  void open() {
    close();
    const int fd = ::open(current().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0666);
    open_error_ = fd < 0 ? errno : 0;
    if (fd < 0) return;
    struct stat st {};
    const auto acting = files::acting_identity();
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        (!acting || (st.st_uid == acting->uid && st.st_nlink == 1));
    if (!usable) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
  }

  void rotate() {
    close();
    std::tm tm = utc(std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    fs::path moved = opt_.folder / (opt_.base_name + "_" + stamp + ".log");
    for (int n = 1; fs::exists(moved); ++n) {
      moved = opt_.folder / (opt_.base_name + "_" + stamp + "." + std::to_string(n) + ".log");
    }
    std::error_code ec;
    fs::rename(current(), moved, ec);
    prune();
    open();
  }

  // Rotated names sort by their time stamp; the same second's extra files carry a counter.
  void prune() {
    std::vector<std::pair<fs::file_time_type, fs::path>> rotated;
    const std::string prefix = opt_.base_name + "_";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(opt_.folder, ec)) {
      auto name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".log")) {
        rotated.emplace_back(entry.last_write_time(ec), entry.path());
      }
    }
    if (rotated.size() <= opt_.keep) return;
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.filename().string() < b.second.filename().string();
    });
    for (std::size_t i = 0; i + opt_.keep < rotated.size(); ++i) fs::remove(rotated[i].second, ec);
  }

  FileOptions opt_;
  int fd_ = -1;
  int open_error_ = 0;  // why the last open failed; 0 after a refusal, which lasts
  std::uint64_t size_ = 0;
};

struct Facility {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  bool to_stderr_only = true;  // before init: errors only, to standard error
};

Facility& facility() {
  static Facility f;
  return f;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  std::tm tm = utc(when);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_text(level), message);
}

void init(Console console, std::optional<FileOptions> file) {
  std::vector<spdlog::sink_ptr> sinks;
  if (console == Console::stdout_lines) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (console == Console::stderr_lines) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (file) sinks.push_back(std::make_shared<RotatingFileSink>(std::move(*file)));
  auto logger = std::make_shared<spdlog::logger>("tolvara", sinks.begin(), sinks.end());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::info);
  // Every record goes through at once: a line still in a buffer would arrive late and be
  // lost with a crash, which is when the log is needed most.
  logger->flush_on(spdlog::level::trace);
  auto& f = facility();
  std::lock_guard lock(f.mu);
  if (f.logger) f.logger->flush();
  f.logger = std::move(logger);
  f.to_stderr_only = false;
}

bool enabled(Level level) { return level <= Level::info; }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& f = facility();
    std::lock_guard lock(f.mu);
    if (f.to_stderr_only) {
      if (level == Level::error) {
        std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
        std::fprintf(stderr, "%s\n", line.c_str());
      }
      return;
    }
    logger = f.logger;
  }
  logger->log(to_spd(level), format_line(std::chrono::system_clock::now(), target, level, message));
}

void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& f = facility();
    std::lock_guard lock(f.mu);
    logger = f.logger;
  }
  if (logger) logger->flush();
}

}  // namespace tolvara::log
