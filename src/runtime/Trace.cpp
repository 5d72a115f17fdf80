// The trace facility: statements into the history and the verbose log, repeat folding, masking, filters.
#include "runtime/Trace.h"

#include <atomic>
#include <ctime>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/Files.h"
#include "platform/Process.h"
#include "runtime/Mutex.h"
#include "runtime/Text.h"
#include "runtime/Timer.h"

namespace {

// History size limits; TraceSetHistoryLevel switches between the two only while the maximum still
// holds one of them.
constexpr uint32_t kDefaultHistoryMaximum = 50000;
constexpr uint32_t kDoubledHistoryMaximum = 100000;
// Prefix template read by TraceFormatPrefix: %{...}t hands its braces to strftime, %z adds
// milliseconds, %T the thread in hex, %f the file name, %l the line and %L the level name.
const char kLineFormat[] = "%{%H:%M:%S}t.%z Th: %T %f:%l %L ";

// One kept statement; file points into TraceState::fileNames, which only grows, so the pointer
// stays valid for as long as the record lives.
struct TraceRecord {
  int level;
  const std::string* file;  // kept once in TraceState::fileNames
  int line;
  std::string text;
  int64_t time;        // [ms] since 1970
  std::string thread;  // decimal thread id
};

// The last line written to the verbose stream, kept by value so that repeats can be compared with
// it and later written with their count; line starts at -1 so that no real statement matches it at
// first.
struct LastLine {
  int level = 0;
  std::string file;
  int line = -1;
  std::string text;
  int64_t time = 0;
  std::string thread;
};

// All state lives in one object made on first use, so statements made by other files' static
// initialisers find it constructed. It is never destroyed: statements may run until unload.
struct TraceState {
  Mutex traceMutex;
  std::atomic<int> historyLevel{TRACE_DEBUG3};
  std::atomic<uint32_t> historyMaximum{kDefaultHistoryMaximum};
  std::atomic<int> verboseLevel{0};
  std::atomic<int> syslogLevel{1};
  std::atomic<bool> fileFilterMode{true};
  std::atomic<std::ostream*> verboseStream{nullptr};
  // Guarded by traceMutex:
  std::set<std::string> fileFilterSet;
  std::deque<TraceRecord> history;
  // The file names of the statements, each kept once for every record that names it, and the name kept
  // for each statement's file text (a literal of the statement's source file).
  std::set<std::string> fileNames;
  std::map<const char*, const std::string*> statementFiles;
  LastLine lastLine;
  // pendingRepeats counts repeats not yet written; totalRepeats counts every repeat of the current
  // line and decides when the pending ones are written.
  uint32_t pendingRepeats = 0;
  uint32_t totalRepeats = 0;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> logBuffer;
  std::unique_ptr<std::ostream> logFile;

  TraceState() { lastLine.time = GetTimeMs(); }
};

TraceState& State() {
  static TraceState* state = new TraceState();
  return *state;
}

std::string CurrentThreadText() { return std::to_string(nq::platform::GetCurrentThreadId()); }

// Stops at 0xFFFFFFFF instead of wrapping to 0, which would make pending repeats look like none.
void SaturatingIncrement(uint32_t& value) {
  if (value != 0xFFFFFFFFu) ++value;
}

// Pads the name to width; debug levels print their number after the padding, so level 5 at width 8
// gives "Debug   2". Negative levels print as plain numbers.
void WriteLevelName(std::ostream& out, int level, int width) {
  static const char* const kNames[] = {"None", "Error", "Warning", "Info"};
  if (level >= 0 && level <= 3) {
    out << std::left << std::setw(width) << kNames[level] << std::right;
  } else if (level >= 4) {
    out << std::left << std::setw(width) << "Debug " << std::right << (level - 3);
  } else {
    out << std::left << std::setw(width) << level << std::right;
  }
}

// Overwrites from start up to, not including, the first stop character or the end; the length of
// text never changes.
void MaskFrom(std::string& text, size_t start, const char* stops) {
  for (size_t i = start; i < text.size() && std::string(stops).find(text[i]) == std::string::npos; ++i) text[i] = 'X';
}

}  // namespace

void TraceLock() { State().traceMutex.Lock(); }
void TraceUnlock() { State().traceMutex.Unlock(); }

void SplitPath(const std::string& path, std::string& directory, std::string& name) {
  // Either separator counts, so "a/b\c.cpp" gives directory "a/b\" and name "c.cpp"; a path
  // without a separator is all name.
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) {
    directory.clear();
    name = path;
  } else {
    directory = path.substr(0, cut + 1);
    name = path.substr(cut + 1);
  }
}

