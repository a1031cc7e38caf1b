// A Cyclone DDS configuration of the test's own: loopback only, multicast
// off, participant index auto (up to 20 per host), 127.0.0.1 as the peer, and
// a discovery tag and port base nobody else uses, so parallel tests never
// meet. It is set in CYCLONEDDS_URI for the test's lifetime, which child
// processes (the C peer, ostroserver) inherit. Cyclone reads it when a
// process's first participant is made: a test must delete every participant
// it made before the next test sets a new one.
#pragma once

#include <memory>
#include <string>

#include "LoopbackEnv.h"

namespace testsupport {

class CycloneEnv {
 public:
  CycloneEnv();
  const std::string& uri() const { return m_uri; }

 private:
  std::string m_uri;
  std::unique_ptr<ScopedEnv> m_env;
};

}  // namespace testsupport
