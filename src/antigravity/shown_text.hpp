// What a refusal shows of a text it did not take, on the page or in a log.
#pragma once

#include <string>
#include <string_view>

namespace tolvara::antigravity {

// At most as many characters as the longest model id, "…" after a cut, and control
// characters (and the backslash) escaped, so that neither a huge nor a raw text reaches the
// page or a log.
std::string shown_text(std::string_view text);

}  // namespace tolvara::antigravity
