#include "setup_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/key_secrets.hpp"
#include "platform/text.hpp"

namespace tolvara::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const json::Json kNull = nullptr;

// "gone" also for a process that has ended and only waits to be reaped by whoever adopted it.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether 8 characters of the secret in a row stand anywhere in the text.
bool shows_part_of(std::string_view text, std::string_view secret) {
  constexpr std::size_t kRun = 8;
  for (std::size_t at = 0; at + kRun <= secret.size(); ++at) {
    if (text.find(secret.substr(at, kRun)) != std::string_view::npos) return true;
  }
  return false;
}

// The bytes as a format of the shell's printf: each byte but letters and digits octal.
std::string printf_format(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      out += c;
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(byte));
      out += octal;
    }
  }
  return out;
}

// Control sequences a script may write next to the key or inside it. Those that end by
// themselves join the text on both sides, so a key they split shows masked whole.
struct EscapeForm {
  std::string bytes;
  bool ends = true;
};
const EscapeForm kEscapeForms[] = {
    {"\x1b[200~"},  // final bytes that are not letters
    {"\x1b[1@"},
    {"\x1b[2`"},
    {"\x1b[1{"},
    {"\x1b[1;31m"},
    {"\x1b[1 q"},  // intermediate bytes
    {"\x1b[!p"},
    {"\x1b]0;title\x07"},  // operating system commands
    {"\x1b]8;;https://x.test/\x1b\\"},
    {"\x1b"},  // ESC before an ordinary character
    {"\r"},
    {"\x1b[", false},  // no final byte before the key's first letter
    {"\x1b[1;", false},
    {"\x1b]0;never ends", false},
};

// ---- Pieces without a run --------------------------------------------------------------

