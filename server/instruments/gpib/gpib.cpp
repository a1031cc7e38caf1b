/*
 * Opens the first GPIB library that loads and forwards four calls to it through function pointers
 * looked up by name. The handle decides everything: while it is null the void calls do nothing and
 * the status call reports ERR, so callers need no separate check.
 */
#include "instruments/gpib/gpib.h"

#include "core/interpreterlog.h"
#include "osi/osiLibrary.h"

namespace interpreter_X5 {
namespace gpib {

library::library(const std::vector<std::string>& names) {
  std::string tried;
  for (const std::string& name : names) {
    m_handle = devctl::osi::openLibrary(name.c_str());
    if (m_handle != nullptr) break;
    tried += (tried.empty() ? "" : ", ") + name;
  }
  if (m_handle != nullptr) {
    m_sendIFC = reinterpret_cast<boardcall>(devctl::osi::librarySymbol(m_handle, "SendIFC"));
    m_sendLLO = reinterpret_cast<boardcall>(devctl::osi::librarySymbol(m_handle, "SendLLO"));
    m_send = reinterpret_cast<sendcall>(devctl::osi::librarySymbol(m_handle, "Send"));
    m_threadIbsta = reinterpret_cast<statuscall>(devctl::osi::librarySymbol(m_handle, "ThreadIbsta"));
    // All four or none: a non-null handle means that every pointer can be called.
    if (m_sendIFC && m_sendLLO && m_send && m_threadIbsta) return;
    logMessage("[gpib] ERROR: the GPIB library lacks SendIFC, SendLLO, Send or ThreadIbsta");
    // Pointers already found stay set after the close, so only the null handle keeps them from
    // being called.
    devctl::osi::closeLibrary(m_handle);
    m_handle = nullptr;
    return;
  }
  logMessage("[gpib] ERROR: GPIB library not found (" + tried + "): every GPIB call fails");
}

library::~library() {
  if (m_handle != nullptr) devctl::osi::closeLibrary(m_handle);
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
  // Built on the first call and then shared, so a failed load is logged once and not tried again.
  static library s_library({"libgpib.so.0", "libgpib.so"});
  return s_library;
}

}  // namespace gpib
}  // namespace interpreter_X5
