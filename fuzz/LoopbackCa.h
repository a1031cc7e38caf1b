// Environment for a Channel Access server inside a fuzz target: loopback only,
// on a port nobody uses, beacons kept on this host. No pass ever runs in the
// targets, so nothing is sent anywhere.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

inline uint16_t fuzzLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline void useLoopbackCaServerEnv() {
  ::setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
  ::setenv("EPICS_CAS_SERVER_PORT", std::to_string(fuzzLoopbackPort()).c_str(), 1);
  ::setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
  ::setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
}
