// Reading the text of other programs' configuration files: a bounded read that never
// blocks, JSON with comments, and dotenv lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvara::tools {

// Larger configuration files are not read: they are not the small settings files the
// tools write.
inline constexpr std::size_t kMaxConfigBytes = 8u << 20;

// The whole file as UTF-8 text; nothing when it is missing, not a regular file (a folder,
// a fifo, a device), larger than max_bytes, unreadable, or not valid UTF-8.
std::optional<std::string> read_config_text(const std::filesystem::path& path, std::size_t max_bytes = kMaxConfigBytes);

// The text with "//" and "/* */" comments removed outside strings. A line comment's line
// feed stays; an unterminated block comment runs to the end. Nothing else changes, so a
// trailing comma still fails to parse.
std::string strip_json_comments(std::string_view text);

// One value of a dotenv or flat YAML line: double quotes with backslash escapes ("\n" is a
// line feed), single quotes taken literally, or bare text up to " #", trimmed.
std::string dotenv_value(std::string_view value);

using EnvPair = std::pair<std::string, std::string>;

// "KEY=value", "export KEY=value"; blank lines, "#" comments and lines without "=" give
// nothing. The key may be empty.
std::optional<EnvPair> parse_env_line(std::string_view line);

// The pairs of every line that parses, in file order.
std::vector<EnvPair> parse_env_file(std::string_view text);

// The text cut into lines at line feeds, a carriage return before the line feed removed.
std::vector<std::string_view> split_lines(std::string_view text);

// The line without the byte-order marks it begins with.
std::string_view drop_byte_order_marks(std::string_view line);

}  // namespace tolvara::tools
