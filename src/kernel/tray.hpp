// The tray menu as plain data (the shell draws it), and the lines it shows: the page's status
// lines and the selling line, both kept in the application state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/app.hpp"

namespace tolvara::kernel {

struct TrayItem {
  enum class Kind { plain, check, separator, submenu };
  Kind kind = Kind::plain;
  std::string id;  // what a choice reports; empty for separators and submenus
  std::string label;
  bool enabled = true;
  bool checked = false;            // check items
  std::vector<TrayItem> children;  // submenus

  bool operator==(const TrayItem&) const = default;
};
using TrayMenu = std::vector<TrayItem>;

// Control characters removed, each line cut to 80 characters, lines of only white space
// dropped, at most the first four kept.
std::vector<std::string> clean_tray_lines(const std::vector<std::string>& lines);

// The selling line under the status lines (nothing: none). The tray menu is rebuilt when the
// cleaned line differs from the stored one.
void set_sell_line(const App& app, std::optional<std::string> line);

}  // namespace tolvara::kernel
