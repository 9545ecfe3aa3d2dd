#include "kernel/command.hpp"

#include <fmt/format.h>

#include <atomic>

namespace tolvara::kernel {

using json::Json;

// ---- Argument taking -------------------------------------------------------------------

namespace {

std::string expected_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return "a string";
    case ArgKind::flag:
    case ArgKind::optional_flag: return "a boolean";
    case ArgKind::count: return "u32";
    case ArgKind::optional_seconds: return "u64";
    case ArgKind::text_list: return "a sequence of strings";
    case ArgKind::text_map: return "a map of strings";
    case ArgKind::optional_listed: return "a sequence";
    default: return "a value";
  }
}

bool optional_kind(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_flag || kind == ArgKind::optional_seconds ||
         kind == ArgKind::optional_listed;
}

// The detail of a value that does not fit the kind, or nothing.
std::optional<std::string> mismatch(const ArgSpec& arg, const Json& v) {
  auto wrong = [&] { return std::optional<std::string>(json::type_error(v, expected_name(arg.kind))); };
  switch (arg.kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return v.is_string() ? std::nullopt : wrong();
    case ArgKind::flag:
    case ArgKind::optional_flag: return v.is_boolean() ? std::nullopt : wrong();
    case ArgKind::count: {
      if (!v.is_number_integer()) return wrong();
      auto n = json::as_u64(v);
      if (!n || *n > UINT32_MAX) return std::string("invalid value: integer out of range, expected u32");
      return std::nullopt;
    }
    case ArgKind::optional_seconds:
      if (!v.is_number_integer()) return wrong();
      if (!json::as_u64(v)) return std::string("invalid value: integer out of range, expected u64");
      return std::nullopt;
    case ArgKind::text_list:
      if (!v.is_array()) return wrong();
      for (const auto& item : v) {
        if (!item.is_string()) return json::type_error(item, "a string");
      }
      return std::nullopt;
    case ArgKind::text_map:
      if (!v.is_object()) return wrong();
      for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) return json::type_error(item, "a string");
      }
      return std::nullopt;
    case ArgKind::record: return arg.check_record(v);
    case ArgKind::optional_listed:
      if (!v.is_array()) return wrong();
      for (const auto& item : v) {
        if (!item.is_object()) return json::type_error(item, "a map");
      }
      // The picks' own fields, when the command names their reader.
      return arg.check_record ? arg.check_record(v) : std::nullopt;
    case ArgKind::json:
    case ArgKind::state: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ArgError> take_argument(std::string_view command, const ArgSpec& arg, const InvokeArgs& args) {
  const Json* v = args.find(arg.key);
  if (optional_kind(arg.kind)) {
    if (!v || v->is_null()) return std::nullopt;
  } else if (args.raw_payload) {
    return invalid_args(
        command, arg.key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, arg.key));
  } else if (!v) {
    return invalid_args(command, arg.key, fmt::format("command {} missing required key {}", command, arg.key));
  }
  if (arg.kind == ArgKind::json) return std::nullopt;
  // A record's reader names the record itself, also for null.
  if (v->is_null() && arg.kind != ArgKind::record) {
    return invalid_args(command, arg.key, json::type_error(*v, expected_name(arg.kind)));
  }
  if (auto detail = mismatch(arg, *v)) return invalid_args(command, arg.key, *detail);
  return std::nullopt;
}

std::optional<ArgError> take_arguments(const App& app, const Command& command, const InvokeArgs& args) {
  for (const auto& arg : command.args) {
    if (arg.kind == ArgKind::state) {
      if (!app.has_state()) {
        return invalid_args(command.name, "state",
                            fmt::format("state not managed for the field `state` on command `{}`", command.name));
      }
      continue;
    }
    if (auto failure = take_argument(command.name, arg, args)) return failure;
  }
  return std::nullopt;
}

std::uint64_t next_call_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

const Json* Args::find(std::string_view key) const { return args_->find(key); }

std::string Args::text(std::string_view key) const { return find(key)->get<std::string>(); }
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
bool Args::flag(std::string_view key) const { return find(key)->get<bool>(); }
std::optional<bool> Args::optional_flag(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<bool>();
}
std::uint32_t Args::count(std::string_view key) const { return static_cast<std::uint32_t>(*json::as_u64(*find(key))); }
std::optional<std::uint64_t> Args::optional_seconds(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return json::as_u64(*v);
}
std::vector<std::string> Args::text_list(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& item : *find(key)) out.push_back(item.get<std::string>());
  return out;
}
std::map<std::string, std::string> Args::text_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : find(key)->items()) out.emplace(k, item.get<std::string>());
  return out;
}
Json Args::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : Json(nullptr);
}

Answer null_on_success(ApiResult<void> result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

Reply reply_of(Answer answer) {
  if (answer) return Reply{true, std::move(*answer)};
  return Reply{false, serialize_api_error(answer.error())};
}

}  // namespace tolvara::kernel