TEST(SetupLines, CleaningDropsControlSequencesAndCarriageReturns) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[32mgreen\x1b[0m", "green"},
      {"10%\r20%\r", "10%20%"},
      {"\x1b[1;31;40mbold red", "bold red"},
      {"keep \x1b[1;2 3", "keep "},  // a sequence without a letter runs to the end
      {"a\x1b"
       "b",
       "ab"},  // ESC before anything but "[" goes alone
      {"trailing\x1b", "trailing"},
      {"\x1b\x1b[2Kx", "x"},
      {"\x1b[\r2Kx", "x"},  // inside a sequence a carriage return is part of it
      {"caf\xc3\xa9 \x1b[0m\xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"", ""},
      // A sequence ends at its final byte, whichever it is, after any intermediate bytes.
      {"\x1b[200~pasted\x1b[201~", "pasted"},
      {"\x1b[1@at", "at"},
      {"\x1b[2`col", "col"},
      {"\x1b[1{x", "x"},
      {"\x1b[1 qcursor", "cursor"},
      {"\x1b[!preset", "reset"},
      {"\x1b[0\"qy", "y"},
      // An operating system command goes whole, up to BEL or ESC "\", or to the end.
      {"\x1b]0;title\x07shown", "shown"},
      {"\x1b]8;;https://x.test/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"before\x1b]0;never ends", "before"},
      // An ESC inside a sequence begins the next one.
      {"\x1b]0;t\x1b[1mbold", "bold"},
      {"\x1b[1;\x1b]0;t\x07x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::clean_output_line(c.in), c.out) << c.in;
}

TEST(SetupLines, MarkerLines) {
  using tools::Marker;
  struct Case {
    std::string line;
    std::optional<Marker> marker;
  } cases[] = {
      {"::tva::ok::node::v20 ready", Marker{"ok", "node", "v20 ready"}},
      {"::tva::info::step::a::b::c", Marker{"info", "step", "a::b::c"}},
      {"::tva::warn::only-step", Marker{"warn", "only-step", ""}},
      {"::tva::fail::", Marker{"fail", "", ""}},
      {"::tva::ok::::text", Marker{"ok", "", "text"}},
      {"::tva::ok", std::nullopt},
      {"::tva::OK::node::x", std::nullopt},
      {"::tva::done::node::x", std::nullopt},
      {"::tva::", std::nullopt},
      {"::tva:", std::nullopt},
      {" ::tva::ok::node", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::parse_marker_line(c.line), c.marker) << c.line;
}

TEST(SetupLines, SecretIsMaskedWherever) {
  const std::optional<std::string> secret = "sk-abc";
  EXPECT_EQ(tools::mask_secret("key sk-abc and sk-abcsk-abc.", secret), "key ******** and ****************.");
  EXPECT_EQ(tools::mask_secret("sk-ab c", secret), "sk-ab c");
  EXPECT_EQ(tools::mask_secret("no key", std::nullopt), "no key");
  EXPECT_EQ(tools::mask_secret("empty key", std::string()), "empty key");
}

TEST(SetupLines, HistoryKeepsTheLast400LinesCutTo500Characters) {
  for (int i = 0; i <= 400; ++i) tools::push_setup_log(9000, "line " + std::to_string(i));
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  tools::push_setup_log(9001, accents);

  auto log = tools::copy_setup_log();
  ASSERT_EQ(log.size(), 400u);
  EXPECT_EQ(log.front(), "[9000] line 2");
  EXPECT_EQ(log[398], "[9000] line 400");
  EXPECT_EQ(log.back(), "[9001] " + accents.substr(0, 1000));  // 500 characters of two bytes
}

TEST(SetupLines, ScriptNames) {
  auto scripts = tools::setup_scripts();
  struct Case {
    std::string file;
    bool listed;
  } cases[] = {{"claude.sh", true},    {"aider.sh", true}, {"kilo.sh", false},  {"claude.sh.sh", false},
               {"claude.bash", false}, {"claude", false},  {"claudesh", false}, {".sh", false}};
  for (const auto& c : cases) EXPECT_EQ(tools::is_listed_script(scripts, c.file, "sh"), c.listed) << c.file;
}

TEST(SetupRecords, RunRequestAsObjectOrArray) {
  struct Case {
    const char* json;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"url":"u"})", ""},
      {R"({"url":"u","key_id":null,"assume_yes":null,"project_dir":null,"other":1})", ""},
      {R"(["k","u",true,"/p"])", ""},
      {R"([null,"u",null,null])", ""},
      {R"([])", "invalid length 0, expected struct RunRequest with 4 elements"},
      {R"(["k","u",true])", "invalid length 3, expected struct RunRequest with 4 elements"},
      {R"(["k","u",true,"/p",1])", "invalid length 5, expected fewer elements in array"},
      {R"({})", "missing field `url`"},
      {R"({"url":null})", "invalid type: null, expected a string"},
      {R"({"url":"u","assume_yes":"yes"})", "invalid type: string, expected a boolean"},
      {R"({"key_id":5})", "invalid type: integer, expected a string"},
      {R"("u")", "invalid type: string, expected struct RunRequest"},
  };
  for (const auto& c : cases) {
    auto read = tools::read_run_request(*json::parse(c.json));
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.json;
  }
  auto object =
      tools::read_run_request(*json::parse(R"({"project_dir":"/p","url":"u","assume_yes":true,"key_id":"k"})"));
  auto array = tools::read_run_request(*json::parse(R"(["k","u",true,"/p"])"));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(*array, (tools::RunRequest{"k", "u", true, "/p"}));
}

// ---- Runs of the real /bin/bash ---------------------------------------------------------

using SetupRunTest = SetupTest;

TEST_F(SetupRunTest, OutputLinesReachThePageCleanedAndParsed) {
  auto run = run_script(
      "echo '::tva::ok::node::v20 ready'\n"
      "echo '::tva::info::step::a::b'\n"
      "echo '::tva::warn::only-step'\n"
      "echo '::tva::fail::'\n"
      "echo '::tva::OK::x::y'\n"
      "echo '::tva::ok'\n"
      "printf '\\033[32mgreen\\033[0m\\n'\n"
      "printf '10%%\\r20%%\\r\\n'\n"
      "echo\n"
      "printf '\\033[1m::tva::ok::wrapped::yes\\033[0m\\n'\n"
      "echo 'to stderr' >&2\n"
      "printf 'no line break'\n");
  json::Json done = shell->wait_done(run);
  EXPECT_EQ(json::compact(done),
            R"({"run":)" + std::to_string(run) + R"(,"code":0,"cancelled":false,"timed_out":false,"error":null})");

  auto lines = shell->lines(run);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(json::compact(lines[0]),
            R"({"run":)" + std::to_string(run) + R"(,"level":"ok","step":"node","text":"v20 ready","stderr":false})");
  struct Want {
    json::Json level, step;
    std::string text;
  } want[] = {
      {"ok", "node", "v20 ready"},
      {"info", "step", "a::b"},
      {"warn", "only-step", ""},
      {"fail", "", ""},
      {kNull, kNull, "::tva::OK::x::y"},
      {kNull, kNull, "::tva::ok"},
      {kNull, kNull, "green"},
      {kNull, kNull, "10%20%"},
      {kNull, kNull, ""},
      {"ok", "wrapped", "yes"},
      {kNull, kNull, "no line break"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], want[i].level) << i;
    EXPECT_EQ(lines[i]["step"], want[i].step) << i;
    EXPECT_EQ(lines[i]["text"], want[i].text) << i;
  }
  EXPECT_THAT(shell->texts(run, true), ElementsAre("to stderr"));

  // The history keeps the cleaned lines, markers as they were printed.
  auto log = tools::copy_setup_log();
  const std::string tag = "[" + std::to_string(run) + "] ";
  EXPECT_THAT(log, ::testing::Contains(tag + "10%20%"));
  EXPECT_THAT(log, ::testing::Contains(tag + "::tva::ok::wrapped::yes"));
  EXPECT_THAT(log, ::testing::Contains(tag + "to stderr"));
}

TEST_F(SetupRunTest, ExitCodes) {
  struct Case {
    std::string script;
    json::Json code;
  } cases[] = {
      {"exit 7\n", 7},
      {"kill -KILL $$\n", kNull},  // ended by a signal from outside
      {"", 0},                     // an empty script runs
      {"false\n", 1},
  };
  for (const auto& c : cases) {
    auto run = run_script(c.script);
    json::Json done = shell->wait_done(run);
    EXPECT_EQ(done["code"], c.code) << c.script;
    EXPECT_EQ(done["cancelled"], false);
    EXPECT_EQ(done["timed_out"], false);
    EXPECT_EQ(done["error"], kNull);
  }
}

TEST_F(SetupRunTest, TextThatIsNotUtf8IsReplacedAndReadingGoesOn) {
  auto run = run_script(
      "printf 'a\\377b\\n'\n"
      "printf '\\303\\n' >&2\n"
      "for ((i = 1; i <= 3000; i++)); do echo \"line $i\"; done\n"
      "exit 3\n");
  json::Json done = shell->wait_done(run);
  // Had reading stopped, the script would have died writing into a closed pipe.
  EXPECT_EQ(done["code"], 3);
  auto texts = shell->texts(run);
  ASSERT_EQ(texts.size(), 3001u);
  EXPECT_EQ(texts.front(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(texts.back(), "line 3000");
  EXPECT_THAT(shell->texts(run, true), ElementsAre("\xef\xbf\xbd"));
}

// The texts of a run's lines joined, each checked to be within the limit of a piece (1 MiB).
std::string joined_pieces(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& text : texts) {
    EXPECT_LE(text.size(), std::size_t{1} << 20);
    all += text;
  }
  return all;
}

// Compared without printing megabytes.
void expect_same_text(const std::string& shown, const std::string& expected) {
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << "first difference at "
                                 << std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end()).first -
                                        shown.begin();
}

const std::string kRunSecret = "sk-tva-Secret123";

class SetupKeyTest : public SetupTest {
 protected:
  // Runs the script as the service's claude.sh with a key whose secret is kRunSecret; the run number.
  std::uint64_t run_with_key(const std::string& script) {
    const std::string key_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    run_task(account::remember_key_secret(*state, key_id, kRunSecret));
    serve("claude.sh", script);
    json::Json request = request_for(script_url("claude.sh"));
    request["request"]["key_id"] = key_id;
    kernel::Reply r = call("setup_run", request);
    EXPECT_TRUE(r.ok) << json::compact(r.value);
    return r.ok ? r.value.get<std::uint64_t>() : 0;
  }
};

TEST_F(SetupKeyTest, TheKeySecretIsMaskedInEveryLine) {
  const std::string& secret = kRunSecret;
  auto run = run_with_key("echo \"key: $API_KEY_USED\"\n"
                          "echo \"::tva::ok::$API_KEY_USED::saved $API_KEY_USED\"\n"
                          "echo \"$API_KEY_USED\" >&2\n"
                          "[ \"$API_KEY_USED\" = '" +
                              secret + "' ] && echo 'the script has the key'\n");
  shell->wait_done(run);

  auto lines = shell->lines(run);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["text"], "key: ********");
  EXPECT_EQ(lines[1]["step"], "********");
  EXPECT_EQ(lines[1]["text"], "saved ********");
  EXPECT_EQ(lines[2]["text"], "the script has the key");
  EXPECT_THAT(shell->texts(run, true), ElementsAre("********"));
  for (const auto& e : shell->all_events()) EXPECT_THAT(json::compact(e.payload), Not(HasSubstr(secret)));
  for (const auto& entry : tools::copy_setup_log()) EXPECT_THAT(entry, Not(HasSubstr(secret)));
}

