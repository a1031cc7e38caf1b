#ifndef INTERPRETER_X5_GPIB_H
#define INTERPRETER_X5_GPIB_H

// The GPIB layer: the Linux GPIB library, loaded at run time, behind the four
// traditional calls the instruments use. Without the library every call
// fails with ERR set in the status, and one log line names what is missing.
// The status is per thread, as the library keeps it: read it on the thread
// that made the call, right after it.

#include <string>
#include <vector>

namespace interpreter_X5 {
namespace gpib {

// The library's 16-bit address form: primary address in the low byte,
// secondary address in the high byte.
typedef unsigned short Addr4882_t;

const int ERR = 0x8000;  // status bit: the last call failed
const int NLend = 1;     // end mode: a new-line with END follows the data

class library {
 public:
  // Tries each name in turn with dlopen.
  explicit library(const std::vector<std::string>& names);
  ~library();
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  bool loaded() const { return m_handle != nullptr; }

  void SendIFC(int board);
  void SendLLO(int board);
  void Send(int board, Addr4882_t address, const void* data, long count, int eotmode);
  int ThreadIbsta();

 private:
  typedef void (*boardcall)(int);
  typedef void (*sendcall)(int, Addr4882_t, const void*, long, int);
  typedef int (*statuscall)();

  void* m_handle = nullptr;
  boardcall m_sendIFC = nullptr;
  boardcall m_sendLLO = nullptr;
  sendcall m_send = nullptr;
  statuscall m_threadIbsta = nullptr;
};

// The process's library: "libgpib.so.0", then "libgpib.so"; loaded on first use.
library& system();

}  // namespace gpib
}  // namespace interpreter_X5

#endif
