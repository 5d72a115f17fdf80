// The trace statement TRACE_LOG and the trace facility: in-memory history, verbose log file, levels and filters.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

// Levels of a statement: 0 none, 1 error, 2 warning, 3 info, 4..6 debug 1..3.
enum TraceLevel : int {
  TRACE_NONE = 0,
  TRACE_ERROR = 1,
  TRACE_WARNING = 2,
  TRACE_INFO = 3,
  TRACE_DEBUG1 = 4,
  TRACE_DEBUG2 = 5,
  TRACE_DEBUG3 = 6,
};

// The trace lock: process-wide, recursive, innermost of all locks. No code waits for another lock
// while it holds this one.
void TraceLock();
void TraceUnlock();

void TraceAddHistory(const int& level, const std::string& file, const int& line, const std::string& text);
// Writes one line to the verbose stream, or folds it into the repeat count. An empty thread means the
// calling thread. The text is masked in place.
void TraceWriteVerbose(const int& level, const std::string& file, const int& line, std::string& text,
                       const int64_t& timeMs, const std::string& thread);
void TraceFlushRepeats();
// Replaces the characters of every "password=" value and every "-w '...'" argument by 'X'.
// Lines that reach a file are always masked, whatever the level; force is kept for callers that ask explicitly.
void TraceMaskPasswords(std::string& text, bool force);
bool TraceIsFileEnabled(const std::string& file);
void TraceSetFileEnabled(const std::string& file, bool enabled);
void TraceLevelName(std::ostream& out, int level);
// Reads one blank-delimited word: a leading decimal number, or a level word; otherwise sets failbit.
void TraceParseLevel(std::istream& in, int& level);
void TraceSetHistoryLevel(int level);
int TraceReadEnvironment();
bool TraceInitialize(const std::string& sink);
std::string MakeLogFileName(const std::string& name, const std::string& suffix);
std::string GetLogFolder();
std::string MakeLogFilePath(const std::string& name, const std::string& suffix);
// Opens (appending) the verbose log when the verbose level is not 0. The folder is created owner-only
// and the file is opened owner read/write without following a symbolic link.
bool TraceOpenLogFile(const std::string& path);
// Writes the history to fileName (replacing it) in the log's line format and empties the history.
void TraceWriteHistory(const std::string& fileName);
// Splits a path at its last '/' or '\': the directory keeps the separator.
void SplitPath(const std::string& path, std::string& directory, std::string& name);

// Levels and sizes; atomics, read by every statement without the lock.
int TraceGetHistoryLevel();
int TraceGetVerboseLevel();
void TraceSetVerboseLevel(int level);
int TraceGetSyslogLevel();
void TraceSetSyslogLevel(int level);
uint32_t TraceGetHistoryMaximum();
void TraceSetHistoryMaximum(uint32_t maximum);
size_t TraceHistorySize();
// Sets the verbose stream directly (tests, or a host that logs to a stream of its own). Null turns it off.
void TraceSetVerboseStream(std::ostream* stream);
// Returns the facility to its load-time state: history and repeat state emptied, levels, filter and
// maximum at their defaults, no verbose stream (the log file, if open, is closed). For tests.
void TraceResetForTesting();

// Whether a statement of the level reaches an output (the history or the verbose stream). TRACE_LOG formats
// its text only then: a statement nothing keeps costs two atomic loads.
bool TraceLevelWanted(int level);

// One statement: called by TRACE_LOG with the formatted text (which the history then keeps without a copy).
void TraceStatement(int level, const char* file, int line, const std::string& text);
void TraceStatement(int level, const char* file, int line, std::string&& text);

extern "C" {
// Exported to the host: writes the trace history to the named file and clears the history.
__attribute__((visibility("default"))) void TraceOutputHistory(const char* fileName);
}

// The trace lock is taken before the text is formatted, so that a statement whose streamed
// expression itself traces completes that inner line first.
struct TraceLockGuard {
  TraceLockGuard() { TraceLock(); }
  ~TraceLockGuard() { TraceUnlock(); }
  TraceLockGuard(const TraceLockGuard&) = delete;
  TraceLockGuard& operator=(const TraceLockGuard&) = delete;
};

#define TRACE_LOG(level, stream_expr)                                           \
  do {                                                                          \
    const int trace_log_level_ = (level);                                       \
    if (!TraceLevelWanted(trace_log_level_)) break;                             \
    TraceLockGuard trace_log_guard_;                                            \
    std::ostringstream trace_log_text_;                                         \
    trace_log_text_ << stream_expr;                                             \
    TraceStatement(trace_log_level_, __FILE__, __LINE__, trace_log_text_.str()); \
  } while (0)
