#include "platform/machine.hpp"

#include <locale.h>
#include <sys/utsname.h>
#include <wctype.h>

#include "platform/text.hpp"

namespace tolvara::machine {

namespace {

// Letters and digits of any script, by the C library's Unicode tables.
bool letter_or_digit(char32_t cp) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

std::string machine_name_from(std::string_view node_name) {
  std::string name = text::utf8_lossy(node_name);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  std::string kept;
  std::size_t count = 0;
  text::for_each_char(name, [&](std::string_view bytes, char32_t cp) {
    if (count < 64 && (letter_or_digit(cp) || cp == ' ' || cp == '\'' || cp == '-' || cp == '.' || cp == '_')) {
      kept += bytes;
      ++count;
    }
  });
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "Desktop";
  auto last = kept.find_last_not_of(' ');
  return kept.substr(first, last - first + 1);
}

std::string machine_name() {
  utsname u{};
  if (uname(&u) != 0) return "Desktop";
  return machine_name_from(std::string_view(u.nodename));
}

}  // namespace tolvara::machine
