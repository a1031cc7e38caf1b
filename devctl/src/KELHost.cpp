/*
 * Adds to a node what hosts share: a count of failed calls with the time the current run of
 * failures began, and the making of an RPC host from an XML element.
 */
#include "KELHost.h"

#include <cstdlib>
#include <cstring>

#include "KELRPCHost.h"
#include "KELSystem.h"
#include "KELTimer.h"
#include "XMLNode.h"

KELHost::KELHost(const char* name, KELDeviceTypes type, KELSystem* system)
    : KELHardware(name, type, 0, nullptr, system) {}

KELHost::~KELHost() {
  // A host the system owns is deleted by the system, which forgets it first.
  if (kelSystem() && creationSource() == CreatedByCreator) kelSystem()->removeHost(this);
}

// Only the step from 0 to 1 stores the time, so further failures do not restart the period.
void KELHost::incrementRetryCounter() {
  if (m_retries.fetch_add(1) == 0) m_failingSince.store(CurrentTimeMilliseconds());
}

uint32_t KELHost::failingForMs() const {
  if (m_retries.load() == 0) return 0;
  // Unsigned, so a wrap of the clock does no harm: from 0xFFFFFFF0 to 0x10 gives 32 ms.
  return CurrentTimeMilliseconds() - m_failingSince.load();
}

DeviceID KELHost::deviceID() {
  DeviceID id;
  id.type = deviceType();
  return id;
}

// Null without an address or a name; otherwise the caller receives a new host.
KELHost* KELHost::CreateFromXML(const XMLNode& element) {
  const char* ip = element.getAttribute("ip");
  const char* name = element.getAttribute("name");
  if (!ip || !name) return nullptr;
  auto* host = new KELRPCHost(ip, name, nullptr, KEL_RPCHost);
  const char* local = element.getAttribute("localhost");
  if (local && (std::strstr(local, "true") || std::strstr(local, "1"))) host->setThisDevice(true);
  if (const char* timeout = element.getAttribute("timeout"))
    host->setCommsTimeout(static_cast<uint16_t>(std::strtoul(timeout, nullptr, 10)));
  return host;
}