TEST_F(SetupKeyTest, AKeyAcrossTheCutOfAVeryLongLineIsStillMasked) {
  const std::string& secret = kRunSecret;
  // A line without a break is cut at 1 MiB; the key begins 5 (and 1) bytes before that, and
  // the line goes on well past it, so the cut comes before the line's end is read.
  auto run = run_with_key(
      "head -c 1048571 /dev/zero | tr '\\0' x\nprintf '%s' \"$API_KEY_USED\"\n"
      "head -c 100000 /dev/zero | tr '\\0' z\necho\n"
      "{ head -c 1048575 /dev/zero | tr '\\0' y\nprintf '%s' \"$API_KEY_USED\"\n"
      "head -c 100000 /dev/zero | tr '\\0' z\necho; } >&2\n");
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  for (bool from_stderr : {false, true}) {
    std::string all;
    for (const auto& text : shell->texts(run, from_stderr)) all += text;
    EXPECT_EQ(all.find(secret.substr(0, 5)), std::string::npos);
    EXPECT_EQ(all.find(secret.substr(secret.size() - 5)), std::string::npos);
    EXPECT_NE(all.find("********"), std::string::npos);
  }
  for (const auto& entry : tools::copy_setup_log()) EXPECT_THAT(entry, Not(HasSubstr(secret.substr(0, 5))));
}

// A key split by a carriage return or a colour sequence right where a very long line is
// cut: the text as shown holds the key whole, and it is masked there, on the page and in
// the history. The cut falls just before, inside or just after the control bytes.
TEST_F(SetupKeyTest, AKeySplitByControlsAtTheCutOfAVeryLongLineIsStillMasked) {
  const std::string& secret = kRunSecret;
  constexpr std::size_t kCut = 1 << 20;
  constexpr std::size_t kTail = 10000;  // past the read that holds the cut
  struct Separator {
    std::string bytes, printed;  // as the script writes it, and as printf's format gives it
  };
  const Separator separators[] = {{"\r", "\\r"}, {"\x1b[31m", "\\033[31m"}};
  std::string script;
  std::string expected;
  std::vector<std::string> halves;
  for (const auto& separator : separators) {
    const std::set<std::size_t> shifts{0, 1, separator.bytes.size() - 1, separator.bytes.size()};
    for (std::size_t split : {5u, 11u}) {
      for (std::size_t shift : shifts) {
        // The separator begins `shift` bytes before the cut.
        const std::size_t prefix = kCut - split - shift;
        script += "head -c " + std::to_string(prefix) + " /dev/zero | tr '\\0' x\n" +
                  "printf '%s' \"${API_KEY_USED:0:" + std::to_string(split) + "}\"\n" +
                  "printf '" + separator.printed + "'\n" +
                  "printf '%s' \"${API_KEY_USED:" + std::to_string(split) + "}\"\n" +
                  "head -c " + std::to_string(kTail) + " /dev/zero | tr '\\0' z\necho\n";
        expected += std::string(prefix, 'x') + "********" + std::string(kTail, 'z');
        halves.push_back(secret.substr(0, split));
        halves.push_back(secret.substr(split));
      }
    }
  }
  auto run = run_with_key(script);
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  const std::string shown = joined_pieces(shell->texts(run));
  expect_same_text(shown, expected);
  const auto history = tools::copy_setup_log();
  for (const auto& half : halves) {
    EXPECT_EQ(shown.find(half), std::string::npos) << half;
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [&](const std::string& entry) { return entry.find(half) != std::string::npos; }),
              0)
        << half;
  }
}

