#ifndef INTERPRETER_X5_TEXTFORMAT_H
#define INTERPRETER_X5_TEXTFORMAT_H

// printf- and scanf-style conversions in the C locale, whatever locale the
// process runs in: instruments read and write numbers with a decimal point.

#include <string>

namespace interpreter_X5 {
namespace textformat {

// The printf result of format and its arguments, never truncated.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An instrument's numeric answer: one decimal number (sign, digits, point,
// exponent; no hexadecimal, nan or inf) that a float holds as a finite value,
// then at most a unit separated by blanks, and blanks or a line end. True
// with the value; anything else in the text (a NUL, a second number, junk)
// makes it no number.
bool parseMeasurement(const std::string& text, float& out);

}  // namespace textformat
}  // namespace interpreter_X5

#endif