namespace {

// The kept copy of a file name; the trace lock is held.
const std::string* KeptFileName(const std::string& file) { return &*State().fileNames.insert(file).first; }

// Looks the statement's literal up by pointer first, so a statement that runs again skips building
// a string; two pointers with the same text still share one set entry. The trace lock is held.
const std::string* KeptFileName(const char* file) {
  TraceState& s = State();
  const std::string*& kept = s.statementFiles[file];
  if (kept == nullptr) kept = KeptFileName(std::string(file));
  return kept;
}

// The trace lock is held.
void AppendHistory(TraceRecord&& record) {
  TraceState& s = State();
  s.history.push_back(std::move(record));
  // A maximum of 0 keeps the history empty; a lowered maximum drops the oldest records here, at
  // the next append.
  const uint32_t maximum = s.historyMaximum.load();
  while (s.history.size() > maximum) s.history.pop_front();
}

}  // namespace

// Records whatever level it is given: unlike TraceStatement it checks neither the history level
// nor the file filter.
void TraceAddHistory(const int& level, const std::string& file, const int& line, const std::string& text) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  AppendHistory(TraceRecord{level, KeptFileName(file), line, text, GetTimeMs(), CurrentThreadText()});
}

// Writes nothing without a verbose stream. Its callers hold the trace lock, and each field sets
// the stream's alignment and fill back afterwards.
static void TraceFormatPrefix(int level, const std::string& file, int line, int64_t timeMs, const std::string& thread) {
  std::ostream* out = State().verboseStream.load();
  if (out == nullptr) return;
  std::string directory, name;
  SplitPath(file, directory, name);
  const std::string format = kLineFormat;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      *out << format[i];
      continue;
    }
    // A lone '%' at the end ends the prefix.
    if (++i >= format.size()) break;
    std::string argument;
    // A braced argument belongs to the letter after it: in "%{%H:%M:%S}t" the argument is
    // "%H:%M:%S" and i moves on to the 't'.
    if (format[i] == '{') {
      const size_t close = format.find('}', i);
      if (close == std::string::npos) break;
      argument = format.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i >= format.size()) break;
    }
    switch (format[i]) {
      case '%':
        *out << '%';
        break;
      case 't': {
        const time_t seconds = static_cast<time_t>(timeMs / 1000);
        tm local{};
        localtime_r(&seconds, &local);
        char text[1024];
        // Without an argument the time is written as day/month name/year:hh:mm:ss; strftime
        // returns 0 when the text does not fit, which is shown as '-'.
        const size_t n = strftime(text, sizeof text, argument.empty() ? "%d/%b/%Y:%T" : argument.c_str(), &local);
        if (n == 0)
          *out << '-';
        else
          out->write(text, static_cast<std::streamsize>(n));
        break;
      }
      case 'z': {
        // Kept within 0..999 for times before 1970 too: -1 ms gives 999.
        const int64_t ms = ((timeMs % 1000) + 1000) % 1000;
        *out << std::setw(3) << std::setfill('0') << ms << std::setfill(' ');
        break;
      }
      case 'T': {
        // The thread arrives as decimal text and is written in hex; text that does not parse shows
        // as 0x0.
        unsigned long long id = 0;
        try {
          id = std::stoull(thread);
        } catch (...) {
        }
        *out << "0x" << std::hex << std::nouppercase << id << std::dec;
        break;
      }
      case 'd':
        *out << directory;
        break;
      case 'f':
        *out << std::right << std::setw(24) << name;
        break;
      case 'l':
        *out << std::left << std::setw(5) << line << std::right;
        break;
      case 'L':
        WriteLevelName(*out, level, 8);
        break;
      default:
        *out << '-';
        break;
    }
  }
}

// Writes the remembered line once more with its count, as in "text <x10>", then clears the pending
// count; totalRepeats is left to TraceWriteVerbose.
void TraceFlushRepeats() {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  std::ostream* out = s.verboseStream.load();
  if (out == nullptr || s.pendingRepeats == 0) return;
  const LastLine& last = s.lastLine;
  TraceFormatPrefix(last.level, last.file, last.line, last.time, last.thread);
  *out << last.text << " <x" << s.pendingRepeats << ">" << std::endl;
  s.pendingRepeats = 0;
}