// A script that prints the key with control sequences right before, right after or inside
// it, on short lines and where a very long line is cut: no 8 characters of the key in a row
// reach the page or the history, and a key split by a sequence that ends by itself shows
// masked whole.
TEST_F(SetupKeyTest, EscapesAroundOrInsideTheKeyNeverShowIt) {
  const std::string& secret = kRunSecret;
  const std::string key = "\"$API_KEY_USED\"";
  auto key_part = [](std::size_t from, std::size_t count) {
    return "\"${API_KEY_USED:" + std::to_string(from) + ":" + std::to_string(count) + "}\"";
  };
  std::string script = "printf 'x \\033[200~%s\\n' " + key + "\n";
  std::vector<std::optional<std::string>> expected{"x ********"};
  for (const auto& form : kEscapeForms) {
    const std::string escape = printf_format(form.bytes);
    const std::optional<std::string> masked = form.ends ? std::optional<std::string>("******** tail") : std::nullopt;
    script += "printf '" + escape + "%s tail\\n' " + key + "\n";
    script += "printf '%s" + escape + " tail\\n' " + key + "\n";
    expected.push_back(masked);
    expected.push_back(masked);
    if (!form.ends) continue;
    for (std::size_t split : {1u, 8u, 15u}) {
      script += "printf '%s" + escape + "%s tail\\n' " + key_part(0, split) + " " + key_part(split, 100) + "\n";
      expected.push_back(masked);
    }
  }
  // Where a very long line is cut: the sequence begins 0 to 8 bytes before the cut, so that
  // the cut and the reads fall before, inside and after it, and inside the key.
  constexpr std::size_t kCut = 1 << 20;
  struct Long {
    std::string escape;
    std::size_t split;  // of the key, where the sequence stands
  } long_lines[] = {{"\x1b[200~", 0}, {"\x1b[", 0}, {"\x1b]0;t\x07", 8}};
  for (const auto& line : long_lines) {
    for (std::size_t shift : {0u, 1u, 3u, 8u}) {
      script += "head -c " + std::to_string(kCut - shift - line.split) + " /dev/zero | tr '\\0' x\n" + "printf '%s" +
                printf_format(line.escape) + "%s' " + key_part(0, line.split) + " " + key_part(line.split, 100) +
                "\nhead -c 10000 /dev/zero | tr '\\0' z\necho\n";
    }
  }
  auto run = run_with_key(script);
  EXPECT_EQ(shell->wait_done(run)["code"], 0);

  auto texts = shell->texts(run);
  ASSERT_GE(texts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i]) {
      EXPECT_EQ(texts[i], *expected[i]) << i;
    }
  }
  for (const auto& text : texts) EXPECT_FALSE(shows_part_of(text, secret)) << text.substr(0, 200);
  EXPECT_FALSE(shows_part_of(joined_pieces(texts), secret));
  for (const auto& e : shell->all_events()) EXPECT_FALSE(shows_part_of(json::compact(e.payload), secret));
  for (const auto& entry : tools::copy_setup_log()) EXPECT_FALSE(shows_part_of(entry, secret)) << entry;
}

// A line that ends with a character cut short, where it is cut at 1 MiB: the replacement
// characters stay within the piece's limit too.
TEST_F(SetupRunTest, NoPieceOfALongLineIsOverTheLimit) {
  constexpr std::size_t kCut = 1 << 20;
  std::string script;
  std::string expected;
  const std::string replacement = "\xef\xbf\xbd";
  for (std::size_t length : {kCut - 1, kCut, kCut - 2, kCut - 4}) {
    script += "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' x\nprintf '\\360\\200\\200\\n'\n";
    expected += std::string(length, 'x') + replacement + replacement + replacement;
  }
  auto run = run_script(script);
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  expect_same_text(joined_pieces(shell->texts(run)), expected);
}

// The lines and pieces of lines that the input gives, fed in chunks of this size.
std::vector<std::string> pieces_of(const std::optional<std::string>& secret, std::size_t limit,
                                   const std::string& input, std::size_t chunk) {
  tools::OutputLines lines(secret, limit);
  std::vector<std::string> out;
  auto sink = [&out](std::string line) { out.push_back(std::move(line)); };
  for (std::size_t at = 0; at < input.size(); at += chunk) lines.add(input.substr(at, chunk), sink);
  lines.end(sink);
  return out;
}

