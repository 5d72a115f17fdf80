// The trace facility: line prefix, repeat folding, masking, environment, filters and the history.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

// Splits at '\n' with getline, so a trailing newline adds no empty last element: "a\nb\n" gives
// two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the whole file; a path that cannot be opened yields no characters, so the result is an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The prior value is recorded before every change, so setting the same name twice saves two
  // entries; a null value unsets the variable.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores in reverse order, so a name set twice ends with the value it had before its first
  // Set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  // Each entry pairs a name with its earlier value; nullopt means the variable was unset then.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TraceTest : public ::testing::Test {
 protected:
  // The trace state is reset, and TZ is pinned to UTC with tzset rereading it, so the time prefix
  // checked in PrefixFormat does not depend on the host's zone.
  void SetUp() override {
    TraceResetForTesting();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Resetting again keeps the levels, streams and history from reaching later tests.
  void TearDown() override { TraceResetForTesting(); }
  // Captures the verbose stream at the given level.
  void Capture(int level) {
    TraceSetVerboseLevel(level);
    TraceSetVerboseStream(&out_);
  }
  // Receives the verbose stream; out_.str("") empties it between checks.
  std::ostringstream out_;
};

TEST_F(TraceTest, PrefixFormat) {
  // 3723 s is 1 h 2 min 3 s and 12000 µs is 12 ms; the base seconds fall at 00:00:00 UTC, as the
  // expected prefix shows.
  nq::platform::ScopedManualClock clock(int64_t(1767225600) * 1000000 + 3723 * 1000000LL + 12000);  // 01:02:03.012
  Capture(6);
  std::string text = "hello";
  // The directory is cut at the backslash, the thread text "255" prints as 0xff, and the file and
  // level fields are padded to fixed widths.
  TraceWriteVerbose(5, "src\\common\\Thing.cpp", 42, text, GetTimeMs(), "255");
  EXPECT_EQ(out_.str(), "01:02:03.012 Th: 0xff                Thing.cpp:42    Debug   2 hello\n");

  out_.str("");
  text = "x";
  // A name longer than its column gets no padding, leaving a single space; level 1 is Error, with
  // blanks where a sub-number would be.
  TraceWriteVerbose(1, "a/very_long_source_file_name_beyond.cpp", 123456, text, GetTimeMs(), "16");
  EXPECT_EQ(out_.str(), "01:02:03.012 Th: 0x10 very_long_source_file_name_beyond.cpp:123456 Error    x\n");
}

// The stream takes level 3 and below, so the debug line is dropped there while the history, at
// level 6, keeps both.
TEST_F(TraceTest, StatementsReachLogByLevelAndFile) {
  Capture(TRACE_INFO);
  TRACE_LOG(TRACE_INFO, "info " << 1);
  TRACE_LOG(TRACE_DEBUG1, "debug not logged");
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TraceTest.cpp:"), std::string::npos);
  EXPECT_NE(lines[0].find("Info     info 1"), std::string::npos);
  // Both reach the history (level 6 by default).
  EXPECT_EQ(TraceHistorySize(), 2u);
}

// 25 identical lines then a different one: 1 printed, 10 folded into "<x10>", and the remaining 14
// flushed as "<x14>" when "other" arrives (1 + 10 + 14 = 25).
TEST_F(TraceTest, RepeatFolding) {
  Capture(6);
  for (int i = 0; i < 25; ++i) {
    std::string t = "same";
    TraceWriteVerbose(3, "f.cpp", 7, t, GetTimeMs(), "1");
  }
  std::string other = "other";
  TraceWriteVerbose(3, "f.cpp", 8, other, GetTimeMs(), "1");
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_TRUE(lines[0].ends_with(" same"));
  EXPECT_TRUE(lines[1].ends_with(" same <x10>"));
  EXPECT_TRUE(lines[2].ends_with(" same <x14>"));
  EXPECT_TRUE(lines[3].ends_with(" other"));
}

// Same text, file and line, but the thread texts "1" and "2" differ, so nothing is folded.
TEST_F(TraceTest, RepeatsFromOtherThreadsAreNotFolded) {
  Capture(6);
  std::string a = "x", b = "x";
  TraceWriteVerbose(3, "f.cpp", 7, a, 0, "1");
  TraceWriteVerbose(3, "f.cpp", 7, b, 0, "2");
  EXPECT_EQ(Lines(out_.str()).size(), 2u);
}

