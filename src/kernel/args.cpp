#include "kernel/args.hpp"

#include <fmt/format.h>

#include "kernel/command.hpp"

namespace tolvara::kernel {
const json::Json* InvokeArgs::find(std::string_view key) const {
  if (raw_payload) return nullptr;
  return json::find_member(object, key);
}

ArgError invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<json::Json, ArgError> value_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args) {
  if (auto failure = take_argument(command, {key, ArgKind::json}, args)) return std::unexpected(std::move(*failure));
  return Args(command, args).value(key);
}

std::expected<std::string, ArgError> text_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args) {
  if (auto failure = take_argument(command, {key, ArgKind::text}, args)) return std::unexpected(std::move(*failure));
  return Args(command, args).text(key);
}

std::expected<std::optional<std::string>, ArgError> optional_text_argument(std::string_view command,
                                                                           std::string_view key,
                                                                           const InvokeArgs& args) {
  if (auto failure = take_argument(command, {key, ArgKind::optional_text}, args)) {
    return std::unexpected(std::move(*failure));
  }
  return Args(command, args).optional_text(key);
}

std::expected<std::uint32_t, ArgError> u32_argument(std::string_view command, std::string_view key,
                                                    const InvokeArgs& args) {
  if (auto failure = take_argument(command, {key, ArgKind::count}, args)) return std::unexpected(std::move(*failure));
  return Args(command, args).count(key);
}

std::expected<std::vector<std::string>, ArgError> text_list_argument(std::string_view command, std::string_view key,
                                                                     const InvokeArgs& args) {
  if (auto failure = take_argument(command, {key, ArgKind::text_list}, args)) {
    return std::unexpected(std::move(*failure));
  }
  return Args(command, args).text_list(key);
}

std::optional<std::string_view> valid_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_place ? c != '-' : !hex) return std::nullopt;
  }
  return text;
}

bool is_tool_id(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace tolvara::kernel
