#include "core/notify.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/desktop_notify.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::core {
namespace {

constexpr std::string_view kLogTarget = "tolvara_connect_lib::notify";
constexpr std::size_t kMaxTag = 160;
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxBody = 400;
constexpr std::uint64_t kDefaultQuiet = 86400;
constexpr std::uint64_t kForget = 3'888'000;  // 45 days
constexpr std::size_t kMaxMembers = 500;
// The notification service has this long to answer.
constexpr std::chrono::milliseconds kShowLimit{3000};

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void prune(kernel::NotifiedMap& map, std::uint64_t now) {
  std::erase_if(map, [now](const auto& m) { return age(now, m.second) >= kForget; });
  if (map.size() <= kMaxMembers) return;
  std::vector<std::pair<std::uint64_t, std::string>> by_time;
  for (const auto& [tag, time] : map) by_time.emplace_back(time, tag);
  std::sort(by_time.begin(), by_time.end());
  for (std::size_t i = 0; map.size() > kMaxMembers; ++i) map.erase(by_time[i].second);
}

}  // namespace

bool valid_notification_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTag) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string clean_text(std::string_view in, std::size_t max_chars) {
  std::string out;
  bool gap = false;
  text::for_each_char(in, [&](std::string_view bytes, char32_t c) {
    if (text::is_control(c) || text::is_white_space(c)) {
      gap = true;
      return;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += bytes;
  });
  return std::string(text::cut_chars(out, max_chars));
}

std::optional<kernel::NotifiedMap> parse_notified(std::string_view text) {
  auto parsed = json::parse(text, json::RepeatedMembers::last_counts);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  kernel::NotifiedMap map;
  for (const auto& [tag, value] : parsed->items()) {
    auto time = json::as_u64(value);
    if (!time) return std::nullopt;
    map[tag] = *time;
  }
  return map;
}

std::string notified_text(const kernel::NotifiedMap& map) {
  json::Json out = json::Json::object();
  for (const auto& [tag, time] : map) out[tag] = time;
  return json::compact(out);
}

kernel::ApiResult<json::Json> notify_show(kernel::AppState& state, const NotifyRequest& request,
                                          const ShowNotification& show, std::uint64_t now) {
  if (!valid_notification_tag(request.tag)) return std::unexpected(kernel::other_error("invalid notification tag"));
  std::string title = clean_text(request.title, kMaxTitle);
  std::string body = clean_text(request.body, kMaxBody);
  if (title.empty()) return std::unexpected(kernel::other_error("a notification needs a title"));
  std::uint64_t quiet = request.quiet_secs.value_or(kDefaultQuiet);

  // Held across the showing and the write: two calls with one tag cannot both pass.
  std::lock_guard lock(state.notified_mutex);
  auto path = paths::app_config_path(kNotifiedFile);
  if (!state.notified) {
    std::optional<std::string> text = path ? files::read_file(*path) : std::nullopt;
    auto read = text ? parse_notified(*text) : std::nullopt;
    // A file that does not read counts as empty; it is kept aside, not overwritten.
    if (text && !read) files::set_aside_unreadable(*path, kLogTarget);
    state.notified = read.value_or(kernel::NotifiedMap{});
  }
  kernel::NotifiedMap& map = *state.notified;
  if (auto it = map.find(request.tag); it != map.end() && age(now, it->second) < quiet) return json::Json(false);

  if (auto shown = show(title, body); !shown) {
    return std::unexpected(kernel::other_error("the notification did not show: " + shown.error()));
  }
  map[request.tag] = now;
  prune(map, now);
  if (path) {
    (void)files::make_folders(path->parent_path());
    if (auto written = files::write_atomic(*path, notified_text(map)); !written) {
      log::warn(kLogTarget, "could not keep {}: {}", path->string(), written.error().message);
    }
  }
  return json::Json(true);
}

Task<kernel::ApiResult<json::Json>> notify_show_command(const kernel::App& app, NotifyRequest request) {
  kernel::AppState* state = &app.state();
  // Pointers only: the work is awaited, and the coroutine keeps the request.
  const NotifyRequest* asked = &request;
  co_return co_await runtime::on_blocking([state, asked] {
    return notify_show(
        *state, *asked,
        [](const std::string& title, const std::string& body) { return desktop_notify::show(title, body, kShowLimit); },
        unix_now());
  });
}

}  // namespace tolvara::core
