#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "tools/config_text.hpp"

namespace tolvara::test {
namespace {

using tools::EnvPair;

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(StripJsonComments, KeepsStringsAndLineFeeds) {
  const TextCase cases[] = {
      {R"({"url": "http://x//y"} // note)", R"({"url": "http://x//y"} )"},
      {"1 // a\n2", "1 \n2"},
      {"/* a */{\"b\":1}", "{\"b\":1}"},
      {"/*/ still a comment */1", "1"},  // the opening "*" does not close it
      {"/**/2", "2"},
      {"a /* never closed", "a "},
      {"a // last line", "a "},
      {R"("a\"//b" // c)", R"("a\"//b" )"},
      {R"("\\"//c)", R"("\\")"},  // an escaped backslash, then the quote closes the string
      {R"("/* not */")", R"("/* not */")"},
      {"1/2", "1/2"},
      {"/", "/"},
      {"[1,]", "[1,]"},  // trailing commas stay
  };
  for (const auto& c : cases) EXPECT_EQ(tools::strip_json_comments(c.input), c.expected) << c.input;
}

TEST(DotenvValue, QuotesEscapesAndNotes) {
  const TextCase cases[] = {
      {R"("a\nb")", "a\nb"},
      {R"("a\"b" ignored)", "a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("a\tb")", "atb"},
      {"\"ends with \\", "ends with "},
      {"\"never closed", "never closed"},
      {R"('lit\n' ignored)", R"(lit\n)"},
      {"'never closed", "never closed"},
      {"plain value # a note", "plain value"},
      {"a#b", "a#b"},
      {"x #", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::dotenv_value(c.input), c.expected) << c.input;
}

TEST(ParseEnvLine, KeysValuesAndWhatIsSkipped) {
  struct Case {
    std::string line;
    std::optional<EnvPair> expected;
  };
  const Case cases[] = {
      {"KEY=value", EnvPair{"KEY", "value"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBFKEY=v", EnvPair{"KEY", "v"}},
      {"  export GEMINI_API_KEY = \"quoted # kept\"  ", EnvPair{"GEMINI_API_KEY", "quoted # kept"}},
      {"K=a=b", EnvPair{"K", "a=b"}},
      {"=v", EnvPair{"", "v"}},
      {"K=", EnvPair{"K", ""}},
      {"K= value # note", EnvPair{"K", "value"}},
      {"exported=1", EnvPair{"exported", "1"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# K=v", std::nullopt},
      {"no equals sign", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::parse_env_line(c.line), c.expected) << c.line;
}

TEST(ParseEnvFile, PairsInFileOrderAcrossLineEnds) {
  auto pairs = tools::parse_env_file("A=1\r\n# c\nB='2'\n\nA=3");
  EXPECT_EQ(pairs, (std::vector<EnvPair>{{"A", "1"}, {"B", "2"}, {"A", "3"}}));
}

// Whatever sits at a configuration path, the read returns at once: text only for a
// regular UTF-8 file within the size limit.
TEST(ReadConfigText, OnlyRegularUtf8FilesWithinTheLimit) {
  TempDir dir;
  write_text(dir / "ok.json", "{}");
  write_text(dir / "empty.json", "");
  write_text(dir / "latin1.json", "{\"a\": \"caf\xE9\"}");
  std::filesystem::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  write_text(dir / "file", "x");
  std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
  {
    int fd = ::open((dir / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tools::kMaxConfigBytes) + 1), 0);
    ::close(fd);
  }
  write_text(dir / "at-limit.json", std::string(64, ' '));

  EXPECT_EQ(tools::read_config_text(dir / "ok.json"), "{}");
  EXPECT_EQ(tools::read_config_text(dir / "empty.json"), "");
  EXPECT_EQ(tools::read_config_text(dir / "link.json"), "{}");
  EXPECT_EQ(tools::read_config_text(dir / "at-limit.json", 64), std::string(64, ' '));
  EXPECT_EQ(tools::read_config_text(dir / "at-limit.json", 63), std::nullopt);
  EXPECT_EQ(tools::read_config_text(dir / "latin1.json"), std::nullopt);
  EXPECT_EQ(tools::read_config_text(dir / "folder.json"), std::nullopt);
  EXPECT_EQ(tools::read_config_text(dir / "fifo.json"), std::nullopt);
  EXPECT_EQ(tools::read_config_text(dir / "huge.json"), std::nullopt);
  EXPECT_EQ(tools::read_config_text(dir / "file" / "below.json"), std::nullopt);  // ENOTDIR
  EXPECT_EQ(tools::read_config_text(dir / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace tolvara::test
