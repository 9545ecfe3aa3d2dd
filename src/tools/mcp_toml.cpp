#include "tools/mcp_toml.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <toml++/toml.h>

namespace tolvara::tools {

namespace {

using Key = std::vector<std::string>;

// One statement of the document: a blank or comment line, a table header, or a key and its
// value (which may run over several lines). [begin, end) includes the line end.
struct Statement {
  enum Kind { blank, header, keyval } kind = blank;
  bool comment = false;  // a blank statement that holds a comment
  Key key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    while (p_ < t_.size()) {
      Statement s;
      s.begin = p_;
      skip_spaces();
      if (at_end() || peek() == '\n' || peek() == '\r' || peek() == '#') {
        s.kind = Statement::blank;
        s.comment = peek() == '#';
        to_line_end();
      } else if (peek() == '[') {
        s.kind = Statement::header;
        ++p_;
        if (!at_end() && peek() == '[') ++p_;
        s.key = read_key();
        to_line_end();
      } else {
        s.kind = Statement::keyval;
        s.key = read_key();
        skip_spaces();
        if (!at_end() && peek() == '=') ++p_;
        skip_value();
      }
      s.end = p_;
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  bool at_end() const { return p_ >= t_.size(); }
  char peek(std::size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }
  void skip_spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++p_;
  }
  // Past the next line feed (or to the end).
  void to_line_end() {
    while (!at_end() && peek() != '\n') ++p_;
    if (!at_end()) ++p_;
  }
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  // A dotted key. Escapes in quoted parts are kept as written: such a key never matches the
  // names looked for, and the check after the edit then refuses the file.
  Key read_key() {
    Key key;
    for (;;) {
      skip_spaces();
      std::string part;
      if (peek() == '"' || peek() == '\'') {
        char q = peek();
        ++p_;
        while (!at_end() && peek() != q && peek() != '\n') {
          if (q == '"' && peek() == '\\' && p_ + 1 < t_.size()) part += t_[p_++];
          part += t_[p_++];
        }
        if (!at_end() && peek() == q) ++p_;
      } else {
        while (!at_end() && bare(peek())) part += t_[p_++];
      }
      key.push_back(std::move(part));
      skip_spaces();
      if (peek() != '.') return key;
      ++p_;
    }
  }
  // A value to the end of its statement: strings, arrays and inline tables may span lines.
  void skip_value() {
    int depth = 0;
    while (!at_end()) {
      char c = peek();
      if (c == '"' || c == '\'') {
        skip_string(c);
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++p_;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++p_;
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
        ++p_;
      } else if (c == '\n') {
        ++p_;
        if (depth == 0) return;
      } else {
        ++p_;
      }
    }
  }
  void skip_string(char q) {
    const bool multi = peek(1) == q && peek(2) == q;
    p_ += multi ? 3 : 1;
    while (!at_end()) {
      char c = peek();
      if (q == '"' && c == '\\') {
        p_ += 2;
        continue;
      }
      if (!multi && c == '\n') return;  // unterminated: the check after the edit catches it
      if (c == q && (!multi || (peek(1) == q && peek(2) == q))) {
        p_ += multi ? 3 : 1;
        // A multi-line string may end with up to two more quotes of its own.
        if (multi) {
          for (int extra = 0; extra < 2 && peek() == q; ++extra) ++p_;
        }
        return;
      }
      ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

bool starts_with_entry(const Key& key) { return key.size() >= 2 && key[0] == "mcp_servers" && key[1] == "tolvara"; }

// The text without every statement that defines mcp_servers.tolvara or anything inside it,
// and without the blank and comment lines between two such statements. Blank and comment
// lines after the last statement of the entry stay.
struct Removal {
  std::string text;
  // Where the entry's first statement stood in `text`, when that statement is the entry's
  // own table header: a new entry can take its place there.
  std::optional<std::size_t> header_at;
};

// Which statements define mcp_servers.tolvara or anything inside it, with the blank and
// comment lines between two such statements.
std::vector<bool> entry_statements(const std::vector<Statement>& statements) {
  std::vector<bool> drop(statements.size(), false);
  Key table;
  bool in_removed = false;
  bool last_dropped = false;         // the last statement that was not blank
  std::vector<std::size_t> pending;  // blank lines since then
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    if (s.kind == Statement::blank) {
      pending.push_back(i);
      continue;
    }
    if (s.kind == Statement::header) {
      table = s.key;
      in_removed = starts_with_entry(table);
      drop[i] = in_removed;
    } else {
      Key full = table;
      full.insert(full.end(), s.key.begin(), s.key.end());
      drop[i] = in_removed || starts_with_entry(full);
    }
    if (drop[i] && last_dropped) {
      for (auto j : pending) drop[j] = true;
    }
    pending.clear();
    last_dropped = drop[i];
  }
  return drop;
}

// `separators`: the entry also goes with the blank line that set it apart from the rest:
// the one after it when a blank line (or the start of the file) stands before it, or the
// one before it when it ends the file. `line_end_added`: the line end before an entry that
// ends the file right after another line was added by this editor, and goes too.
Removal without_entry(std::string_view text, bool separators, bool line_end_added) {
  auto statements = Scanner(text).statements();
  std::vector<bool> drop = entry_statements(statements);

  auto empty_line = [&](std::size_t i) { return statements[i].kind == Statement::blank && !statements[i].comment; };
  // The line end that this editor put before an entry that ends the file.
  bool strip_line_end = false;
  if (separators) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (!drop[i] || (i > 0 && drop[i - 1])) continue;
      std::size_t next = i;
      while (next < statements.size() && drop[next]) ++next;
      const bool after_blank = i == 0 || empty_line(i - 1);
      if (next == statements.size()) {
        if (i > 0 && empty_line(i - 1)) {
          drop[i - 1] = true;
        } else {
          strip_line_end = line_end_added;
        }
      } else if (after_blank && empty_line(next)) {
        drop[next] = true;
      }
      i = next;
    }
  }

