#include "instruments/gpib/gpib.h"

#include <dlfcn.h>

#include "core/interpreterlog.h"

namespace interpreter_X5 {
namespace gpib {

library::library(const std::vector<std::string>& names) {
  std::string tried;
  for (const std::string& name : names) {
    m_handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle != nullptr) break;
    tried += (tried.empty() ? "" : ", ") + name;
  }
  if (m_handle != nullptr) {
    m_sendIFC = reinterpret_cast<boardcall>(dlsym(m_handle, "SendIFC"));
    m_sendLLO = reinterpret_cast<boardcall>(dlsym(m_handle, "SendLLO"));
    m_send = reinterpret_cast<sendcall>(dlsym(m_handle, "Send"));
    m_threadIbsta = reinterpret_cast<statuscall>(dlsym(m_handle, "ThreadIbsta"));
    if (m_sendIFC && m_sendLLO && m_send && m_threadIbsta) return;
    logMessage("[gpib] ERROR: the GPIB library lacks SendIFC, SendLLO, Send or ThreadIbsta");
    dlclose(m_handle);
    m_handle = nullptr;
    return;
  }
  logMessage("[gpib] ERROR: GPIB library not found (" + tried + "): every GPIB call fails");
}

library::~library() {
  if (m_handle != nullptr) dlclose(m_handle);
}

void library::SendIFC(int board) {
  if (m_handle) m_sendIFC(board);
}

void library::SendLLO(int board) {
  if (m_handle) m_sendLLO(board);
}

void library::Send(int board, Addr4882_t address, const void* data, long count, int eotmode) {
  if (m_handle) m_send(board, address, data, count, eotmode);
}

int library::ThreadIbsta() { return m_handle ? m_threadIbsta() : ERR; }

library& system() {
  static library s_library({"libgpib.so.0", "libgpib.so"});
  return s_library;
}

}  // namespace gpib
}  // namespace interpreter_X5
