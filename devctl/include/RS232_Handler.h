#ifndef DEVCTL_RS232_HANDLER_H
#define DEVCTL_RS232_HANDLER_H

// Serves the text command port of a device from a serial device file: the
// reactor calls it when the file has input; each read is one request, handed
// to the device's parser, and each answer goes back ended by a carriage
// return. Give it a reactor (ACE_Event_Handler::reactor) before Open. All
// calls come from the reactor's thread, except Close, which may come from
// another thread and ends the reactor's event loop.

#include <string>

#include <ace/Event_Handler.h>

#include "KELFile.h"
#include "KELTypes.h"

class KELAsciiDevice;

class RS232_Handler : public ACE_Event_Handler, public KELFile {
 public:
  static constexpr unsigned kBufferSize = 1020;  // request and reply, each

  RS232_Handler(std::string path, KELAsciiDevice* device);
  ~RS232_Handler() override;

  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE handle) override;  // always 0: stays registered
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

  // Opens the file and registers for input; false without a reactor, when the
  // file does not open or the registration fails.
  bool Open() override;
  // Unregisters, ends the reactor's event loop and closes the file.
  bool Close() override;

  // The standard text of an error code without a device text.
  static const char* ErrorText(KEL_Error code);

 private:
  // Builds the answer to a parser result in the reply buffer; its length,
  // carriage return included.
  unsigned FormatReply(KEL_Error code, uint32_t replyLength);

  KELAsciiDevice* m_device;
  char m_request[kBufferSize];
  char m_reply[kBufferSize];
};

#endif
