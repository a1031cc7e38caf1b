#ifndef DEVCTL_OSI_INTERFACES_H
#define DEVCTL_OSI_INTERFACES_H

// The machine's IPv4 interface list, from the platform.

#include <cstdint>
#include <vector>

namespace devctl {
namespace osi {

struct InterfaceAddress {
  uint32_t address = 0;  // network byte order
  uint32_t netmask = 0;  // network byte order
  // The interface's broadcast address (network byte order), 0 when it does
  // not broadcast.
  uint32_t broadcast = 0;
};

// Every IPv4 address of every interface that is up, in the platform's order.
// False (with *error set to the platform's error code) when the list cannot
// be read.
bool listIPv4Interfaces(std::vector<InterfaceAddress>* out, int* error);

}  // namespace osi
}  // namespace devctl

#endif
