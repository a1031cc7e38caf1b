/*
 * Builds the server's settings from environment variables. Where a setting has two names, the
 * EPICS_CAS_ one is tried first. The server port is settled before the interface list and the
 * beacon port before the beacon list, because the addresses take those ports. Text that does not
 * parse is dropped without an error, leaving the next source or the default in force.
 */
#include "communication/ca/casConfig.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <strings.h>

#include "communication/ca/caProto.h"

namespace ca {
namespace {

// A variable set to an empty text counts as unset, so callers move on to their fallback.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

const char* envEither(const char* first, const char* second) {
  const char* v = env(first);
  return v ? v : env(second);
}

// Writes port only on success, which lets callers chain attempts on one variable. The whole text
// must be a number from 1 to 65535: "5064x", "0" and "70000" all fail.
bool parsePort(const char* text, uint16_t& port) {
  if (!text) return false;
  char* end = nullptr;
  unsigned long p = std::strtoul(text, &end, 10);
  if (!end || *end || p == 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

std::vector<sock::Addr> addressList(const char* text, uint16_t defaultPort) {
  std::vector<sock::Addr> out;
  if (!text) return out;
  std::istringstream in(text);
  std::string word;
  sock::Addr a;
  while (in >> word)
    if (sock::parseAddr(word, defaultPort, a)) out.push_back(a);
  return out;
}

}  // namespace

casConfig casConfig::fromEnvironment() {
  casConfig c;
  if (!parsePort(env("EPICS_CAS_SERVER_PORT"), c.port) &&
      !parsePort(env("EPICS_CA_SERVER_PORT"), c.port))
    c.port = defaultServerPort;

  for (sock::Addr a : addressList(env("EPICS_CAS_INTF_ADDR_LIST"), c.port)) {
    a.port = c.port;
    c.interfaces.push_back(a);
  }
  if (c.interfaces.empty()) c.interfaces.push_back(sock::Addr{0, c.port});

  uint16_t beaconPort = defaultRepeaterPort;
  if (!parsePort(env("EPICS_CAS_BEACON_PORT"), beaconPort) &&
      !parsePort(env("EPICS_CA_REPEATER_PORT"), beaconPort))
    beaconPort = defaultRepeaterPort;
  c.beaconAddresses =
      addressList(envEither("EPICS_CAS_BEACON_ADDR_LIST", "EPICS_CA_ADDR_LIST"), beaconPort);
  const char* autoList = envEither("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "EPICS_CA_AUTO_ADDR_LIST");
  // Broadcast addresses are added to the listed ones unless the setting is "NO" in any letter
  // case.
  if (!autoList || strcasecmp(autoList, "NO") != 0)
    for (const sock::Addr& a : sock::broadcastAddresses(beaconPort)) c.beaconAddresses.push_back(a);

  if (const char* p = envEither("EPICS_CAS_BEACON_PERIOD", "EPICS_CA_BEACON_PERIOD")) {
    char* end = nullptr;
    double d = std::strtod(p, &end);
    if (end && !*end && d > 0) c.beaconPeriod = d;
  }

  // Clients send arrays up to their own EPICS_CA_MAX_ARRAY_BYTES; without the
  // setting, accept up to 16 MiB so large writes still work, but no more.
  c.maxArrayBytes = 16u * 1024u * 1024u;
  if (const char* m = env("EPICS_CA_MAX_ARRAY_BYTES")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(m, &end, 10);
    // A parsed number is clamped to 16384 bytes up to 256 MiB, so 1000 becomes 16384; other text
    // keeps the 16 MiB.
    if (end && !*end)
      c.maxArrayBytes = static_cast<size_t>(
          std::min<unsigned long long>(std::max<unsigned long long>(v, 16384), 256ull << 20));
  }
  return c;
}

}  // namespace ca
