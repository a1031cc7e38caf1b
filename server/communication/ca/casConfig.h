// The server's network settings, taken from the environment variables that
// EPICS Channel Access servers read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "communication/ca/casSocket.h"

namespace ca {

struct casConfig {
  uint16_t port = 5064;                // TCP circuits and UDP searches
  std::vector<sock::Addr> interfaces;  // addresses to bind; INADDR_ANY by default
  std::vector<sock::Addr> beaconAddresses;
  double beaconPeriod = 15.0;
  size_t maxArrayBytes = 0;  // largest payload accepted from a client

  static casConfig fromEnvironment();
};

}  // namespace ca
