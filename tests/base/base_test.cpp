#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using Env = std::map<std::string, std::string>;
// The closure holds its own copy of the map, so it stays valid after the caller's map is gone. A
// name set to an empty string is returned as such, unlike a missing one, which gives nullopt.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanDisplayText, Table) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::optional<std::string> out;
  };
  // The limit counts characters, not bytes: 64 "é" are 128 bytes and pass. Trimming comes before
  // measuring, so 64 letters between two spaces pass too. A control character is trimmed at the
  // ends but refuses the whole text when it stands inside, as U+0085 shows in both positions.
  const Case cases[] = {
      {"  PC-01  ", 64, "PC-01"},
      {"\u00a0\u3000Caja 1\u2028\u0085", 64, "Caja 1"},
      {"\t\n ", 64, std::nullopt},
      {"", 64, std::nullopt},
      {repeat("é", 64), 64, repeat("é", 64)},
      {repeat("é", 65), 64, std::nullopt},
      {" " + repeat("a", 64) + " ", 64, repeat("a", 64)},
      {"PC\t01", 64, std::nullopt},
      {"PC\u008501", 64, std::nullopt},
      {"PC\x7f", 64, std::nullopt},
      {"PC\u009f", 64, std::nullopt},
      {"caf\xc3", 64, std::nullopt},  // cut UTF-8
      {"Tienda «Sur»", 120, "Tienda «Sur»"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_display_text(c.in, c.limit), c.out) << c.in;
  }
}

TEST(DecodeUtf8Lossy, OneReplacementPerBrokenCharacter) {
  const std::string r = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"1.5 kg", "1.5 kg"},
      {"caf\xc3\xa9", "café"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},  // cut three-byte character
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},                  // cut four-byte character
      {"\xed\xa0\x80", r + r + r},          // a surrogate is three errors
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("\x00\x80", 2), std::string("\x00", 1) + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out) << in;
}

TEST(MachineName, Table) {
  struct Case {
    Env env;
    std::string name;
  };
  // The names are tried in the order COMPUTERNAME, HOSTNAME, HOST. A value that is blank, too long
  // or malformed is passed over like a missing one, and "Este equipo" is the last resort.
  const Case cases[] = {
      {{{"COMPUTERNAME", "  PC-01  "}}, "PC-01"},
      {{{"COMPUTERNAME", repeat("a", 65)}, {"HOSTNAME", "caja"}}, "caja"},
      {{{"COMPUTERNAME", repeat("ñ", 64)}}, repeat("ñ", 64)},
      {{{"COMPUTERNAME", "PC\t1"}}, "Este equipo"},
      {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "\xff"}, {"HOST", "host-3"}}, "host-3"},
      {{}, "Este equipo"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_name_from(lookup(c.env)), c.name);
}

// The kernel host name stands in for COMPUTERNAME; one of the longest length
// the kernel allows (64) is still a valid machine name.
TEST(MachineName, KernelHostNameOfSixtyFourCharacters) {
  const std::string host = repeat("h", 64);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child changes its namespaces and environment, which must not reach the other tests. Its
  // exit code tells the parent what happened: 2 for no namespace or host name, 3 for an incomplete
  // write to the pipe.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A host name of our own, in a namespace of our own.
    close(fds[0]);
    // The new user namespace grants the right to set the host name in the new UTS namespace
    // without being root.
    if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0 || sethostname(host.data(), host.size()) != 0) _exit(2);
    for (const char* name : {"COMPUTERNAME", "HOSTNAME", "HOST"}) unsetenv(name);
    const std::string name = machine_name();
    _exit(write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 3);
  }
  // While the parent kept this end open, the read loop below would never see the end of the pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, host);
}

