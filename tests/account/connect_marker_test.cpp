#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/connect_marker.hpp"
#include "account_fixture.hpp"

namespace tolvara::test {
namespace {

using account::write_connect_marker;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ConnectMarkerTest : public AccountTest {
 protected:
  std::string expected() const {
    return "{\n"
           "  \"schema\": 1,\n"
           "  \"app\": \"TOLVARA Connect\",\n"
           "  \"app_version\": \"1.3.9\",\n"
           "  \"signed_in\": true,\n"
           "  \"site\": \"" +
           account::site_base_url() +
           "\",\n"
           "  \"api\": \"" +
           account::api_base_url() +
           "\",\n"
           "  \"link\": \"tolvara://agent-sign-in?url=\"\n"
           "}\n";
  }

  // Sets the file's modification time far back, so that any write shows.
  void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
};

TEST_F(ConnectMarkerTest, SignedInWritesTheExactText) {
  write_connect_marker(true);
  EXPECT_EQ(read_text(marker()), expected());
  EXPECT_THAT(read_text(marker()), HasSubstr("\"link\": \"tolvara://agent-sign-in?url=\""));  // "/" not escaped
}

TEST_F(ConnectMarkerTest, AMarkerThatIsAlreadyRightIsNotTouched) {
  write_connect_marker(true);
  age(marker());
  const auto before = fs::last_write_time(marker());
  write_connect_marker(true);
  EXPECT_EQ(fs::last_write_time(marker()), before);
}

TEST_F(ConnectMarkerTest, AnyOtherContentIsReplaced) {
  std::string older = expected();
  older.replace(older.find("1.3.9"), 5, "1.2.0");
  const std::string cases[] = {older, "{ not json", "", expected() + "\n", expected().substr(0, expected().size() - 1)};
  for (const auto& old : cases) {
    write_text(marker(), old);
    age(marker());
    const auto before = fs::last_write_time(marker());
    write_connect_marker(true);
    EXPECT_EQ(read_text(marker()), expected()) << old;
    EXPECT_NE(fs::last_write_time(marker()), before) << old;
  }
  // Only the marker is in the folder: no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(marker().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConnectMarkerTest, SignedOutRemovesTheFileAndKeepsTheFolder) {
  write_connect_marker(true);
  write_connect_marker(false);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::is_directory(marker().parent_path()));

  write_connect_marker(false);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConnectMarkerTest, AFailedWriteIsLoggedAndGoesNoFurther) {
  write_text(home.path() / ".tolvara", "a file where the folder should be");
  write_connect_marker(true);
  EXPECT_THAT(log_text(), HasSubstr("[tolvara_connect_lib::agent_sign_in][WARN] could not write the Connect marker: "));
  EXPECT_EQ(read_text(home.path() / ".tolvara"), "a file where the folder should be");
}

}  // namespace
}  // namespace tolvara::test
