/*
 * Builds the Cyclone DDS settings of one test and puts them in the environment. The constructor
 * draws a port base and a discovery tag, makeUri writes both into the XML, and the text is kept in
 * m_uri and handed to ScopedEnv.
 */
#include "CycloneEnv.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

namespace testsupport {

namespace {

std::string makeUri(const std::string& tag, int portBase) {
  return "<CycloneDDS><Domain Id=\"any\"><General><Interfaces>"
         "<NetworkInterface name=\"lo\" multicast=\"false\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer Address=\"127.0.0.1\"/></Peers>"
         "<Tag>" +
         tag + "</Tag><Ports><Base>" + std::to_string(portBase) +
         "</Base></Ports></Discovery></Domain></CycloneDDS>";
}

}  // namespace

CycloneEnv::CycloneEnv() {
  static std::atomic<unsigned> s_count{0};
  // The pid and the counter vary the seed where two clock readings coincide. A remainder of 7
  // gives port base 20700; the highest base is 31900.
  std::mt19937 draw(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (::getpid() << 8) ^ s_count++));
  // Below the ephemeral range the other tests take their ports from; each
  // base leaves 100 ports for up to 20 participants.
  const int portBase = 20000 + static_cast<int>(draw() % 120) * 100;
  const std::string tag = "ostro-test-" + std::to_string(::getpid()) + "-" + std::to_string(draw());
  m_uri = makeUri(tag, portBase);
  m_env.reset(new ScopedEnv({{"CYCLONEDDS_URI", m_uri}}));
}

}  // namespace testsupport
