#include "support/answer_shapes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_home.hpp"

namespace tolvara::test {
namespace {

std::string kind(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "text";
  if (v.is_array()) return "list";
  return "object";
}

}  // namespace

std::string answer_shape_difference(const json::Json& kept, const json::Json& answer) {
  if (kind(kept) != kind(answer)) return ": " + kind(answer) + " where the page reads " + kind(kept);
  if (kept.is_object()) {
    for (const auto& [name, value] : kept.items()) {
      if (!answer.contains(name)) return "." + name + ": missing";
      if (auto d = answer_shape_difference(value, answer[name]); !d.empty()) return "." + name + d;
    }
    for (const auto& [name, value] : answer.items()) {
      if (!kept.contains(name)) return "." + name + ": not in the kept answer";
    }
  } else if (kept.is_array() && !kept.empty()) {
    // Every entry has the shape of the kept entry at its place, or of the last kept one.
    for (std::size_t i = 0; i < answer.size(); ++i) {
      const json::Json& model = kept[std::min(i, kept.size() - 1)];
      if (auto d = answer_shape_difference(model, answer[i]); !d.empty()) return "[" + std::to_string(i) + "]" + d;
    }
  }
  return {};
}

void expect_kept_answer_shape(const std::string& command, const json::Json& answer) {
  std::filesystem::path file = std::filesystem::path(TVA_ANSWERS_DIR) / (command + ".json");
  if (const char* w = std::getenv("TVA_WRITE_ANSWERS"); w && std::string(w) == "1") {
    write_text(file, json::pretty(answer) + "\n");
    return;
  }
  auto kept = json::parse(read_text(file));
  ASSERT_TRUE(kept.has_value()) << file << " is not a JSON text";
  EXPECT_EQ(answer_shape_difference(*kept, answer), "") << "the answer of " << command << " has another shape than "
                                                        << file << ":\n"
                                                        << json::pretty(answer);
}

}  // namespace tolvara::test
