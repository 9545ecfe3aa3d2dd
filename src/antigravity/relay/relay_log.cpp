#include "antigravity/relay/relay_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace tolvara::antigravity {

std::string relay_log_line(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(when.time_since_epoch());
  auto day = floor<days>(since);
  year_month_day date{sys_days(day)};
  auto in_day = since - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = (in_day - h - m - s).count();

  std::string fraction = fmt::format("{:09}", ns);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();

  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00 {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), h.count(), m.count(),
                     s.count(), fraction, message);
}

void relay_log(std::string_view message) {
  static std::mutex stderr_lock;
  std::string line = relay_log_line(std::chrono::system_clock::now(), message);
  std::lock_guard lock(stderr_lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tolvara::antigravity