// Each value after "password=" becomes one X per character, up to '&', newline or end; every
// occurrence is masked, the quoted argument after -w keeps its length (9), and an empty value
// stays empty.
TEST_F(TraceTest, MaskingTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /x?user=a&password=secret&x=1", "GET /x?user=a&password=XXXXXX&x=1"},
      {"password=abc\nnext", "password=XXX\nnext"},
      {"password=a&password=bb", "password=X&password=XX"},
      {"run -w 'pass word' -x", "run -w 'XXXXXXXXX' -x"},
      {"nothing here", "nothing here"},
      {"password=", "password="},
  };
  for (const Case& c : cases) {
    std::string t = c.in;
    TraceMaskPasswords(t, false);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

// Masking happens before the stream sees the line, even at a low level.
TEST_F(TraceTest, LogLinesAreMaskedAtEveryLevel) {
  Capture(3);
  TRACE_LOG(TRACE_INFO, "login password=hunter2&x");
  EXPECT_NE(out_.str().find("password=XXXXXXX&x"), std::string::npos);
  EXPECT_EQ(out_.str().find("hunter2"), std::string::npos);
}

// Names ignore case, and "debug" equals "debug1" (4); digits are read as a number up to the first
// non-digit, so "12abc" gives 12; a failure sets failbit and leaves level at -1.
TEST_F(TraceTest, ParseLevel) {
  struct Case {
    const char* text;
    bool ok;
    int level;
  } cases[] = {{"none", true, 0},   {"ERROR", true, 1},   {"warning", true, 2}, {"info", true, 3},
               {"debug", true, 4},  {"debug1", true, 4},  {"Debug2", true, 5},  {"debug3", true, 6},
               {"7", true, 7},      {"12abc", true, 12},  {"debug4", false, -1}, {"loud", false, -1},
               {"", false, -1}};
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    int level = -1;
    TraceParseLevel(in, level);
    EXPECT_EQ(!in.fail(), c.ok) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
  std::ostringstream name;
  TraceLevelName(name, 5);
  EXPECT_EQ(name.str(), "Debug 2");
}

// Only NQVERBOSE varies and the other variables are unset; "loud" is rejected with a message on
// stderr and yields 0. TraceInitialize("") is expected true only when the level is at least 1, and
// "stderr" false in every case.
TEST_F(TraceTest, EnvironmentTable) {
  struct Case {
    const char* verbose;
    int returned;
    bool invalidMessage;
  } cases[] = {{nullptr, 0, false}, {"0", 0, false}, {"debug2", 5, false}, {"loud", 0, true}, {"3", 3, false}};
  for (const Case& c : cases) {
    // TraceReadEnvironment changes the global state, so each case starts from a reset.
    TraceResetForTesting();
    ScopedEnv env;
    env.Set("NQVERBOSE", c.verbose);
    env.Set("NQSYSLOG", nullptr);
    env.Set("NQHISTLOG", nullptr);
    env.Set("NQHISTSIZE", nullptr);
    env.Set("NQSUPPRESS", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceReadEnvironment(), c.returned) << (c.verbose ? c.verbose : "(unset)");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Invalid argument: \"loud\"") != std::string::npos, c.invalidMessage) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceInitialize(""), c.returned >= 1);
    EXPECT_FALSE(TraceInitialize("stderr"));
    testing::internal::GetCapturedStderr();
  }
}

// debug3 gives 6; the bad NQSYSLOG is reported and the syslog level stays 1; suppressed names are
// split at ';', lose their directory and ignore case, so "src/quiet.cpp" and "OTHER.cpp" are both
// off.
TEST_F(TraceTest, EnvironmentHistoryAndSuppression) {
  ScopedEnv env;
  env.Set("NQVERBOSE", "debug3");
  env.Set("NQHISTSIZE", "2000");
  env.Set("NQHISTLOG", "7");
  env.Set("NQSYSLOG", "bogus");
  env.Set("NQSUPPRESS", "Quiet.CPP;dir\\other.cpp");
  testing::internal::CaptureStderr();
  EXPECT_EQ(TraceReadEnvironment(), 6);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid argument: \"bogus\""), std::string::npos);
  EXPECT_EQ(TraceGetSyslogLevel(), 1);
  EXPECT_EQ(TraceGetHistoryLevel(), 7);
  EXPECT_EQ(TraceGetHistoryMaximum(), 2000u);
  EXPECT_FALSE(TraceIsFileEnabled("src/quiet.cpp"));
  EXPECT_FALSE(TraceIsFileEnabled("OTHER.cpp"));
  EXPECT_TRUE(TraceIsFileEnabled("loud.cpp"));
  // The maximum set through NQHISTSIZE survives a change of history level, unlike the default
  // maximum in HistoryLevelAdjustsMaximum.
  TraceSetHistoryLevel(6);
  EXPECT_EQ(TraceGetHistoryMaximum(), 2000u);
}

// "*" switches every file off; a named file is then enabled again, matched by base name without
// case, and "*" with true enables all.
TEST_F(TraceTest, FileFilterOnlyOne) {
  TraceSetFileEnabled("*", false);
  TraceSetFileEnabled("x/Wanted.cpp", true);
  EXPECT_TRUE(TraceIsFileEnabled("wanted.cpp"));
  EXPECT_FALSE(TraceIsFileEnabled("other.cpp"));
  TraceSetFileEnabled("*", true);
  EXPECT_TRUE(TraceIsFileEnabled("other.cpp"));
}