  Removal removal;
  bool found = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (drop[i] && !found && statements[i].kind != Statement::blank) {
      found = true;
      if (statements[i].kind == Statement::header) removal.header_at = removal.text.size();
    }
    if (!drop[i]) removal.text.append(text.substr(statements[i].begin, statements[i].end - statements[i].begin));
  }
  if (strip_line_end) {
    if (removal.text.ends_with("\r\n")) {
      removal.text.resize(removal.text.size() - 2);
    } else if (removal.text.ends_with('\n')) {
      removal.text.pop_back();
    }
  }
  return removal;
}

// A TOML basic string.
std::string toml_quoted(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string entry_section(const CodexMcpEntry& e, std::string_view eol) {
  std::string s;
  s.append("[mcp_servers.tolvara]").append(eol);
  s.append("command = ").append(toml_quoted(e.command)).append(eol);
  s.append("args = [\"--mcp\"]").append(eol);
  s.append("env = { TOLVARA_API_KEY = ").append(toml_quoted(e.secret));
  s.append(", TOLVARA_MCP_URL = ").append(toml_quoted(e.url)).append(" }").append(eol);
  return s;
}

toml::table entry_table(const CodexMcpEntry& e) {
  toml::table env{{"TOLVARA_API_KEY", e.secret}, {"TOLVARA_MCP_URL", e.url}};
  return toml::table{{"command", e.command}, {"args", toml::array{"--mcp"}}, {"env", std::move(env)}};
}

// The document with the entry taken out, and an mcp_servers left empty by that taken out too,
// so that two documents that differ only in the entry compare equal.
toml::table without_entry(toml::table root) {
  if (auto* servers = root["mcp_servers"].as_table()) {
    servers->erase("tolvara");
    if (servers->empty()) root.erase("mcp_servers");
  }
  return root;
}

kernel::ApiError unsafe_edit() {
  return kernel::other_error("config.toml is written in a way this editor cannot change safely; nothing was changed");
}

}  // namespace

kernel::ApiResult<CodexEdit> set_codex_mcp_server(std::string_view text, const std::optional<CodexMcpEntry>& entry,
                                                  bool line_end_added) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error& e) {
    return std::unexpected(kernel::other_error("Codex's config.toml does not parse: " + std::string(e.description())));
  }
  toml::node* servers = root.get("mcp_servers");
  const bool own_table = servers && servers->is_table() && !servers->as_table()->is_inline();
  if (!entry && !own_table) return CodexEdit{std::string(text)};
  if (servers && !own_table) return std::unexpected(kernel::other_error("mcp_servers in config.toml is not a table"));

  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  Removal removal = without_entry(text, !entry, line_end_added);
  std::string out = std::move(removal.text);

  // The edit is handed out only when it reads back as exactly what was meant.
  auto checked = [&](const std::string& edited_text) -> bool {
    toml::table edited;
    try {
      edited = toml::parse(edited_text, std::string_view("config.toml"));
    } catch (const toml::parse_error&) {
      return false;
    }
    const toml::node* written = edited.at_path("mcp_servers.tolvara").node();
    if (entry) {
      const toml::table* table = written ? written->as_table() : nullptr;
      if (!table || *table != entry_table(*entry)) return false;
    } else if (written) {
      return false;
    }
    return without_entry(std::move(edited)) == without_entry(toml::table(root));
  };

  if (!entry) {
    if (!checked(out)) return std::unexpected(unsafe_edit());
    return CodexEdit{std::move(out)};
  }
  const std::string section = entry_section(*entry, eol);
  // An entry that stood as a table of its own is replaced where it stood.
  if (removal.header_at) {
    std::string in_place = out;
    in_place.insert(*removal.header_at, section);
    if (checked(in_place)) return CodexEdit{std::move(in_place)};
  }
  // Otherwise it goes at the end, on a line of its own after one line end: after a blank
  // line when the text ends with a line end, else after the line end that ends its last line.
  CodexEdit edit;
  edit.line_end_added = !out.empty() && !out.ends_with('\n');
  if (!out.empty()) out += eol;
  out += section;
  if (!checked(out)) return std::unexpected(unsafe_edit());
  edit.text = std::move(out);
  return edit;
}

