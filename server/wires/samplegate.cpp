#include "wires/samplegate.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "core/interpreterlog.h"
#include "core/wire.h"

namespace interpreter_X5 {

namespace {

// When each wire last said a new run: its observers each keep a gate of
// their own, and one step of its source is one line.
std::mutex s_saidLock;
std::map<const wire*, samplegate::clock::time_point> s_said;

}  // namespace

void samplegate::sayNewRun(clock::duration back) const {
  if (m_owner == nullptr) return;
  {
    const clock::time_point now = clock::now();
    std::lock_guard<std::mutex> guard(s_saidLock);
    auto said = s_said.find(m_owner);
    if (said != s_said.end() && now - said->second < kStepSlack) return;
    s_said[m_owner] = now;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration_cast<std::chrono::duration<double>>(back).count());
  const std::string who =
      m_owner->name().empty() ? std::string("A source of readings") : m_owner->name();
  logMessage(who + ": its clock went back " + seconds +
             " s; its samples are shown from there as a new run");
}

}  // namespace interpreter_X5