// With no explicit maximum, level 7 gives 100000, repeating it changes nothing, and level 6 gives
// 50000.
TEST_F(TraceTest, HistoryLevelAdjustsMaximum) {
  TraceSetHistoryLevel(7);
  EXPECT_EQ(TraceGetHistoryMaximum(), 100000u);
  TraceSetHistoryLevel(7);
  EXPECT_EQ(TraceGetHistoryMaximum(), 100000u);
  TraceSetHistoryLevel(6);
  EXPECT_EQ(TraceGetHistoryMaximum(), 50000u);
}

// A maximum of 3 keeps 3 of the 5 lines; a maximum of 0 keeps none.
TEST_F(TraceTest, HistoryBoundedByMaximum) {
  TraceSetHistoryMaximum(3);
  for (int i = 0; i < 5; ++i) TRACE_LOG(TRACE_INFO, "n" << i);
  EXPECT_EQ(TraceHistorySize(), 3u);
  TraceSetHistoryMaximum(0);
  TRACE_LOG(TRACE_INFO, "gone");
  EXPECT_EQ(TraceHistorySize(), 0u);
}

// 14 lines: the masked first, one "again", 10 folded, and the last 2 flushed at the end of the
// history (1 + 10 + 2 = 13 repeats).
TEST_F(TraceTest, OutputHistoryWritesMaskedFoldedLinesAndEmpties) {
  const std::string path = testing::TempDir() + "history_" + std::to_string(getpid()) + ".txt";
  TRACE_LOG(TRACE_INFO, "first password=abc");
  for (int i = 0; i < 13; ++i) TRACE_LOG(TRACE_INFO, "again");
  TraceOutputHistory(path.c_str());
  EXPECT_EQ(TraceHistorySize(), 0u);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
  EXPECT_TRUE(lines[0].ends_with("first password=XXX"));
  EXPECT_TRUE(lines[1].ends_with(" again"));
  EXPECT_TRUE(lines[2].ends_with(" again <x10>"));
  EXPECT_TRUE(lines[3].ends_with(" again <x2>"));  // flushed when the history ends inside the run
  std::filesystem::remove(path);
}

// A file that cannot be created still empties the history, and no folders are made for it.
TEST_F(TraceTest, OutputHistoryIntoMissingFolder) {
  TRACE_LOG(TRACE_INFO, "something");
  const std::string path = testing::TempDir() + "no/such/folder/history.txt";
  TraceOutputHistory(path.c_str());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(TraceHistorySize(), 0u);
}

// The name is base, optional tag, process id and ".log"; the folder is XDG_DATA_HOME followed by
// "/dravo/".
TEST_F(TraceTest, LogFileNameAndOwnerOnlyFile) {
  EXPECT_EQ(MakeLogFileName("NQAudDll", ""), "NQAudDll." + std::to_string(getpid()) + ".log");
  EXPECT_EQ(MakeLogFileName("App", "x"), "App.x." + std::to_string(getpid()) + ".log");

  const std::string folder = testing::TempDir() + "nqlog_" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  ScopedEnv env;
  env.Set("XDG_DATA_HOME", folder.c_str());
  EXPECT_EQ(GetLogFolder(), folder + "/dravo/");

  // Verbose level 0: nothing is opened.
  EXPECT_FALSE(TraceOpenLogFile(MakeLogFilePath("NQAudDll", "")));
  // Level 5 writes DEBUG2 (5) to the file but not DEBUG3 (6).
  TraceSetVerboseLevel(5);
  const std::string path = MakeLogFilePath("NQAudDll", "");
  ASSERT_TRUE(TraceOpenLogFile(path));
  TRACE_LOG(TRACE_DEBUG2, "to the file");
  TRACE_LOG(TRACE_DEBUG3, "not to the file");
  struct stat st {};
  ASSERT_EQ(stat((folder + "/dravo").c_str(), &st), 0);
  // The folder is owner-only (0700) and the file owner-read-write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TraceResetForTesting();  // closes the log
  const std::string content = ReadFile(path);
  EXPECT_NE(content.find("to the file"), std::string::npos);
  EXPECT_EQ(content.find("not to the file"), std::string::npos);
  std::filesystem::remove_all(folder);
}

// The link's target does not exist; opening through the link fails with a message naming it, and
// no target file is created.
TEST_F(TraceTest, LogFileRefusesPlantedSymlink) {
  const std::string folder = testing::TempDir() + "nqlink_" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string target = folder + "/target";
  const std::string link = folder + "/log.log";
  std::filesystem::create_symlink(target, link);
  TraceSetVerboseLevel(3);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(TraceOpenLogFile(link));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to open log file \"" + link + "\""),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove_all(folder);
}

// The inner statement runs while the outer message is being built, so its line is written first.
TEST_F(TraceTest, NestedStatementCompletesFirst) {
  Capture(6);
  auto inner = [] {
    TRACE_LOG(TRACE_INFO, "inner");
    return "outer";
  };
  TRACE_LOG(TRACE_INFO, inner());
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" inner"));
  EXPECT_TRUE(lines[1].ends_with(" outer"));
}

}  // namespace
