// Feeds arbitrary bytes to the Channel Access UDP handler as one datagram
// from a client: VERSION and SEARCH messages are decoded inside the datagram's
// bounds, and every reply datagram holds whole messages, starts with a
// VERSION and stays within the UDP send limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "communication/ca/caProto.h"
#include "LoopbackEnv.h"
#include "communication/ca/caServerI.h"

namespace {

class SearchServer : public caServer {
 public:
  pvExistReturn pvExistTest(const casCtx&, const char* name) override {
    // An application that fails to answer must not take the server down.
    if (std::strcmp(name, "throw") == 0) throw std::runtime_error("no answer");
    const size_t len = std::strlen(name);
    if (len == 1 || (len >= 2 && name[0] == 'p' && name[1] == 'v')) return pverExistsHere;
    return pverDoesNotExistHere;
  }
  pvAttachReturn pvAttach(const casCtx&, const char*) override { return S_casApp_pvNotFound; }
};

SearchServer& server() {
  static SearchServer* s = [] {
    // Loopback only, on a port nobody uses; no pass runs, so nothing is sent.
    // An object, not a pointer nobody reads: the optimiser dropped that, and
    // the leak checker then reported the environment as lost.
    static testsupport::LoopbackEnv env;
    (void)env;
    return new SearchServer;
  }();
  return *s;
}

// Every reply datagram: whole messages, VERSION first, then SEARCH replies.
void checkReply(const uint8_t* p, size_t n) {
  if (n == 0 || n > ca::maxUdpSend) std::abort();
  size_t pos = 0;
  bool first = true;
  while (pos < n) {
    ca::Header h;
    const size_t hs = ca::decodeHeader(p + pos, n - pos, h);
    if (!hs || h.payloadSize > n - pos - hs) std::abort();
    if (h.command != (first ? ca::cmdVersion : ca::cmdSearch)) std::abort();
    pos += hs + h.payloadSize;
    first = false;
  }
  if (first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  caServerI& impl = caServerI::of(server());
  // The datagram in a buffer of its own size, so that a read past it shows.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  const ca::sock::Addr from{devctl::osi::loopbackAddress(), 40000};
  // Both forms of the server address: the interface's own and "any".
  for (uint32_t ip : {0x7f000001u, 0u}) impl.answerDatagram(copy, size, from, ip, 5064, checkReply);
  std::free(copy);
  return 0;
}
