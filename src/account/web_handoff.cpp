#include "account/web_handoff.hpp"

#include <utility>

#include "account/api.hpp"
#include "account/auth.hpp"
#include "account/origins.hpp"
#include "account/thin_command.hpp"
#include "platform/url.hpp"

namespace tolvara::account {
namespace {

constexpr std::string_view kHandoffPath = "/api/v1/connect-app/web-handoff";
constexpr std::string_view kCodeLeadIn = "code=";
constexpr std::size_t kMinCode = 16;
constexpr std::size_t kMaxCode = 128;

bool under(std::string_view path, std::string_view area) {
  return path == area || (path.starts_with(area) && path.size() > area.size() && path[area.size()] == '/');
}

// The one-time code of an accepted hand-off address.
std::string_view handoff_code(const url::Url& address) {
  return std::string_view(*address.fragment).substr(kCodeLeadIn.size());
}

}  // namespace

bool acceptable_next(std::string_view next) {
  std::string_view path = next.substr(0, next.find_first_of("?#"));
  if (!under(path, "/dashboard") && !under(path, "/account")) return false;
  return next.find("..") == std::string_view::npos && next.find("//") == std::string_view::npos &&
         next.find('\\') == std::string_view::npos;
}

bool acceptable_handoff_address(std::string_view text) {
  auto address = url::parse(text);
  auto site = url::parse(site_base_url());
  if (!address || !site || !url::same_origin(*address, *site)) return false;
  if (!address->username.empty() || !address->password.empty() || address->query) return false;
  if (address->path != "/vi/connect/handoff" && address->path != "/en/connect/handoff") return false;
  if (!address->fragment || !address->fragment->starts_with(kCodeLeadIn)) return false;
  return url_safe_text(handoff_code(*address), kMinCode, kMaxCode);
}

Task<kernel::ApiResult<json::Json>> web_handoff(const kernel::App& app, std::string next) {
  if (!acceptable_next(next)) co_return std::unexpected(kernel::other_error("not a dashboard or account page"));
  json::Json body = json::Json::object();
  body["next"] = std::move(next);
  auto data = co_await api_request(app.state(), "POST", std::string(kHandoffPath), std::move(body));
  if (!data) co_return std::unexpected(std::move(data.error()));

  const kernel::ApiError no_page = kernel::other_error("the server sent no page to open");
  const auto address = json::text_member(*data, "url");
  if (!address || !acceptable_handoff_address(*address)) co_return std::unexpected(no_page);

  if (auto opened = open_in_browser(app, *address); !opened) {
    // The opener's text goes to the page, which never gets the address or its code.
    auto parsed = url::parse(*address);
    if (opened.error().message.find(handoff_code(*parsed)) != std::string::npos) {
      co_return std::unexpected(kernel::other_error("the address could not be opened"));
    }
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return json::Json(nullptr);
}

}  // namespace tolvara::account
