// The answers of the program that the page reads, kept as files in ui/tests/answers: the
// page's own tests read them with the page's readers. A test of a command hands its real
// answer here; the answer must have the kept file's shape (the same members with the same
// kinds of value, all the way down), so a change on this side that the page has not
// followed fails. TVA_WRITE_ANSWERS=1 writes the answer as the new kept file instead.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace tolvara::test {

// Empty when the answer has the kept shape; otherwise where it differs.
std::string answer_shape_difference(const json::Json& kept, const json::Json& answer);

// Checks (or writes) the kept answer of `command`.
void expect_kept_answer_shape(const std::string& command, const json::Json& answer);

}  // namespace tolvara::test
