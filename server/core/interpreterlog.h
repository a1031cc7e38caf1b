#ifndef OSTRO_CORE_INTERPRETERLOG_H
#define OSTRO_CORE_INTERPRETERLOG_H

// The server's one log. Every line is stamped with the local date and time and
// goes to the console, to the daily file "logs/<name>.DD.MM.YYYY", or both, and
// to the engine log channel through the engine's hook. Errors are reported by
// logging and then throwing the text as a std::string.

#include <string>

namespace interpreter_X5 {

// 0 nothing at all; 1 file; 2 console; 3 console and file; 4 (and any other
// value) engine log channel only. Every value but 0 also feeds the engine hook.
typedef int INTERPRETER_LOG_OPTIONS;

void INTERPRETER_LOG_CONFIG(INTERPRETER_LOG_OPTIONS options, const std::string& name);
void INTERPRETER_LOG(const std::string& text);
// Logs text, then throws a copy of it.
[[noreturn]] void INTERPRETER_LOG_EXCEPTION(const std::string& text);

void logMessage(const std::string& text);
// Logs a line that tells of what a client is answered (a refused write): on
// a thread that answers it (a KELToldAfter open), once the answer is posted;
// now elsewhere.
void logAfterAnswer(const std::string& text);
// Logs and throws "[EXCEPTION] " + text.
[[noreturn]] void logException(const std::string& text);
// Logs and throws "[EXCEPTION] [ERROR] " + text.
[[noreturn]] void logError(const std::string& text);

// Called with every configured line (without newline) while the log lock is
// held; the engine installs it and decides whether its log channel takes the
// line. It must not log. Null removes it.
typedef void (*EngineLogHook)(const std::string& line);
void setEngineLogHook(EngineLogHook hook);

}  // namespace interpreter_X5

#endif
