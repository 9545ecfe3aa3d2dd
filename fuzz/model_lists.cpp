// libFuzzer target: the model lists that come from services, as JSON text: the TOLVARA
// service's list of a key's models, and Google's list that Antigravity is offered models
// from (with its retired ids).
// The service's list becomes records the page can show: one per id, a name only when it
// says more than the id. Google's list yields at most 200 sorted, unique, plain ids that
// are neither retired nor ours, with short names, and a bounded map of renamed ids; kept
// as models.json they read back the same. Everything written out is UTF-8 that reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "account/key_secrets.hpp"
#include "antigravity/models.hpp"
#include "harness.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace {

using namespace tolvara;

constexpr std::size_t kMaxModels = 200;
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxNameChars = 120;

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  text::for_each_char(text, [&](std::string_view, char32_t) { ++n; });
  return n;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool plain(std::string_view id) {
  for (char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

void check_reads_back(const json::Json& value) {
  auto again = json::parse(json::compact(value));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
}

// The member of a record; the record must have it.
const json::Json& member(const json::Json& record, const char* key) {
  auto it = record.find(key);
  FUZZ_CHECK(it != record.end());
  return *it;
}

void check_key_models(const json::Json& answer) {
  json::Json models = account::key_model_list(answer);
  FUZZ_CHECK(models.is_array());
  std::set<std::string> ids;
  for (const json::Json& m : models) {
    FUZZ_CHECK(m.is_object());
    const json::Json& id = member(m, "id");
    const json::Json& name = member(m, "name");
    FUZZ_CHECK(id.is_string() && ids.insert(id.get<std::string>()).second);
    if (!name.is_null()) {
      FUZZ_CHECK(name.is_string());
      const std::string& n = name.get_ref<const std::string&>();
      FUZZ_CHECK(!n.empty() && n != id.get_ref<const std::string&>() && text::trim_white_space(n) == n);
    }
    FUZZ_CHECK(member(m, "context_length").is_null() || member(m, "context_length").is_number_integer());
    FUZZ_CHECK(member(m, "chat").is_boolean());
  }
  check_reads_back(models);
}

void check_antigravity_models(const json::Json& answer) {
  auto seen = antigravity::seen_models_from_answer(answer);
  FUZZ_CHECK(seen.size() <= kMaxModels);
  const json::Json* retired = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("deprecatedModelIds");
    if (it != answer.end() && it->is_object()) retired = &*it;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& m = seen[i];
    FUZZ_CHECK(i == 0 || seen[i - 1].id < m.id);
    FUZZ_CHECK(!m.id.empty() && m.id.size() <= kMaxIdBytes && plain(m.id));
    FUZZ_CHECK(!m.id.starts_with("tab_") && !m.id.starts_with("tolvara-"));
    FUZZ_CHECK(!retired || !retired->contains(m.id));
    FUZZ_CHECK(antigravity::listed_model_id(m.id) == "tolvara-" + m.id);
    if (m.name) {
      FUZZ_CHECK(text::valid_utf8(*m.name) && chars(*m.name) <= kMaxNameChars);
      // Not empty, and no white space in front.
      FUZZ_CHECK(!m.name->empty() && text::trim_white_space(*m.name).data() == m.name->data());
    }
  }

  auto renamed = antigravity::renamed_from_answer(answer);
  FUZZ_CHECK(renamed.size() <= kMaxModels);
  for (const auto& [from, to] : renamed) {
    FUZZ_CHECK(from.size() <= kMaxIdBytes);
    FUZZ_CHECK(!to.empty() && to.size() <= kMaxIdBytes && text::trim_white_space(to) == to);
  }

  antigravity::SeenModels file{1, seen, renamed};
  auto again = antigravity::seen_models_from_text(antigravity::seen_models_text(file));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  // Ids are listed under names of letters, digits, ".", "_" and "-" only, whatever they hold.
  std::string listed = antigravity::listed_model_id(text);
  FUZZ_CHECK(listed.starts_with("tolvara-") && plain(listed));

  auto answer = json::parse(text);
  if (!answer) return 0;
  check_key_models(*answer);
  check_antigravity_models(*answer);
  return 0;
}
