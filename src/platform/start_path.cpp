#include "platform/start_path.hpp"

#include "platform/image_check.hpp"
#include "platform/runtime.hpp"

namespace tolvara::start_path {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> work_out() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  auto image = appimage::running_image(exe, "/proc/self/exe");
  if (!image) return exe;
  if (!*image) {
    return std::unexpected("TOLVARA Connect cannot name a path that starts it later: " + image->error() +
                           "; start it from its AppImage file first");
  }
  return (*image)->file;
}

}  // namespace

std::expected<fs::path, std::string> program() {
  static const auto answer = work_out();
  return answer;
}

void prepare() {
  asio::post(runtime::blocking_pool(), [] { (void)program(); });
}

}  // namespace tolvara::start_path
