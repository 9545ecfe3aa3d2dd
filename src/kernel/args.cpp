#include "kernel/args.hpp"

#include <fmt/format.h>

namespace tolvara::kernel {
namespace {

// The member, or the failure text for an absent key or a bytes payload.
std::expected<const json::Json*, ArgError> member(std::string_view command, std::string_view key,
                                                  const InvokeArgs& args) {
  if (args.raw_payload) {
    return std::unexpected(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (args.object.is_object()) {
    auto it = args.object.find(std::string(key));
    if (it != args.object.end()) return &*it;
  }
  return std::unexpected(
      invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace

ArgError invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<json::Json, ArgError> value_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args) {
  auto v = member(command, key, args);
  if (!v) return std::unexpected(v.error());
  return **v;
}

std::expected<std::string, ArgError> text_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args) {
  auto v = member(command, key, args);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid_args(command, key, json::type_error(**v, "a string")));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, ArgError> optional_text_argument(std::string_view command,
                                                                           std::string_view key,
                                                                           const InvokeArgs& args) {
  if (args.raw_payload || !args.object.is_object()) return std::optional<std::string>{};
  auto it = args.object.find(std::string(key));
  if (it == args.object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_args(command, key, json::type_error(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::uint32_t, ArgError> u32_argument(std::string_view command, std::string_view key,
                                                    const InvokeArgs& args) {
  auto v = member(command, key, args);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_integer()) return std::unexpected(invalid_args(command, key, json::type_error(**v, "u32")));
  auto n = json::as_u64(**v);
  if (!n || *n > UINT32_MAX) {
    return std::unexpected(invalid_args(command, key, "invalid value: integer out of range, expected u32"));
  }
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::vector<std::string>, ArgError> text_list_argument(std::string_view command, std::string_view key,
                                                                     const InvokeArgs& args) {
  auto v = member(command, key, args);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(invalid_args(command, key, json::type_error(**v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return std::unexpected(invalid_args(command, key, json::type_error(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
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
