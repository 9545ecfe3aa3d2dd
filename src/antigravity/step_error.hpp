// The error of one system step of the relay's enable and disable flows; its text is what
// the page shows.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tolvara::antigravity {

inline constexpr std::string_view kUnsupportedText = "this computer's system is not supported yet";

struct StepError {
  struct Cancelled {};
  struct Failed {
    std::string text;
  };
  struct Unsupported {};

  std::variant<Cancelled, Failed, Unsupported> kind;

  static StepError failed(std::string text) { return StepError{Failed{std::move(text)}}; }
  static StepError unsupported() { return StepError{Unsupported{}}; }
  static StepError cancelled() { return StepError{Cancelled{}}; }

  std::string text() const {
    if (std::holds_alternative<Cancelled>(kind)) return "cancelled";
    if (auto* f = std::get_if<Failed>(&kind)) return f->text;
    return std::string(kUnsupportedText);
  }
};

}  // namespace tolvara::antigravity