TEST(Clock, BeforeEpochIsZero) {
  // One nanosecond before the epoch: the seconds are negative although the nanoseconds are not.
  // After the epoch the remainder is cut, not rounded, so 1 s and 999,999,999 ns give 1999.
  EXPECT_EQ(unix_ms_from_timespec(-1, 999'999'999), 0u);
  EXPECT_EQ(unix_ms_from_timespec(-5, 0), 0u);
  EXPECT_EQ(unix_ms_from_timespec(0, 0), 0u);
  EXPECT_EQ(unix_ms_from_timespec(1, 999'999'999), 1999u);
  EXPECT_EQ(unix_ms_from_timespec(1'700'000'000, 123'456'789), 1'700'000'000'123u);
}

TEST(Clock, FakeSleepAdvancesBothClocks) {
  FakeClock c(1000);
  const auto m0 = c.now_mono();
  c.sleep_for(std::chrono::milliseconds(1500));
  // Two steps of 600 µs make 1.2 ms, so 1000 + 1500 + 1.2 reads as 2501. A clock that cut each
  // step to whole milliseconds would stay at 2500. These steps are not recorded as sleeps.
  c.advance(std::chrono::microseconds(600));
  c.advance(std::chrono::microseconds(600));
  EXPECT_EQ(c.now_unix_ms(), 2501u);
  EXPECT_EQ(c.now_mono() - m0, std::chrono::microseconds(1'501'200));
  ASSERT_EQ(c.sleeps().size(), 1u);
}

// The wait hands the mutex back while it blocks (or the notifier could never
// set the flag) and holds it again when it returns.
TEST(CondVar, WaitReleasesAndRetakesTheMutex) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    // The notifier may run first; then ready is already true and the loop skips a wait that nobody
    // would end.
    MutexLock lock(mu);
    while (!ready) cv.wait(mu);
  }
  notifier.join();

  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_until(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
}

TEST(DataDir, Table) {
  struct Case {
    Env env;
    std::string dir;
  };
  // An empty APPDATA counts as unset. With neither variable the result is a relative path.
  const Case cases[] = {
      {{{"APPDATA", "/a/b"}, {"HOME", "/home/x"}}, "/a/b/Kavri Veveruv"},
      {{{"APPDATA", ""}, {"HOME", "/home/x"}}, "/home/x/.local/share/Kavri Veveruv"},
      {{{"HOME", "/home/x"}}, "/home/x/.local/share/Kavri Veveruv"},
      {{}, "Kavri Veveruv"},
  };
  for (const auto& c : cases) EXPECT_EQ(veveruv_data_dir_from(lookup(c.env)).string(), c.dir);
}

TEST(Uuid, Version4Text) {
  const auto text = uuid_text(new_uuid_v4());
  ASSERT_EQ(text.size(), 36u);
  // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
  // the variant bits 10 leave 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(uuid_text(new_uuid_v4()), text);
}

// Comparing the complete set of names exposes a temporary file left beside the target.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(WriteFileAtomic, ReplacesAndCreatesFolders) {
  test::TempDir tmp;
  const auto target = tmp / "a/b/config.json";
  ASSERT_TRUE(write_file_atomic(target, "one").has_value());
  ASSERT_TRUE(write_file_atomic(target, "two").has_value());
  EXPECT_EQ(read_whole_file(target).value(), "two");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"config.json"});
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  test::TempDir tmp;
  // A non-empty folder in place of the target makes the rename fail, even as root.
  fs::create_directories(tmp / "config.json/inner");
  const auto result = write_file_atomic(tmp / "config.json", "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"config.json"});
}

TEST(WriteFileAtomic, SeveralAtOnceFailOneByOne) {
  test::TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "a/one.json", "old").has_value());
  fs::create_directories(tmp / "a/taken.json/inner");
  std::ofstream(tmp / "plain") << "x";
  const FileWrite files[] = {{tmp / "a/one.json", "1"},
                             {tmp / "a/taken.json", "2"},      // a folder in the way
                             {tmp / "plain/three.json", "3"},  // a file where the folder should be
                             {tmp / "b/four.json", "4"}};
  const auto results = write_files_atomic(files);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_FALSE(results[2].has_value());
  EXPECT_TRUE(results[3].has_value());
  EXPECT_EQ(read_whole_file(tmp / "a/one.json").value(), "1");
  EXPECT_EQ(read_whole_file(tmp / "b/four.json").value(), "4");
  EXPECT_EQ(names_in(tmp / "a"), (std::set<std::string>{"one.json", "taken.json"}));
  EXPECT_EQ(names_in(tmp / "b"), std::set<std::string>{"four.json"});
}

TEST(WriteFileAtomic, TemporaryName) {
  const auto name = atomic_temp_name("/x/jobs/abc.json");
  // For this name 10 + 32 + 4 = 46 characters. A file name that is not valid UTF-8 is replaced by
  // "archivo".
  ASSERT_EQ(name.size(), std::string(".abc.json.").size() + 32 + 4);
  EXPECT_TRUE(name.starts_with(".abc.json."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_TRUE(atomic_temp_name("/x/\xff").starts_with(".archivo."));
}

TEST(ReadWholeFile, OnlyRegularFilesUpToTheirCap) {
  test::TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "four", "abcd").has_value());
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);          // opening it for reading would wait for a writer
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");  // never ends
  std::filesystem::create_symlink(tmp / "four", tmp / "link");
  struct Case {
    const char* name;
    std::size_t cap;
    std::optional<std::string> content;  // none: refused
    bool not_found = false;
  };
  const Case cases[] = {
      {"four", 4, "abcd"},
      {"four", 3, std::nullopt},
      {"link", 4, "abcd"},
      {"fifo", 4, std::nullopt},
      {"zero", 4, std::nullopt},
      {".", 4, std::nullopt},
      {"none", 4, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_whole_file(tmp / c.name, c.cap);
    if (c.content) {
      EXPECT_EQ(r.value(), *c.content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().not_found, c.not_found);
      EXPECT_FALSE(r.error().text.empty());
    }
  }
}

TEST(Log, CaptureSeesTargetLevelAndText) {
  LogCapture capture;
  log_warn(kLogConfig, "config.json no válido ({}); se aparta", "x");
  log_info(kLogJobs, "otro");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "kavri_veveruv_lib::config");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "config.json no válido (x); se aparta");
  EXPECT_EQ(lines[1].target, "kavri_veveruv_lib::jobs");
}

}  // namespace
}  // namespace kv