// Pieces of a long line, fed in any chunks: the shown text comes back whole with the key
// masked, each piece within the limit and whole characters.
TEST(SetupLines, LongLinesAreCutInTheTextAsShown) {
  const std::string secret = "KEY-0123456789";
  constexpr std::size_t kLimit = 24;
  const std::string separators[] = {"\r", "\x1b[31m", "\x1b[0m\r\x1b[1m"};
  for (const auto& separator : separators) {
    for (std::size_t split = 1; split < secret.size(); ++split) {
      for (std::size_t before = 0; before < 2 * kLimit; ++before) {
        // "é" (two bytes) before the key, so that a cut can fall inside a character.
        std::string prefix;
        for (std::size_t i = 0; i < before; ++i) prefix += i % 3 == 0 ? "\xc3\xa9" : "x";
        const std::string input =
            prefix + secret.substr(0, split) + separator + secret.substr(split) + "tail\nnext\n";
        const std::string expected = prefix + "********" + "tail";
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, input.size()}) {
          auto out = pieces_of(secret, kLimit, input, chunk);
          ASSERT_FALSE(out.empty());
          EXPECT_EQ(out.back(), "next");
          std::string shown;
          for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            EXPECT_LE(out[i].size(), kLimit);
            EXPECT_TRUE(text::valid_utf8(out[i])) << out[i];
            shown += out[i];
          }
          EXPECT_EQ(shown, expected) << "split " << split << ", " << before << " before, chunks of " << chunk;
        }
      }
    }
  }
}
// Every control sequence right before, right after and inside the key, with a long line's
// cut and the reads falling anywhere around them: no 8 characters of the key in a row
// reach a piece, and a key split by a sequence that ends by itself is masked whole.
TEST(SetupLines, EscapesNextToOrInsideTheKeyNeverShowIt) {
  const std::string secret = "tva_sk_9fQ2xL7mR4vN8cT1wZ6pH3jK5bD0e";
  ASSERT_EQ(secret.size(), 36u);
  constexpr std::size_t kLimit = 48;
  for (const auto& form : kEscapeForms) {
    std::vector<std::string> placed{form.bytes + secret, secret + form.bytes};
    if (form.ends) {
      for (std::size_t split : {1u, 8u, 35u}) {
        placed.push_back(secret.substr(0, split) + form.bytes + secret.substr(split));
      }
    }
    for (const auto& keyed : placed) {
      std::string problem;
      for (std::size_t before = 0; before < 2 * kLimit && problem.empty(); ++before) {
        std::string prefix;
        for (std::size_t i = 0; i < before; ++i) prefix += i % 3 == 0 ? "\xc3\xa9" : "x";
        const std::string input = prefix + keyed + " tail\nnext\n";
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, input.size()}) {
          auto out = pieces_of(secret, kLimit, input, chunk);
          std::string shown;
          for (std::size_t i = 0; i + 1 < out.size(); ++i) shown += out[i];
          const std::string where = std::to_string(before) + " before, chunks of " + std::to_string(chunk) + ": ";
          if (out.empty() || out.back() != "next") {
            problem = where + "the next line is lost";
          } else if (std::any_of(out.begin(), out.end(), [&](const std::string& piece) {
                       return piece.size() > kLimit || !text::valid_utf8(piece);
                     })) {
            problem = where + "a piece is over the limit or cut inside a character";
          } else if (shows_part_of(shown, secret)) {
            problem = where + "shows the key: " + shown;
          } else if (form.ends && shown != prefix + "******** tail") {
            problem = where + "shows " + shown;
          }
          if (!problem.empty()) break;
        }
      }
      EXPECT_EQ(problem, "") << printf_format(keyed);
    }
  }
}

// However a long line ends (a character cut short, a key at the cut, keys shorter than
// their mask), no piece is longer than the limit and the pieces join to the whole line.
TEST(SetupLines, NoPieceIsLongerThanTheLimit) {
  constexpr std::size_t kLimit = 64;
  const std::string ends[] = {
      "", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xf0\x80\x80", "\xe2\x9c\x93", "\xf0\x9f\x98\x80"};
  const std::optional<std::string> secrets[] = {std::nullopt, "KEY-0123456789", "k3y"};
  for (const auto& secret : secrets) {
    // Fillers: one-byte characters, two-byte ones, and the key over and over.
    std::vector<std::string> fillers{"x", "\xc3\xa9"};
    if (secret) fillers.push_back(*secret);
    for (const auto& filler : fillers) {
      for (const auto& end : ends) {
        std::string problem;
        for (std::size_t length = 0; length < 3 * kLimit && problem.empty(); ++length) {
          std::string body;
          while (body.size() < length) body += filler;
          const std::string input = body + end + "\nnext\n";
          const auto whole = pieces_of(secret, std::string::npos, input, input.size());
          for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, input.size()}) {
            auto out = pieces_of(secret, kLimit, input, chunk);
            std::string joined;
            for (const auto& piece : out) {
              if (piece.size() > kLimit) problem = "a piece of " + std::to_string(piece.size()) + " bytes";
              if (piece != "next") joined += piece;
            }
            if (problem.empty() && (out.empty() || out.back() != "next" || joined != whole.front())) {
              problem = "the pieces do not join to the line";
            }
            if (!problem.empty()) {
              problem += " (" + std::to_string(length) + " bytes, chunks of " + std::to_string(chunk) + ")";
              break;
            }
          }
        }
        EXPECT_EQ(problem, "") << "filler " << printf_format(filler) << ", end " << printf_format(end) << ", key "
                               << secret.value_or("none");
      }
    }
  }
}

