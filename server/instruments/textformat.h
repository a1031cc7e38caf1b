#ifndef INTERPRETER_X5_TEXTFORMAT_H
#define INTERPRETER_X5_TEXTFORMAT_H

// printf- and scanf-style conversions in the C locale, whatever locale the
// process runs in: instruments read and write numbers with a decimal point.

#include <string>

namespace interpreter_X5 {
namespace textformat {

// The printf result of format and its arguments, never truncated.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// sscanf of text with format into one float: true when one number converted.
bool scanFloat(const std::string& text, const char* format, float& out);

}  // namespace textformat
}  // namespace interpreter_X5

#endif
