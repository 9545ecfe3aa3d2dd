#include "core/app_info.hpp"

#include <locale.h>
#include <sys/utsname.h>
#include <wctype.h>

#include "account/origins.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"

namespace tolvara::core {

std::string ui_lang(const AppState& state) {
  std::string lang = *state.updater.ui_language.lock();
  return lang.empty() ? "vi" : lang;
}

std::string ui_lang(const App& app) { return ui_lang(app.state()); }

void set_ui_lang(const App& app, std::string_view lang) {
  std::string before = ui_lang(app);
  *app.state().updater.ui_language.lock() = lang == "vi" ? "vi" : "en";
  if (ui_lang(app) != before) app.shell().refresh_tray();
}

Task<json::Json> app_info(const App& app, std::string lang) {
  set_ui_lang(app, lang);
  json::Json info = json::Json::object();
  info["version"] = http::kVersion;
  info["platform"] = http::kPlatform;
  info["os"] = "linux";
  info["api_url"] = account::api_base_url();
  info["site_url"] = account::site_base_url();
  info["device"] = machine_name();
  bool signed_in;
  {
    auto session = co_await app.state().session.lock();
    signed_in = session->has_value();
  }
  info["signed_in"] = signed_in;
  info["persistent_session"] = app.state().persistent_session.load();
  co_return info;
}

namespace {

// Decodes one code point; invalid bytes count as U+FFFD.
char32_t next_code_point(std::string_view& s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n = b(0) < 0x80 ? 1 : (b(0) >> 5) == 6 ? 2 : (b(0) >> 4) == 14 ? 3 : 4;
  char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  s.remove_prefix(n);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Letters and digits of any script, by the C library's Unicode tables.
bool letter_or_digit(char32_t cp) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

std::string machine_name_from(std::string_view node_name) {
  std::string text = files::utf8_lossy(node_name);
  if (text.ends_with(".local")) text.resize(text.size() - 6);
  std::string kept;
  std::size_t count = 0;
  std::string_view rest = text;
  while (!rest.empty() && count < 64) {
    char32_t cp = next_code_point(rest);
    if (letter_or_digit(cp) || cp == ' ' || cp == '\'' || cp == '-' || cp == '.' || cp == '_') {
      append_utf8(kept, cp);
      ++count;
    }
  }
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

}  // namespace tolvara::core