TEST_F(SetupRunTest, EnvironmentOfTheScript) {
  ScopedEnv user_key("API_KEY_USED", "from-the-user");
  ScopedEnv user_yes("TVA_ASSUME_YES", "1");
  ScopedEnv user_dir("TVA_PROJECT_DIR", "/elsewhere");
  ScopedEnv own("OWN_VAR", "own");
  login_vars = {{"LOGIN_VAR", "login"}, {"OWN_VAR", "from the login shell"}, {"PATH", "/login/path"}};
  apply_settings();
  auto project = home.path() / "project";
  std::filesystem::create_directories(project);
  serve("claude.sh",
        "echo \"key=${API_KEY_USED-unset} yes=${TVA_ASSUME_YES-unset} dir=${TVA_PROJECT_DIR-unset}\"\n"
        "echo \"events=$TVA_EVENTS term=$TERM color=$NO_COLOR\"\n"
        "echo \"path=$PATH\"\n"
        "echo \"own=$OWN_VAR login=$LOGIN_VAR\"\n"
        "echo \"pwd=$PWD\"\n"
        "read -r line; echo \"stdin=[$line] $?\"\n");

  auto texts_of = [&](json::Json request) {
    kernel::Reply r = call("setup_run", json::Json{{"request", request}});
    EXPECT_TRUE(r.ok) << json::compact(r.value);
    if (!r.ok) return std::vector<std::string>{};
    auto run = r.value.get<std::uint64_t>();
    shell->wait_done(run);
    return shell->texts(run);
  };
  const std::string common[] = {"events=1 term=dumb color=1", "path=" + search_path,
                                "own=from the login shell login=login", "pwd=" + home.path().string(), "stdin=[] 1"};
  // Nothing of the user's own key, answer or folder reaches a script.
  EXPECT_THAT(texts_of({{"url", script_url("claude.sh")}}),
              ElementsAre("key=unset yes=unset dir=unset", common[0], common[1], common[2], common[3], common[4]));
  EXPECT_THAT(
      texts_of({{"url", script_url("claude.sh")}, {"assume_yes", true}, {"project_dir", project.string()}}),
      ElementsAre("key=unset yes=1 dir=" + project.string(), common[0], common[1], common[2], common[3], common[4]));
}

TEST_F(SetupRunTest, CancelEndsTheWholeGroupAfterTheLinesBeforeIt) {
  auto run = run_script(
      "(trap '' TERM; echo \"stubborn $BASHPID\"; exec sleep 1000) &\n"  // does not stop when asked
      "sleep 1000 &\n"
      "echo \"child $!\"\n"
      "wait\n");
  std::vector<int> children;
  for (std::string prefix : {"stubborn ", "child "}) {
    std::string line = shell->wait_line(run, prefix);
    if (!line.empty()) children.push_back(std::stoi(line.substr(prefix.size())));
  }
  ASSERT_EQ(children.size(), 2u);
  pids_to_end = children;

  EXPECT_EQ(outcome("setup_cancel"), "ok true");
  json::Json done = shell->wait_done(run);
  EXPECT_EQ(json::compact(done),
            R"({"run":)" + std::to_string(run) + R"(,"code":null,"cancelled":true,"timed_out":false,"error":null})");
  for (int pid : children) EXPECT_TRUE(process_gone(pid)) << pid;
  // The lines came before the end.
  auto events = shell->all_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().name, "setup://done");
  EXPECT_EQ(outcome("setup_cancel"), "ok false");
}

// A process that left the script's group cannot hold the end back for long.
TEST_F(SetupRunTest, CancelDoesNotWaitForAProcessOutsideTheGroup) {
  auto run = run_script("setsid sh -c 'echo \"escaped $$\"; exec sleep 1000' &\nexec sleep 1000\n");
  std::string line = shell->wait_line(run, "escaped ");
  ASSERT_FALSE(line.empty());
  pids_to_end.push_back(std::stoi(line.substr(8)));
  EXPECT_EQ(outcome("setup_cancel"), "ok true");
  EXPECT_EQ(shell->wait_done(run)["cancelled"], true);
}

