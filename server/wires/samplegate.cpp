#include "wires/samplegate.h"

#include <cstdio>
#include <string>

#include "core/interpreterlog.h"
#include "core/wire.h"

namespace interpreter_X5 {

void samplegate::sayNewRun(clock::duration back) const {
  if (m_owner == nullptr) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration_cast<std::chrono::duration<double>>(back).count());
  const std::string who =
      m_owner->name().empty() ? std::string("A source of readings") : m_owner->name();
  logMessage(who + ": its clock went back " + seconds +
             " s; its samples are shown from there as a new run");
}

}  // namespace interpreter_X5
