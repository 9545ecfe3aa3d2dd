// Reading a page command's arguments by key, and the identifier checks that every id
// passes before it enters a path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::kernel {

// The arguments of one command call: a JSON object sent by the page, or a raw bytes
// payload, which has no keys.
struct InvokeArgs {
  json::Json object = json::Json::object();
  bool raw_payload = false;

  // The value under the key; nothing for a missing key and for a bytes payload.
  const json::Json* find(std::string_view key) const;
};

// A failure to take an argument: the plain text the page receives.
using ArgError = std::string;

// One argument taken the way the command table takes it (kernel/command.hpp), then read.

std::expected<json::Json, ArgError> value_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args);
std::expected<std::string, ArgError> text_argument(std::string_view command, std::string_view key,
                                                   const InvokeArgs& args);
std::expected<std::optional<std::string>, ArgError> optional_text_argument(std::string_view command,
                                                                           std::string_view key,
                                                                           const InvokeArgs& args);
std::expected<std::uint32_t, ArgError> u32_argument(std::string_view command, std::string_view key,
                                                    const InvokeArgs& args);
std::expected<std::vector<std::string>, ArgError> text_list_argument(std::string_view command, std::string_view key,
                                                                     const InvokeArgs& args);

// "invalid args `{key}` for command `{command}`: {detail}"
ArgError invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// The same text when it is a UUID in text form (36 bytes, "-" at 8, 13, 18 and 23, hex
// digits of either case elsewhere); nothing otherwise. Nothing is trimmed or changed.
std::optional<std::string_view> valid_uuid(std::string_view text);

// 1 to 32 characters, each a-z, 0-9 or "-".
bool is_tool_id(std::string_view text);

}  // namespace tolvara::kernel
