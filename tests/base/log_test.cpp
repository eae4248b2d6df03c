// The log file as a user finds it: its name, the line layout in UTC, and the
// cap on its size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return text;
}

class LogFile : public ::testing::Test {
 protected:
  ~LogFile() override { end_log_file(); }
  test::TempDir dir_;
};

TEST_F(LogFile, LinesInUtcWhateverTheTimeZone) {
  const char* tz = std::getenv("TZ");
  const std::string saved = tz != nullptr ? tz : "";
  // Nine hours east of UTC, without the time zone database.
  ::setenv("TZ", "XYZ-9", 1);
  ::tzset();
  init_log_file(dir_.path());
  const std::time_t before = std::time(nullptr);
  log_info(kLogApp, "hola {}", 1);
  const std::time_t after = std::time(nullptr);
  if (tz != nullptr) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  const auto text = read_whole_file(dir_.path() / "Kavri Veveruv.log");
  ASSERT_TRUE(text) << text.error().text;
  const std::string tail = "[kavri_veveruv_lib::app][info] hola 1\n";
  EXPECT_TRUE(*text == utc_stamp(before) + tail || *text == utc_stamp(after) + tail) << *text;
}

TEST_F(LogFile, AFullFileStartsAgainAndNoOtherStays) {
  init_log_file(dir_.path());
  const std::string filler(200, 'x');
  for (int i = 0; i < 400; ++i) log_warn(kLogJobs, "{} {}", i, filler);  // about 100,000 bytes
  log_info(kLogJobs, "la última");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"Kavri Veveruv.log"});
  const auto text = read_whole_file(dir_.path() / "Kavri Veveruv.log");
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kLogFileBytes);
  EXPECT_GT(text->size(), 0u);
  EXPECT_TRUE(text->ends_with("[kavri_veveruv_lib::jobs][info] la última\n"));
  // Whole lines only: the file begins where a line begins.
  EXPECT_TRUE(std::regex_search(
      *text, std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kavri_veveruv_lib::jobs\]\[warning\] )")));
}

}  // namespace
}  // namespace kv
