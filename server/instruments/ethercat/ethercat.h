#ifndef INTERPRETER_X5_ETHERCAT_H
#define INTERPRETER_X5_ETHERCAT_H

// An EtherCAT bus test on one network adapter. initialize brings every slave
// to OPERATIONAL, drives a byte blinking between 0x00 and 0xFF (every 52
// cycles) into the first output byte while process data is exchanged every
// millisecond, supervises and recovers the slaves every 100 ms, and at the
// end returns the bus to INIT and closes the adapter. Everything it reports
// goes to standard output. No channels, no sub-wires.
//
// createethercat is not reached from the system description: its initialize
// holds the start-up for the whole test (about 2500 s).
//
// Threads: the initializing thread runs the test, the cycle worker the
// process data, the check worker the supervision; they share the bus test's
// process-wide state, whose flags and counters are atomic. The workers run
// until the object is destroyed: stop leaves them running.

#include <functional>
#include <memory>
#include <string>

#include "core/active_object.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class ethercat : public interpreterdevice {
 public:
  static ideviceptr createethercat(const std::string& name, const XMLNode& node);

  ethercat(const std::string& name, const std::string& adapter);
  ~ethercat() override;

  bool initialize() override;
  bool start() override;
  bool stop() override;

  static void processDataCycle();
  static void checkSlaveStates();
  static void startBusTest(const char* adapter);
  static void runBusTest(const char* adapter);

  // Rounds of 5 ms in the operational phase: 500000 unless changed. Read on
  // every round, so a test may end a running phase.
  static void operationalRounds(int rounds);
  static int operationalRounds();
  // Where the test's texts go: standard output unless changed (tests).
  static void console(std::function<void(const std::string&)> sink);

 private:
  std::shared_ptr<vantor::active_object> m_cycleWorker;
  std::shared_ptr<vantor::active_object> m_checkWorker;
  std::string m_adapter;
};

}  // namespace interpreter_X5

#endif
