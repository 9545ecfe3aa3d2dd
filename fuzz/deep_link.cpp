// libFuzzer target: links of the program's "tolvara" scheme, as the desktop delivers them.
// Whatever the link, the main window comes forward once and nothing fails towards the
// caller. A link reaches the page only as a sell action with a lower-case id, or as an
// agent sign-in request whose address is the site's authorization page and whose callback
// is an http address on this computer. No link starts a sign-in exchange: no request can
// leave (and the service's origin is a closed local port all the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "account/agent_request.hpp"
#include "account/auth.hpp"
#include "account/deep_links.hpp"
#include "account/origins.hpp"
#include "harness.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "support/fake_shell.hpp"

namespace {

using namespace tolvara;

struct Program {
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  runtime::TaskRunner runner{1};
  kernel::App app{shell, runner};

  Program() {
    http::ClientOptions options;
    options.proxy = http::ProxySettings::none();
    app.manage(
        std::make_shared<kernel::AppState>(std::make_shared<const http::Client>(std::move(options)), std::nullopt));
  }

  void forget() {
    std::lock_guard lock(shell->mu);
    shell->events.clear();
    shell->shown = 0;
    *app.state().pending_action.lock() = std::nullopt;
    (void)account::take_agent_request(app.state().services.monotonic_now());
  }
};

Program* program = nullptr;

bool sell_action(const std::string& action) {
  constexpr std::string_view lead = "sell:";
  if (action.size() != lead.size() + 36 || !action.starts_with(lead)) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = action[lead.size() + i];
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool for_this_site(const account::AgentRequest& request) {
  auto address = url::parse(request.address);
  auto site = url::parse(account::site_base_url());
  return address && site && url::same_origin(*address, *site) && address->path == "/oauth/authorize" &&
         address->username.empty() && address->password.empty() && !address->fragment;
}

bool local_callback(const account::AgentRequest& request) {
  auto callback = url::parse(request.redirect_uri);
  if (!callback || callback->scheme != "http" || !callback->host) return false;
  const url::Host& host = *callback->host;
  return (host.kind == url::HostKind::domain && host.text == "localhost") ||
         (host.kind == url::HostKind::ipv4 && host.text.starts_with("127.")) ||
         (host.kind == url::HostKind::ipv6 && host.text == "::1");
}

void check_outcome(std::size_t windows_shown) {
  const auto& shell = *program->shell;
  FUZZ_CHECK(static_cast<std::size_t>(shell.shown) == windows_shown);
  FUZZ_CHECK(!account::pending_login(program->app).has_value());
  auto request = account::pending_agent_request(program->app.state().services.monotonic_now());
  auto action = *program->app.state().pending_action.lock();
  bool requested = false;
  for (const auto& event : shell.events) {
    if (event.name == "app://action") {
      FUZZ_CHECK(event.payload.is_string() && sell_action(event.payload.get<std::string>()));
    } else {
      FUZZ_CHECK(event.name == "agent-sign-in://request" && event.payload.is_null());
      requested = true;
    }
  }
  FUZZ_CHECK(requested == request.has_value());
  if (request) {
    FUZZ_CHECK(for_this_site(*request));
    FUZZ_CHECK(local_callback(*request));
    FUZZ_CHECK(request->response_type == "code" && request->code_challenge_method == "S256");
  }
  if (action) FUZZ_CHECK(sell_action(*action));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before the first use of either origin.
  ::setenv("TVA_API_ORIGIN", "http://127.0.0.1:9", 1);
  ::setenv("TVA_SITE_ORIGIN", "https://tolvara.com", 1);
  log::init(log::Console::none, std::nullopt);
  program = new Program();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  program->forget();
  account::handle_deep_link(program->app, "tolvara://" + std::string(rest));
  check_outcome(1);

  // The same bytes as the desktop's link event: a JSON array of links, all or nothing.
  program->forget();
  account::on_deep_link(program->app, rest);
  auto links = json::parse(rest);
  check_outcome(program->shell->shown == 0 ? 0 : links->size());
  return 0;
}
