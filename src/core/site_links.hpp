#pragma once

#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"

namespace tolvara::core {

// Opens a page of the service's web site: the site origin followed by the path, which
// must begin with a single "/" and hold no backslash ("not a site path").
kernel::ApiResult<void> open_site_path(const kernel::App& app, std::string_view path);

// The addresses open_doc may open: one outside guide, then each tool's documentation page.
bool is_linked_doc(std::string_view url);

}  // namespace tolvara::core
