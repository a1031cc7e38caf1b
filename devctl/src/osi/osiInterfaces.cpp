/*
 * Lists the IPv4 addresses of the interfaces that are up, one entry per address and in network
 * byte order, by walking the list from getifaddrs() and freeing it afterwards.
 */
#include "osi/osiInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

namespace devctl {
namespace osi {

bool listIPv4Interfaces(std::vector<InterfaceAddress>* out, int* error) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (error) *error = errno;
    return false;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, and one with several addresses appears
    // once for each.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    InterfaceAddress a;
    a.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
      a.netmask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
        i->ifa_broadaddr->sa_family == AF_INET)
      a.broadcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    out->push_back(a);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace osi
}  // namespace devctl
