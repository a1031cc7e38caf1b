#ifndef INTERPRETER_X5_KOLLMORGENERRORS_H
#define INTERPRETER_X5_KOLLMORGENERRORS_H

// The servo drive's command error codes and their texts, as the drive
// reports them after a write (codes 1 to 114).

#include <string>

namespace interpreter_X5 {
namespace kollmorgenerrors {

struct entry {
  int code;
  const char* text;
};

extern const entry kTable[];
extern const unsigned int kCount;  // 114

// The text of code; false (and text untouched) when the code is unknown.
bool lookup(int code, std::string& text);

}  // namespace kollmorgenerrors
}  // namespace interpreter_X5

#endif
