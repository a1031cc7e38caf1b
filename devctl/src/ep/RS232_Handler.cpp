/*
 * Serves a text command line on a serial port from an ACE reactor. Once Open has registered the
 * handler, the reactor calls handle_input for each arrival; it reads a request, has the device
 * process it, and sends the reply FormatReply has finished. One request and one reply buffer are
 * shared by these steps, so a request is fully answered before the next is read.
 */
#include "RS232_Handler.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include <ace/Flag_Manip.h>
#include <ace/Reactor.h>

#include "KELAsciiDevice.h"
#include "LogStamp.h"

KELAsciiDevice::~KELAsciiDevice() = default;

namespace {
const ACE_Reactor_Mask kInputMasks = ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK;
const char kCarriageReturn = 13;
}  // namespace

RS232_Handler::RS232_Handler(std::string path, KELAsciiDevice* device)
    : ACE_Event_Handler(nullptr, 0), KELFile(std::move(path)), m_device(device) {
  std::memset(m_request, 0, sizeof m_request);
  std::memset(m_reply, 0, sizeof m_reply);
}

RS232_Handler::~RS232_Handler() {
  // Never leave the reactor holding a handler that is gone.
  if (reactor() && FileDescriptor() >= 0)
    reactor()->remove_handler(this, kInputMasks | ACE_Event_Handler::DONT_CALL);
}

ACE_HANDLE RS232_Handler::get_handle() const {
  int fd = FileDescriptor();
  return fd >= 0 ? fd : ACE_INVALID_HANDLE;
}

bool RS232_Handler::Open() {
  // The constructor passes no reactor, so one must be set before Open.
  if (!reactor()) return false;
  if (!KELFile::Open()) return false;
  // One read is one request: take what the line holds instead of waiting
  // for a full buffer.
  if (ACE::set_flags(get_handle(), ACE_NONBLOCK) != 0) return false;
  return reactor()->register_handler(this, kInputMasks) == 0;
}

bool RS232_Handler::Close() {
  if (ACE_Reactor* r = reactor()) {
    // The handler is removed while the descriptor is still open, because the reactor finds it
    // through get_handle. Ending the event loop then stops the reactor for every other handler on
    // it as well.
    handle_close(ACE_INVALID_HANDLE, 0);
    r->end_reactor_event_loop();
  }
  return KELFile::Close();
}

int RS232_Handler::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  // Without DONT_CALL, remove_handler would call handle_close again from inside itself.
  if (ACE_Reactor* r = reactor())
    r->remove_handler(this, kInputMasks | ACE_Event_Handler::DONT_CALL);
  return ACE_Event_Handler::handle_close(handle, mask);
}

const char* RS232_Handler::ErrorText(KEL_Error code) {
  switch (code) {
    case KEL_NotSupported:
    case KEL_NotYetSupported:
      return "Command not yet supported";
    case KEL_DataNotCollected:
      return "Requested data not yet collected";
    case KEL_IllegalParameter:
      return "Illegal parameter value";
    case KEL_UndefinedHeader:
      return "Undefined header";
    default:
      return "Command error";
  }
}

unsigned RS232_Handler::FormatReply(KEL_Error code, uint32_t replyLength) {
  if (replyLength > kBufferSize) {
    devctl::WriteStampedLine(stderr, "Bug in device ASCII handler -- buffer overrun!");
    replyLength = kBufferSize;
  }
  unsigned length;
  if (code != None) {
    const char* text = ErrorText(code);
    if (replyLength > 0) {
      // The request is served; its buffer holds the device's error text.
      unsigned n = replyLength < kBufferSize - 1 ? replyLength : kBufferSize - 1;
      // The device's text lies in m_reply, which snprintf is about to write, and its source and
      // target must not overlap. With code 5 and text abc the reply becomes 5,"abc" plus the
      // carriage return, and 8 is returned.
      std::memcpy(m_request, m_reply, n);
      m_request[n] = 0;
      text = m_request;
    }
    int n = std::snprintf(m_reply, kBufferSize, "%d,\"%s\"", static_cast<int>(code), text);
    // snprintf returns the length it wanted, not what it wrote, so a cut-off text is counted as
    // kBufferSize - 1.
    length = n < 0 ? 0 : (static_cast<unsigned>(n) < kBufferSize ? n : kBufferSize - 1);
  } else if (replyLength == 0) {
    std::memcpy(m_reply, "OK", 2);
    length = 2;
  } else {
    length = replyLength;
  }
  // Only a successful reply that fills the buffer gets here; its last byte gives way to the
  // carriage return.
  if (length > kBufferSize - 1) {
    m_reply[kBufferSize - 1] = kCarriageReturn;
    return kBufferSize;
  }
  m_reply[length] = kCarriageReturn;
  return length + 1;
}

int RS232_Handler::handle_input(ACE_HANDLE) {
  assert(m_device);
  // One byte is held back for the terminating zero.
  int n = KELFile::Receive(reinterpret_cast<unsigned char*>(m_request), kBufferSize - 1);
  // Returning 0 keeps the handler registered, so an empty read just waits for the next event.
  if (n <= 0 || !m_device) return 0;
  m_request[n] = 0;
  uint32_t replyLength = 0;
  KEL_Error code =
      m_device->ProcessAsciiMessage(m_request, static_cast<uint32_t>(n), m_reply, &replyLength);
  unsigned length = FormatReply(code, replyLength);
  KELFile::Send(reinterpret_cast<const unsigned char*>(m_reply), length);
  std::memset(m_request, 0, sizeof m_request);
  std::memset(m_reply, 0, sizeof m_reply);
  return 0;
}