void TraceWriteVerbose(const int& level, const std::string& file, const int& line, std::string& text,
                       const int64_t& timeMs, const std::string& thread) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  std::ostream* out = s.verboseStream.load();
  if (out == nullptr) return;
  // Records from the history carry their own thread; live statements pass an empty one.
  const std::string threadText = thread.empty() ? CurrentThreadText() : thread;
  // Compare against the masked text that was remembered, so a masked line never counts as a repeat.
  std::string masked = text;
  TraceMaskPasswords(masked, true);
  LastLine& last = s.lastLine;
  if (line == last.line && file == last.file && masked == last.text && masked == text && threadText == last.thread) {
    // Only the time is updated, so a flushed line carries the time of its latest repeat.
    last.time = timeMs;
    SaturatingIncrement(s.totalRepeats);
    SaturatingIncrement(s.pendingRepeats);
    const uint32_t total = s.totalRepeats;
    // Counts are written at growing steps: after a line come <x10>, <x100>, <x1000> and <x10000>,
    // then <x100000> for each further 100000, and the remainder when a different line arrives.
    if (total == 10 || total == 110 || total == 1110 || total == 11110 ||
        (total >= 100000 && s.pendingRepeats == 100000))
      TraceFlushRepeats();
    return;
  }
  // Pending repeats of the previous line go out before the new line, keeping the output in order;
  // the new line's repeat count starts at 0.
  TraceFlushRepeats();
  s.totalRepeats = 0;
  // The caller's text is replaced by the masked one.
  text = masked;
  TraceFormatPrefix(level, file, line, timeMs, threadText);
  *out << text << std::endl;
  last.level = level;
  last.line = line;
  last.file = file;
  last.text = text;
  last.time = timeMs;
  last.thread = threadText;
}

void TraceMaskPasswords(std::string& text, bool /*force*/) {
  // Secrets never reach a file in the clear: every occurrence is masked, at every level.
  for (size_t at = text.find("password="); at != std::string::npos; at = text.find("password=", at + 1))
    MaskFrom(text, at + 9, "&\n");
  for (size_t at = text.find("-w "); at != std::string::npos; at = text.find("-w ", at + 1))
    MaskFrom(text, at + 4, "'\n");
}

// In the default mode the set holds suppressed names and an empty set lets all files through; in
// the other mode it holds the only enabled names. Names are compared upper-cased and without their
// directory.
bool TraceIsFileEnabled(const std::string& file) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  const bool mode = s.fileFilterMode.load();
  if (mode && s.fileFilterSet.empty()) return true;
  std::string directory, name;
  SplitPath(file, directory, name);
  const bool found = s.fileFilterSet.count(ToUpper(name)) != 0;
  return mode ? !found : found;
}

// "*" picks the mode and empties the set: enabled lets every file through, disabled none. A single
// name is listed when its wish differs from the mode and unlisted when it agrees, so disabling and
// then enabling "foo.cpp" leaves the set as it was.
void TraceSetFileEnabled(const std::string& file, bool enabled) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  if (file == "*") {
    s.fileFilterMode = enabled;
    s.fileFilterSet.clear();
    return;
  }
  std::string directory, name;
  SplitPath(file, directory, name);
  name = ToUpper(name);
  if (enabled != s.fileFilterMode.load())
    s.fileFilterSet.insert(name);
  else
    s.fileFilterSet.erase(name);
}

void TraceLevelName(std::ostream& out, int level) { WriteLevelName(out, level, 0); }

void TraceParseLevel(std::istream& in, int& level) {
  std::string word;
  if (!(in >> word)) {
    in.setstate(std::ios::failbit);
    return;
  }
  // A word that starts with a digit is read as a number up to its first non-digit, so "5x" gives
  // 5; reading stops once the value reaches 1000000000.
  if (word[0] >= '0' && word[0] <= '9') {
    long value = 0;
    for (size_t i = 0; i < word.size() && word[i] >= '0' && word[i] <= '9' && value < 1000000000L; ++i)
      value = value * 10 + (word[i] - '0');
    level = static_cast<int>(value);
    return;
  }
  static const struct {
    const char* word;
    int level;
  } kWords[] = {{"none", 0},   {"error", 1},  {"warning", 2}, {"info", 3},
                {"debug", 4},  {"debug1", 4}, {"debug2", 5},  {"debug3", 6}};
  // Level words match in any case; "debug" and "debug1" both mean 4. Any other word sets failbit
  // and leaves level unchanged.
  const std::string lower = ToLower(word);
  for (const auto& w : kWords) {
    if (lower == w.word) {
      level = w.level;
      return;
    }
  }
  in.setstate(std::ios::failbit);
}

