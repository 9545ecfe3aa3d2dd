// What a command is: its name, its arguments (key and kind, in the order they are taken),
// whether it runs at once or as a task, and its body; the calls that reach it and the
// answers they get. The table of the program's commands: core/dispatcher.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/args.hpp"
#include "platform/json.hpp"

namespace tolvara::kernel {

enum class ArgKind {
  text,
  optional_text,
  flag,
  optional_flag,
  count,             // 0 to 4294967295
  optional_seconds,  // 0 to 2^64-1
  text_list,
  json,
  text_map,
  record,           // the command's record, as an object or an array of its fields
  optional_listed,  // a list of listed-model picks
  state,            // the application state; nothing is read
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  // For records (always set) and listed picks (optional): reads the value as the record;
  // the failure detail, or nothing.
  std::optional<std::string> (*check_record)(const json::Json&) = nullptr;
};

// Calls are numbered in the order they reach the program, from 1: a later call has the
// greater number, also when its task runs first.
std::uint64_t next_call_number();

// The arguments of a call whose every argument has been taken; readers do not fail.
class Args {
 public:
  Args(std::string_view command, const InvokeArgs& args, std::uint64_t arrival = 0)
      : command_(command), args_(&args), arrival_(arrival) {}
  std::string_view command() const { return command_; }
  // The call's number (next_call_number) when it arrived; 0 when it came another way.
  std::uint64_t arrival() const { return arrival_; }
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::uint32_t count(std::string_view key) const;
  std::optional<std::uint64_t> optional_seconds(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::map<std::string, std::string> text_map(std::string_view key) const;
  // JSON, record and listed arguments: the value as sent (null when absent).
  json::Json value(std::string_view key) const;

 private:
  const json::Json* find(std::string_view key) const;
  std::string_view command_;
  const InvokeArgs* args_;
  std::uint64_t arrival_;
};

using Answer = ApiResult<json::Json>;
// null for success: the answer of a command whose success carries nothing.
Answer null_on_success(ApiResult<void> result);
using AtOnceBody = Answer (*)(const App&, const Args&);
using TaskBody = Task<Answer> (*)(const App&, const Args&);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  AtOnceBody at_once = nullptr;  // exactly one of the two is set
  TaskBody task = nullptr;
};

// The answer to one call: success with a JSON value, or failure with a JSON value that is
// either a plain string (the shell's own texts, argument failures) or the error object.
struct Reply {
  bool ok = true;
  json::Json value;
};

struct Call {
  std::string name;
  InvokeArgs args;
  // Given exactly once, from the calling thread (at-once commands) or from the command's
  // task; the bridge moves it to the main thread itself.
  std::function<void(Reply)> answer;
};

// The answer's form for the page: the value, or the error object.
Reply reply_of(Answer answer);

// The first argument that cannot be taken, as the page's failure text.
std::optional<ArgError> take_arguments(const App& app, const Command& command, const InvokeArgs& args);
// One argument (not the state): the failure text, or nothing when it can be taken.
std::optional<ArgError> take_argument(std::string_view command, const ArgSpec& arg, const InvokeArgs& args);

}  // namespace tolvara::kernel