// A cancel waits for a start that is still being prepared, then stops it before its script runs.
TEST_F(SetupRunTest, ACancelWaitsForTheStartBeingPrepared) {
  const std::string path = "/api/v1/connect/scripts/claude.sh";
  auto wait_for_download = [&] {
    while (service->count("GET", path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  service->on("GET", path, Answer::text(200, "echo ran\n").after(std::chrono::milliseconds(300)));
  auto starting = start("setup_run", request_for(script_url("claude.sh")));
  wait_for_download();
  EXPECT_EQ(outcome("setup_cancel"), "ok true");
  kernel::Reply r = starting.get();
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  auto run = r.value.get<std::uint64_t>();
  started.push_back(run);
  EXPECT_EQ(shell->wait_done(run)["cancelled"], true);
  EXPECT_TRUE(shell->lines(run).empty());

  // A start that fails leaves nothing to cancel.
  service->reset();
  service->on("GET", path, Answer::text(500, "").after(std::chrono::milliseconds(300)));
  starting = start("setup_run", request_for(script_url("claude.sh")));
  wait_for_download();
  EXPECT_EQ(outcome("setup_cancel"), "ok false");
  EXPECT_FALSE(starting.get().ok);
}

TEST_F(SetupRunTest, TimeLimitEndsTheRun) {
  time_limit = std::chrono::milliseconds(300);
  apply_settings();
  auto run = run_script("echo \"pid $$\"\nsleep 1000\n");
  json::Json done = shell->wait_done(run);
  EXPECT_EQ(json::compact(done),
            R"({"run":)" + std::to_string(run) + R"(,"code":null,"cancelled":false,"timed_out":true,"error":null})");
  auto texts = shell->texts(run);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(process_gone(std::stoi(texts[0].substr(4))));
}

TEST_F(SetupRunTest, OneRunAtATime) {
  EXPECT_EQ(outcome("setup_cancel"), "ok false");
  auto first = run_script("echo ready\nexec sleep 1000\n");
  shell->wait_line(first, "ready");
  const std::string busy =
      R"(error {"kind":"other","status":null,"code":null,"message":"another setup is still running"})";
  EXPECT_EQ(outcome("setup_run", request_for(script_url("claude.sh"))), busy);
  EXPECT_EQ(outcome("install_tool", {{"toolId", "codex"}, {"lang", "en"}}), busy);

  EXPECT_EQ(outcome("setup_cancel"), "ok true");
  shell->wait_done(first);
  auto next = run_script("echo next\n");
  EXPECT_EQ(next, first + 1);  // refused starts take no number
  EXPECT_EQ(shell->wait_done(next)["code"], 0);
}

TEST_F(SetupRunTest, AStartWaitsForTheOneStillDownloading) {
  const std::string path = "/api/v1/connect/scripts/claude.sh";
  auto wait_for_download = [&] {
    while (service->count("GET", path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  serve("codex.sh", "echo second\n");

  // The first start holds the slot while it downloads; the second waits and then finds it taken.
  service->on("GET", path, Answer::text(200, "echo ready\nexec sleep 1000\n").after(std::chrono::milliseconds(300)));
  auto first = start("setup_run", request_for(script_url("claude.sh")));
  wait_for_download();
  kernel::Reply second = call("setup_run", request_for(script_url("codex.sh")));
  kernel::Reply first_reply = first.get();
  ASSERT_TRUE(first_reply.ok);
  started.push_back(first_reply.value.get<std::uint64_t>());
  EXPECT_EQ(json::compact(second.value),
            R"({"kind":"other","status":null,"code":null,"message":"another setup is still running"})");
  EXPECT_EQ(service->count("GET", "/api/v1/connect/scripts/codex.sh"), 0u);
  EXPECT_EQ(outcome("setup_cancel"), "ok true");
  shell->wait_done(started.back());

  // When the first fails, the second goes ahead.
  service->reset();
  serve("codex.sh", "echo second\n");
  service->on("GET", path, Answer::text(404, "").after(std::chrono::milliseconds(300)));
  first = start("setup_run", request_for(script_url("claude.sh")));
  wait_for_download();
  kernel::Reply goes = call("setup_run", request_for(script_url("codex.sh")));
  EXPECT_EQ(
      json::compact(first.get().value),
      R"x({"kind":"http","status":404,"code":null,"message":"the setup script could not be downloaded (404 Not Found)"})x");
  ASSERT_TRUE(goes.ok) << json::compact(goes.value);
  EXPECT_EQ(shell->wait_done(goes.value.get<std::uint64_t>())["code"], 0);
}

TEST_F(SetupRunTest, RefusedStartsRunNothing) {
  const std::string origin = service->origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  const std::string scripts = "/api/v1/connect/scripts/";
  auto folder = home.path() / "project";
  std::filesystem::create_directories(folder);
  write_text(home.path() / "file", "");
  const std::string not_listed = "this script is not on the list";
  const std::string no_folder = "the project folder does not exist";
  const std::string not_for_folder = "this setup cannot apply to one folder";
  struct Case {
    json::Json request;
    std::string message;
  } cases[] = {
      {{{"url", "http://127.0.0.2:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", "http://localhost:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", "http://user@127.0.0.1:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", "http://:secret@127.0.0.1:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", "http://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + scripts + "claude.sh"}}, not_listed},
      {{{"url", "https://127.0.0.1:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", "ftp://127.0.0.1:" + port + scripts + "claude.sh"}}, not_listed},
      {{{"url", origin + scripts + "kilo.sh"}}, not_listed},
      {{{"url", origin + scripts + "claude.txt"}}, not_listed},
      {{{"url", origin + scripts + "sub/claude.sh"}}, not_listed},
      {{{"url", origin + scripts + "%63laude.sh"}}, not_listed},
      {{{"url", origin + "/api/v1/connect/skills/other.sh"}}, not_listed},
      {{{"url", origin + "/api/v1/connect/claude.sh"}}, not_listed},
      {{{"url", scripts + "claude.sh"}}, not_listed},
      {{{"url", "not an address"}}, not_listed},
      {{{"url", origin + scripts + "codex.sh"}, {"project_dir", folder.string()}}, not_for_folder},
      {{{"url", origin + "/api/v1/connect/skills/install.sh"}, {"project_dir", folder.string()}}, not_for_folder},
      {{{"url", origin + scripts + "claude.sh"}, {"project_dir", "work/app"}}, no_folder},
      {{{"url", origin + scripts + "claude.sh"}, {"project_dir", ""}}, no_folder},
      {{{"url", origin + scripts + "claude.sh"}, {"project_dir", (home.path() / "file").string()}}, no_folder},
      {{{"url", origin + scripts + "claude.sh"}, {"project_dir", (home.path() / "missing").string()}}, no_folder},
      {{{"url", origin + scripts + "claude.sh"}, {"key_id", "not-a-uuid"}}, "invalid key id"},
  };
  serve("claude.sh", "echo ran\n");
  for (const auto& c : cases) {
    EXPECT_EQ(outcome("setup_run", {{"request", c.request}}),
              R"(error {"kind":"other","status":null,"code":null,"message":")" + c.message + "\"}")
        << json::compact(c.request);
  }
  EXPECT_TRUE(shell->all_events().empty());
  for (const auto& request : service->requests()) {
    EXPECT_EQ(request.path, scripts + "claude.sh") << "only the key's start may have begun a download";
  }
}

TEST_F(SetupRunTest, AcceptedAddressesAndFolders) {
  const std::string origin = service->origin();
  auto folder = home.path() / "project";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, home.path() / "linked");
  const std::string linked = (home.path() / "linked").string() + "/";
  struct Case {
    json::Json request;
    std::string line;
    std::string query;  // what the download asked for
  } cases[] = {
      {{{"url", origin + "/api/v1/connect/scripts/claude.sh?v=2&x=%20"}}, "dir=unset", "v=2&x=%20"},
      {{{"url", origin + "/api/v1/connect/scripts/claude.sh#part"}}, "dir=unset", ""},
      {{{"url", origin + "/api/v1/connect/scripts/../scripts/aider.sh"}}, "aider", ""},
      {{{"url", origin + "/api/v1/connect/skills/install.sh"}}, "skills", ""},
      // The folder is passed on as given: a link, a trailing "/", nothing made canonical.
      {{{"url", origin + "/api/v1/connect/scripts/claude.sh"}, {"project_dir", linked}}, "dir=" + linked, ""},
  };
  for (const auto& c : cases) {
    service->reset();
    serve("claude.sh", "echo \"dir=${TVA_PROJECT_DIR-unset}\"\n");
    serve("aider.sh", "echo aider\n");
    service->on("GET", "/api/v1/connect/skills/install.sh", Answer::text(200, "echo skills\n"));
    kernel::Reply r = call("setup_run", {{"request", c.request}});
    ASSERT_TRUE(r.ok) << json::compact(c.request) << ": " << json::compact(r.value);
    auto run = r.value.get<std::uint64_t>();
    shell->wait_done(run);
    EXPECT_THAT(shell->texts(run), ElementsAre(c.line)) << json::compact(c.request);
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  }
}

TEST_F(SetupRunTest, DownloadsThatFail) {
  const std::string path = "/api/v1/connect/scripts/claude.sh";
  Answer redirect = Answer::text(302, "");
  redirect.headers.emplace_back("Location", service->origin() + "/api/v1/connect/scripts/codex.sh");
  struct Case {
    Answer answer;
    std::string error;
  } cases[] = {
      {redirect,
       R"x({"kind":"http","status":302,"code":null,"message":"the setup script could not be downloaded (302 Found)"})x"},
      {Answer::text(404, "missing"),
       R"x({"kind":"http","status":404,"code":null,"message":"the setup script could not be downloaded (404 Not Found)"})x"},
      {Answer::text(200, std::string(1'048'577, '#')),
       R"({"kind":"other","status":null,"code":null,"message":"the setup script is too large"})"},
      {Answer::text(200, "echo \xff\n"),
       R"({"kind":"other","status":null,"code":null,"message":"the setup script is not text"})"},
  };
  for (const auto& c : cases) {
    service->reset();
    serve("codex.sh", "echo redirected\n");
    service->on("GET", path, c.answer);
    EXPECT_EQ(outcome("setup_run", request_for(script_url("claude.sh"))), "error " + c.error);
    EXPECT_EQ(service->count("GET", "/api/v1/connect/scripts/codex.sh"), 0u);
  }
  service->on("GET", path, Answer::dropped());
  EXPECT_THAT(outcome("setup_run", request_for(script_url("claude.sh"))),
              ::testing::StartsWith(R"(error {"kind":"network","status":null,"code":null,"message":")"));
  EXPECT_TRUE(shell->all_events().empty());

  // Exactly the largest size runs.
  std::string largest = "echo big\n";
  largest += std::string(1'048'576 - largest.size() - 1, '#') + "\n";
  ASSERT_EQ(largest.size(), 1'048'576u);
  auto run = run_script(largest);
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  EXPECT_THAT(shell->texts(run), ElementsAre("big"));
}

TEST_F(SetupRunTest, TheRunFolderIsPrivateAndRemovedAfterTheRun) {
  auto run = run_script("echo \"${0%/*}\"\nstat -c '%a' \"${0%/*}\" \"$0\"\n");
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  auto texts = shell->texts(run);
  ASSERT_EQ(texts.size(), 3u);
  const std::string folder = texts[0];
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), tmp.path());
  EXPECT_THAT(std::filesystem::path(folder).filename().string(), ::testing::MatchesRegex("tolvara-setup-......"));
  EXPECT_EQ(texts[1], "700");
  EXPECT_EQ(texts[2], "600");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(SetupRunTest, RunFoldersOfAKilledProgramAreRemovedByTheNextRun) {
  write_text(tmp / "tolvara-setup-Stale1/setup.sh", "echo old\n");
  write_text(tmp / "tolvara-setup-other/setup.sh", "echo not ours\n");
  // A folder that a running program holds stays.
  write_text(tmp / "tolvara-setup-Held12/setup.sh", "echo running\n");
  int held = ::open((tmp / "tolvara-setup-Held12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto run = run_script("echo new\n");
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "tolvara-setup-Stale1"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "tolvara-setup-Held12/setup.sh"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "tolvara-setup-other/setup.sh"));
  ::close(held);
}

TEST_F(SetupRunTest, ARunThatCannotBePreparedOnlyEnds) {
  ScopedEnv broken("TMPDIR", (home.path() / "no-such-folder").string());
  auto run = run_script("echo never\n");
  json::Json done = shell->wait_done(run);
  EXPECT_EQ(done["code"], kNull);
  EXPECT_EQ(done["cancelled"], false);
  EXPECT_TRUE(done["error"].is_string() && !done["error"].get<std::string>().empty()) << json::compact(done);
  EXPECT_TRUE(shell->lines(run).empty());
  // The slot is free again.
  ScopedEnv fixed("TMPDIR", tmp.path().string());
  auto next = run_script("echo after\n");
  EXPECT_EQ(shell->wait_done(next)["code"], 0);
}

}  // namespace
}  // namespace tolvara::test