void TraceSetHistoryLevel(int level) {
  TraceState& s = State();
  s.historyLevel = level;
  // Levels above 6 double the default size; a maximum set to any other value is left alone, and
  // going back to level 6 or below restores the default.
  if (level > 6 && s.historyMaximum == kDefaultHistoryMaximum)
    s.historyMaximum = kDoubledHistoryMaximum;
  else if (level <= 6 && s.historyMaximum == kDoubledHistoryMaximum)
    s.historyMaximum = kDefaultHistoryMaximum;
  TRACE_LOG(TRACE_DEBUG3, "Current max history= " << s.historyMaximum.load());
}

namespace {
void ReportInvalid(const std::string& value) {
  std::cerr << std::endl << "Invalid argument: \"" << value << "\"" << std::endl << std::endl;
}

// Parses into a copy, so level changes only when the text is valid.
bool ParseLevelText(const std::string& text, int& level) {
  std::istringstream in(text);
  int parsed = level;
  TraceParseLevel(in, parsed);
  if (in.fail()) return false;
  level = parsed;
  return true;
}
}  // namespace

int TraceReadEnvironment() {
  TraceState& s = State();
  using nq::platform::GetEnvironmentVariable;
  if (auto v = GetEnvironmentVariable("NQSYSLOG")) {
    int level = 0;
    if (ParseLevelText(*v, level))
      s.syslogLevel = level;
    else
      ReportInvalid(*v);
  }
  if (auto v = GetEnvironmentVariable("NQHISTLOG")) {
    int level = 0;
    if (ParseLevelText(*v, level))
      TraceSetHistoryLevel(level);
    else
      ReportInvalid(*v);
  }
  // Read after NQHISTLOG, so a size given here wins over the one NQHISTLOG may switch to.
  if (auto v = GetEnvironmentVariable("NQHISTSIZE")) {
    size_t i = 0;
    while (i < v->size() && ((*v)[i] == ' ' || (*v)[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    // Leading blanks are skipped and digits are read up to the first other character, clamped at
    // 0xFFFFFFFF: "  300abc" gives 300, and text without digits is reported as invalid.
    for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9'; ++i, ++digits)
      value = std::min<uint64_t>(value * 10 + uint64_t((*v)[i] - '0'), 0xFFFFFFFFull);
    if (digits > 0)
      s.historyMaximum = static_cast<uint32_t>(value);
    else
      ReportInvalid(*v);
  }
  if (auto v = GetEnvironmentVariable("NQSUPPRESS")) {
    // Each ';'-separated name is suppressed: "a.cpp;b.cpp" disables both files.
    size_t start = 0;
    for (;;) {
      const size_t semi = v->find(';', start);
      TraceSetFileEnabled(v->substr(start, semi == std::string::npos ? std::string::npos : semi - start), false);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  // Read last; the function returns 0 when it is unset or invalid, leaving verboseLevel as it was.
  auto v = GetEnvironmentVariable("NQVERBOSE");
  if (!v) return 0;
  int level = 0;
  if (!ParseLevelText(*v, level)) {
    ReportInvalid(*v);
    return 0;
  }
  s.verboseLevel = level;
  return level;
}

bool TraceInitialize(const std::string& sink) {
  // The environment is read even when the result is false, so history, syslog and filter settings
  // apply in any case.
  const int level = TraceReadEnvironment();
  return level >= 1 && sink != "stdout" && sink != "stderr";
}

std::string MakeLogFileName(const std::string& name, const std::string& suffix) {
  std::string r = name;
  if (!suffix.empty()) r += "." + suffix;
  // With process id 1234, ("app", "net") gives "app.net.1234.log" and ("app", "") gives
  // "app.1234.log".
  return r + "." + std::to_string(nq::platform::GetCurrentProcessId()) + ".log";
}

std::string GetLogFolder() { return GetCommonDataFolder() + "/"; }

std::string MakeLogFilePath(const std::string& name, const std::string& suffix) {
  return GetLogFolder() + MakeLogFileName(name, suffix);
}

namespace {
// Creates every missing folder of the path's directory; the last one owner-only, since it holds logs.
void MakeParentFolders(const std::string& path) {
  // For "/a/b/c/x.log" this makes "/a" and "/a/b" with mode 0755 and "/a/b/c" with 0700; the
  // search starts at 1 to skip the root, and a name without '/' or directly under the root needs
  // no folder.
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos || cut == 0) return;
  const std::string folder = path.substr(0, cut);
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    nq::platform::MakeFolder(folder.substr(0, at), 0755);
  nq::platform::MakeFolder(folder, 0700);
}
}  // namespace

bool TraceOpenLogFile(const std::string& path) {
  TraceState& s = State();
  // Refuses before any folder or file is touched; once a log is open, later calls return true and
  // ignore path.
  if (s.verboseLevel == 0) return false;
  SingleLock lock(&s.traceMutex);
  if (s.logFile) return true;
  MakeParentFolders(path);
  const int fd = nq::platform::OpenOwnerOnlyForAppend(path);
  if (fd < 0) {
    std::cerr << "Unable to open log file \"" << path << "\"" << std::endl;
    return false;
  }
  s.logBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
  s.logFile = std::make_unique<std::ostream>(s.logBuffer.get());
  // Set last, so statements reach the file only once both the buffer and the stream exist.
  s.verboseStream = s.logFile.get();
  return true;
}

void TraceWriteHistory(const std::string& fileName) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  // The trace lock is held throughout, so no statement from another thread lands in this file
  // while the stream is swapped.
  std::ofstream file(fileName, std::ios::out | std::ios::trunc);
  std::ostream* kept = s.verboseStream.load();
  // Also when the file could not be opened: nothing then reaches the disk, and the history is emptied.
  s.verboseStream = &file;
  // Each record goes through TraceWriteVerbose, so it gets the log's prefix and repeat folding;
  // the file filter does not apply here.
  while (!s.history.empty()) {
    TraceRecord record = std::move(s.history.front());
    s.history.pop_front();
    TraceMaskPasswords(record.text, true);
    TraceWriteVerbose(record.level, *record.file, record.line, record.text, record.time, record.thread);
  }
  // Pending repeats are written before the old stream is put back, so they land in this file.
  TraceFlushRepeats();
  s.verboseStream = kept;
}

bool TraceLevelWanted(int level) {
  const TraceState& s = State();
  // The verbose level counts only while a verbose stream exists.
  return s.historyLevel.load() >= level || (s.verboseStream.load() != nullptr && s.verboseLevel.load() >= level);
}

void TraceStatement(int level, const char* file, int line, const std::string& text) {
  TraceStatement(level, file, line, std::string(text));
}

void TraceStatement(int level, const char* file, int line, std::string&& text) {
  TraceState& s = State();
  std::ostream* out = s.verboseStream.load();
  // The stream and the levels are read without the lock; the history and the verbose output are
  // decided independently, and only the verbose output passes the file filter.
  const bool verbose = out != nullptr && s.verboseLevel.load() >= level;
  if (s.historyLevel.load() >= level) {
    // The text moves into the history unless the verbose stream still needs it.
    SingleLock lock(&s.traceMutex);
    TraceRecord record{level, KeptFileName(file), line, verbose ? std::string(text) : std::move(text), GetTimeMs(),
                       CurrentThreadText()};
    AppendHistory(std::move(record));
  }
  if (verbose) {
    const std::string fileName = file;
    // An empty thread makes TraceWriteVerbose use the calling thread's id.
    if (TraceIsFileEnabled(fileName)) TraceWriteVerbose(level, fileName, line, text, GetTimeMs(), std::string());
  }
}

int TraceGetHistoryLevel() { return State().historyLevel; }
int TraceGetVerboseLevel() { return State().verboseLevel; }
void TraceSetVerboseLevel(int level) { State().verboseLevel = level; }
int TraceGetSyslogLevel() { return State().syslogLevel; }
void TraceSetSyslogLevel(int level) { State().syslogLevel = level; }
uint32_t TraceGetHistoryMaximum() { return State().historyMaximum; }
// A lower maximum trims the history only at the next append.
void TraceSetHistoryMaximum(uint32_t maximum) { State().historyMaximum = maximum; }

size_t TraceHistorySize() {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  return s.history.size();
}

void TraceSetVerboseStream(std::ostream* stream) {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  s.verboseStream = stream;
}

void TraceResetForTesting() {
  TraceState& s = State();
  SingleLock lock(&s.traceMutex);
  s.verboseStream = nullptr;
  // The stream is dropped before the buffer it writes through.
  s.logFile.reset();
  s.logBuffer.reset();
  s.history.clear();
  s.fileFilterSet.clear();
  s.fileFilterMode = true;
  s.historyLevel = TRACE_DEBUG3;
  s.historyMaximum = kDefaultHistoryMaximum;
  s.verboseLevel = 0;
  s.syslogLevel = 1;
  s.lastLine = LastLine();
  s.lastLine.time = GetTimeMs();
  s.pendingRepeats = 0;
  s.totalRepeats = 0;
}

extern "C" void TraceOutputHistory(const char* fileName) {
  // A null name becomes an empty one, which fails to open like any other bad path.
  TraceWriteHistory(fileName == nullptr ? std::string() : std::string(fileName));
}
