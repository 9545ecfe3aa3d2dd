// The desktop program's start-up.
#pragma once

#include <memory>

#include "platform/http.hpp"

namespace tolvara::core {

// The shared HTTP client of the application state: the program's user agent, 15 s to
// connect, 60 s for a whole request, the environment's proxies, gzip, no redirects.
std::shared_ptr<const http::Client> build_http_client();

// Console and log file of the desktop program.
void init_desktop_log();

// The desktop application; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tolvara::core
