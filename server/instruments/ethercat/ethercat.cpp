/*
 * Runs a bus test on the thread that calls initialize while two workers act on the same
 * process-wide state. The test thread opens the adapter, maps the slaves and moves them through
 * their states; it opens the gate for the cycle worker with s_cycling and for the check worker
 * with s_operational. The cycle worker leaves its last working counter in s_lastWkc, and the check
 * worker compares that with s_expectedWkc to decide whether the slaves need attention.
 */
#include "instruments/ethercat/ethercat.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "LogQueue.h"
#include "core/interpreterlog.h"
#include "instruments/ethercat/ecmaster.h"
#include "instruments/textformat.h"

namespace interpreter_X5 {

namespace {

// The bus test's state, one set for the whole program.
char s_adapter[1024];
uint8_t s_ioMap[ecat::IOMAP_SIZE];
std::atomic<int> s_expectedWkc{0};
std::atomic<int> s_lastWkc{0};
std::atomic<bool> s_operational{false};
std::atomic<bool> s_newline{false};
const uint8_t s_currentGroup = 0;
std::atomic<bool> s_cycling{false};
std::atomic<int> s_blinkCounter{0};
std::atomic<bool> s_blinkState{false};
std::atomic<uint8_t> s_pattern{0};
std::atomic<int> s_operationalRounds{500000};

// Guards the sink and stays locked while the sink runs, so a sink must not call console or
// anything that prints here.
std::mutex s_consoleMutex;
std::function<void(const std::string&)> s_console;

void print(const std::string& text) {
  std::lock_guard<std::mutex> guard(s_consoleMutex);
  if (s_console) {
    s_console(text);
  } else {
    devctl::QueueLogLines(devctl::kLogStdout, std::string(text));
  }
}

}  // namespace

ideviceptr ethercat::createethercat(const std::string& name, const XMLNode& node) {
  const char* adapter = node.getAttribute("interface");
  if (adapter == nullptr)
    logException("Error creating ethercat : " + name + " : interface attribute not defined");
  return std::make_shared<ethercat>(name, adapter);
}

ethercat::ethercat(const std::string& name, const std::string& adapter)
    : interpreterdevice(name, ETHERCAT),
      m_cycleWorker(std::make_shared<vantor::active_object>(1)),
      m_checkWorker(std::make_shared<vantor::active_object>(1)),
      m_adapter(adapter) {}

ethercat::~ethercat() = default;

// The workers start before the test because the test blocks until it has finished; until its flags
// are set they exchange and check nothing. The result is true whatever the test found.
bool ethercat::initialize() {
  m_cycleWorker->schedule([] { processDataCycle(); }, std::chrono::milliseconds(1));
  m_cycleWorker->start();
  m_checkWorker->schedule([] { checkSlaveStates(); }, std::chrono::milliseconds(100));
  m_checkWorker->start();
  // strncpy does not terminate a name that fills the buffer, hence the explicit zero; longer names
  // are cut to 1023 characters.
  std::strncpy(s_adapter, m_adapter.c_str(), sizeof s_adapter - 1);
  s_adapter[sizeof s_adapter - 1] = '\0';
  startBusTest(s_adapter);
  return true;
}

bool ethercat::start() { return true; }

bool ethercat::stop() { return true; }

void ethercat::operationalRounds(int rounds) { s_operationalRounds = rounds; }

int ethercat::operationalRounds() { return s_operationalRounds; }

void ethercat::console(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(s_consoleMutex);
  s_console = std::move(sink);
}

void ethercat::startBusTest(const char* adapter) {
  print("SOEM (Simple Open EtherCAT Master)\nSlaveinfo\n");
  runBusTest(adapter);
  print("End program\n");
}

void ethercat::runBusTest(const char* adapter) {
  using namespace ecat;
  // Clears what an earlier run may have left, since the state outlives the object.
  s_newline = false;
  s_operational = false;
  print("Starting simple test\n");
  if (ec_init(adapter) <= 0) {
    print(textformat::format("No socket connection on %s\nExcecute as root\n", adapter));
    return;
  }
  print(textformat::format("ec_init on %s succeeded.\n", adapter));
  if (ec_config_init(false) > 0) {
    print(textformat::format("%d slaves found and configured.\n", ec_slavecount.load()));
    ec_config_map(s_ioMap);
    ec_configdc();
    print("Slaves mapped, state to SAFE_OP.\n");
    ec_statecheck(0, STATE_SAFE_OP, 8000000);
    const groupentry& group = ec_group[s_currentGroup];
    print(textformat::format("segments : %d : %u %u %u %u\n", group.segmentCount,
                             group.segmentSizes[0], group.segmentSizes[1], group.segmentSizes[2],
                             group.segmentSizes[3]));
    print("Request operational state for all slaves\n");
    // A slave's outputs count 2 and its inputs 1 in a logical read/write: three slaves with
    // outputs and two with inputs give 8.
    s_expectedWkc = group.outputsWkc * 2 + group.inputsWkc;
    print(textformat::format("Calculated workcounter %d\n", s_expectedWkc.load()));
    ec_slave[0].state = STATE_OPERATIONAL;
    // One exchange on this thread before the cycle worker takes over, so outputs have been sent
    // once before OPERATIONAL is requested.
    ec_send_processdata();
    ec_receive_processdata(2000);
    // Set before the request so that process data keeps flowing while the slaves change state.
    s_cycling = true;
    ec_writestate(0);
    // 41 checks of up to 50 ms each wait about 2 s at most.
    int checks = 41;
    do {
      ec_statecheck(0, STATE_OPERATIONAL, 50000);
    } while (--checks > 0 && ec_slave[0].state != STATE_OPERATIONAL);
    if (ec_slave[0].state == STATE_OPERATIONAL) {
      print("Operational state reached for all slaves.\n");
      s_operational = true;
      for (int i = 0; i < s_operationalRounds.load(); ++i) {
        // Notes that a good cycle was seen, so the check worker starts its next report on a fresh
        // line.
        if (s_lastWkc >= s_expectedWkc) s_newline = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Cleared before INIT is requested below; otherwise the next check would take the slaves
      // leaving OPERATIONAL for failures and try to bring them back.
      s_operational = false;
    } else {
      print("Not all slaves reached operational state.\n");
      // The polling above read just the combined state of the bus; the report needs each slave's
      // own state and code.
      ec_readstate();
      for (int i = 1; i <= ec_slavecount; ++i) {
        const uint16_t state = ec_slave[i].state;
        if (state != STATE_OPERATIONAL) {
          const uint16_t code = ec_slave[i].alStatusCode;
          print(textformat::format("Slave %d State=0x%2.2x StatusCode=0x%4.4x : %s\n", i, state,
                                   code, ec_ALstatuscode2string(code)));
        }
      }
    }
    // The exchange is switched off before the slaves are sent to INIT.
    s_cycling = false;
    print("\nRequest init state for all slaves\n");
    ec_slave[0].state = STATE_INIT;
    ec_writestate(0);
  } else {
    print("No slaves found!\n");
  }
  print("End simple test, close socket\n");
  ec_close();
}

// The pattern advances even while nothing is exchanged. The counter is read before it is
// incremented, so the 52nd call sees 51, switches the pattern and starts again at 0. The first
// switch yields 0x00, the second 0xFF.
void ethercat::processDataCycle() {
  using namespace ecat;
  const int taken = s_blinkCounter++;
  if (taken > 50) {
    s_pattern = s_blinkState ? 0xFF : 0x00;
    s_blinkState = !s_blinkState;
    s_blinkCounter = 0;
  }
  if (!s_cycling) return;
  // Covers table entries 0 to 3, so slaves beyond the third are not driven; entries without an
  // output area are skipped.
  for (int i = 0; i <= 3; ++i) {
    if (ec_slave[i].outputs != nullptr && ec_slave[i].outputBytes > 0)
      *ec_slave[i].outputs = s_pattern;
  }
  ec_send_processdata();
  // The -1 for no returned frame is below any expected counter, so a silent bus also triggers the
  // check.
  s_lastWkc = ec_receive_processdata(2000);
}

// Moves each slave one step per round towards OPERATIONAL: 0x14 is acknowledged, a later round
// finding 0x04 requests 0x08. Other non-zero states are reconfigured, and 0 means the slave did
// not answer.
void ethercat::checkSlaveStates() {
  using namespace ecat;
  if (!s_operational) return;
  groupentry& group = ec_group[s_currentGroup];
  // A full counter is not enough to skip the round while a slave was still out of OPERATIONAL last
  // time.
  if (s_lastWkc >= s_expectedWkc && !group.checkState) return;
  if (s_newline) {
    s_newline = false;
    print("\n");
  }
  // Cleared first and set again by any slave found out of OPERATIONAL, so it carries the need for
  // another look into the next round.
  group.checkState = false;
  ec_readstate();
  for (int slave = 1; slave <= ec_slavecount; ++slave) {
    slaveentry& s = ec_slave[slave];
    if (s.group == s_currentGroup && s.state != STATE_OPERATIONAL) {
      group.checkState = true;
      // One copy of the atomic state, so all branches below judge the same value.
      const uint16_t state = s.state;
      if (state == STATE_SAFE_OP + STATE_ERROR) {
        print(
            textformat::format("ERROR : slave %d is in SAFE_OP + ERROR, attempting ack.\n", slave));
        s.state = STATE_SAFE_OP + STATE_ACK;
        ec_writestate(static_cast<uint16_t>(slave));
      } else if (state == STATE_SAFE_OP) {
        print(textformat::format("WARNING : slave %d is in SAFE_OP, change to OPERATIONAL.\n",
                                 slave));
        s.state = STATE_OPERATIONAL;
        ec_writestate(static_cast<uint16_t>(slave));
      } else if (state > STATE_NONE) {
        if (ec_reconfig_slave(static_cast<uint16_t>(slave), 500)) {
          s.lost = false;
          print(textformat::format("MESSAGE : slave %d reconfigured\n", slave));
        }
      } else if (!s.lost) {
        // Asks a second time before declaring the slave lost, so one missed reply is not enough.
        ec_statecheck(static_cast<uint16_t>(slave), STATE_OPERATIONAL, 2000);
        if (s.state == STATE_NONE) {
          s.lost = true;
          print(textformat::format("ERROR : slave %d lost\n", slave));
        }
      }
    }
    // Also reached in the round that marked the slave lost, so recovery is tried at once. A lost
    // slave that shows a state again is merely unmarked; the branches above bring it back to
    // OPERATIONAL.
    if (s.lost) {
      if (s.state == STATE_NONE) {
        if (ec_recover_slave(static_cast<uint16_t>(slave), 500)) {
          s.lost = false;
          print(textformat::format("MESSAGE : slave %d recovered\n", slave));
        }
      } else {
        s.lost = false;
        print(textformat::format("MESSAGE : slave %d found\n", slave));
      }
    }
  }
  if (!group.checkState) print("OK : all slaves resumed OPERATIONAL.\n");
}

}  // namespace interpreter_X5
