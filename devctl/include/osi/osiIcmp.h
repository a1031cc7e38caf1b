#ifndef DEVCTL_OSI_ICMP_H
#define DEVCTL_OSI_ICMP_H

// ICMP echo probe: an unprivileged ICMP datagram socket where the system allows
// it, else a raw socket.

#include <cstdint>

namespace devctl {
namespace osi {

enum class EchoOutcome {
  Reply,       // an echo reply from the address arrived in time
  NoReply,     // the request went out, nothing matching came back in time
  SendFailed,  // the request could not be sent (*error holds the reason)
  NoProbe,     // neither socket kind may be opened (*error holds the reason)
};

EchoOutcome icmpEcho(uint32_t address, int timeoutMs, int* error);

}  // namespace osi
}  // namespace devctl

#endif
