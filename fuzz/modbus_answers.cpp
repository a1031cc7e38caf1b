// Arbitrary bytes as a Modbus TCP station's answers on the link the I/O
// station and the servo drive use: the first byte picks three requests in
// a row (a read of 1 to 125 registers, a write of one, a write of several),
// the rest is what the station sends back, then closes. Every header,
// length, transaction id, exception and byte count must be checked before
// it is used: a call succeeds only with the answer it asked for, and a
// failure is always told.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "instruments/modbus/modbuslink.h"

using interpreter_X5::modbuslink;

namespace {

// The station's stream, written whole before the link reads it: a socket
// buffer holds far more than one input.
bool feed(int s, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ::shutdown(s, SHUT_WR) == 0;
}

void checkFailure(const modbuslink& link) {
  if (link.error() == 0 || link.describe().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const unsigned pick = data[0];
  if (!feed(pair[1], data + 1, size - 1)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  modbuslink link("127.0.0.1");
  link.adopt(pair[0]);
  for (int call = 0; call < 3; ++call) {
    const unsigned kind = (pick >> (2 * call)) & 3;
    const int count = 1 + static_cast<int>((pick >> 6) + 41 * call) % 125;
    if (kind == 0 || kind == 3) {
      std::vector<uint16_t> words(static_cast<size_t>(count) + 1, 0xA5A5);
      const int got = link.readRegisters(7, count, words.data());
      if (got == -1)
        checkFailure(link);
      else if (got != count || words[static_cast<size_t>(count)] != 0xA5A5)
        std::abort();
    } else if (kind == 1) {
      const int got = link.writeRegister(2, 0x1234);
      if (got == -1)
        checkFailure(link);
      else if (got != 1)
        std::abort();
    } else {
      // At most 123 registers fit a write's request.
      const int written = count > 123 ? 123 : count;
      const std::vector<uint16_t> words(static_cast<size_t>(written), 0x0102);
      const int got = link.writeRegisters(548, written, words.data());
      if (got == -1)
        checkFailure(link);
      else if (got != written)
        std::abort();
    }
  }
  ::close(pair[1]);
  return 0;
}