bool codex_has_own_mcp_entry(std::string_view text, const std::string& command, const std::string& url) {
  std::optional<std::string> secret;
  try {
    toml::table root = toml::parse(text, std::string_view("config.toml"));
    secret = root["mcp_servers"]["tolvara"]["env"]["TOLVARA_API_KEY"].value<std::string>();
  } catch (const toml::parse_error&) {
    return false;
  }
  if (!secret) return false;
  // The entry's own lines, comments between them included, are exactly those this editor
  // writes for that key: anything added, taken out or written otherwise is the user's.
  const auto statements = Scanner(text).statements();
  const auto of_entry = entry_statements(statements);
  std::string written;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (of_entry[i]) written.append(text.substr(statements[i].begin, statements[i].end - statements[i].begin));
  }
  const CodexMcpEntry entry{command, *secret, url};
  for (std::string_view eol : {"\n", "\r\n"}) {
    const std::string section = entry_section(entry, eol);
    // The last line of a file may have lost its line end.
    if (written == section || written == section.substr(0, section.size() - eol.size())) return true;
  }
  return false;
}

std::optional<CodexMcpEntry> codex_mcp_entry(std::string_view text) {
  try {
    toml::table root = toml::parse(text, std::string_view("config.toml"));
    auto server = root["mcp_servers"]["tolvara"];
    auto command = server["command"].value<std::string>();
    auto secret = server["env"]["TOLVARA_API_KEY"].value<std::string>();
    auto url = server["env"]["TOLVARA_MCP_URL"].value<std::string>();
    if (!command || !secret || !url) return std::nullopt;
    return CodexMcpEntry{std::move(*command), std::move(*secret), std::move(*url)};
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool codex_has_mcp_entry(std::string_view text) {
  try {
    toml::table root = toml::parse(text, std::string_view("config.toml"));
    const toml::table* servers = root["mcp_servers"].as_table();
    return servers && servers->contains("tolvara");
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace tolvara::tools
