#ifndef DEVCTL_KELASCIIDEVICE_H
#define DEVCTL_KELASCIIDEVICE_H

// The text command parser of a networked device, as its serial command port
// calls it. The device models implement it.

#include <cstdint>

#include "KELTypes.h"

class KELAsciiDevice {
 public:
  // Room of the reply buffer the caller passes.
  static constexpr uint32_t kReplyBufferSize = 1020;

  // Parses one SCPI-style request (a terminated text; the length is not relied
  // on), writes an answer text of *replyLength bytes (0: none) into reply and
  // returns 0 or an error code; a non-zero code with a text means the text
  // describes the error.
  virtual KEL_Error ProcessAsciiMessage(const char* request, uint32_t length, char* reply,
                                        uint32_t* replyLength) = 0;

 protected:
  virtual ~KELAsciiDevice();
};

#endif
