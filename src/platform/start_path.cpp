#include "platform/start_path.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/image_check.hpp"
#include "platform/runtime.hpp"

namespace tolvara::start_path {

namespace fs = std::filesystem;

namespace {

using Answer = std::expected<fs::path, std::string>;

// The image check's limit in milliseconds; negative: its own.
std::atomic<std::chrono::milliseconds::rep> check_limit{-1};

struct Worked {
  Answer answer;
  bool settled = false;  // it cannot change while this process runs
};

Worked work_out() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::unexpected(ec.message()), false};
  const std::chrono::milliseconds limit(check_limit.load());
  auto image = appimage::running_image(exe, "/proc/self/exe", limit.count() >= 0 ? limit : appimage::kImageCheckLimit);
  if (!image) return {exe, true};
  if (!*image) {
    return {std::unexpected("TOLVARA Connect cannot name a path that starts it later: " + image->error() +
                            "; start it from its AppImage file first"),
            false};
  }
  return {(*image)->file, true};
}

}  // namespace

Answer program() {
  static std::mutex at_work;
  static std::optional<Answer> settled;
  std::lock_guard lock(at_work);
  if (settled) return *settled;
  auto worked = work_out();
  if (worked.settled) settled = worked.answer;
  return std::move(worked.answer);
}

void prepare() {
  asio::post(runtime::blocking_pool(), [] { (void)program(); });
}

void set_image_check_limit(std::optional<std::chrono::milliseconds> limit) { check_limit = limit ? limit->count() : -1; }

}  // namespace tolvara::start_path
