#ifndef INTERPRETER_X5_ECMASTER_H
#define INTERPRETER_X5_ECMASTER_H

// A small EtherCAT master of our own over libpcap: one network adapter, one
// process-wide bus, the calls and tables the bus test uses. Slaves are
// counted and given station addresses, their process-data sizes come from
// their SII (PDO categories, else SyncManager lengths), one SyncManager and
// one FMMU per direction map them into a process image (all outputs first,
// then all inputs), and one logical read/write per segment exchanges it.
// No mailbox protocols and no distributed clocks.
//
// Threads: any thread may call; frame exchanges are serialised inside, and a
// reply read by one thread is handed to the thread that waits for it. The
// tables' state fields are atomic; the rest is written by ec_config_init and
// ec_config_map before the exchanges of process data begin.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace interpreter_X5 {
namespace ecat {

// AL states (register 0x0130 and the AL control register 0x0120).
enum : uint16_t {
  STATE_NONE = 0x00,
  STATE_INIT = 0x01,
  STATE_PRE_OP = 0x02,
  STATE_BOOT = 0x03,
  STATE_SAFE_OP = 0x04,
  STATE_OPERATIONAL = 0x08,
  STATE_ACK = 0x10,    // in a request: acknowledge the error
  STATE_ERROR = 0x10,  // in a status: error indicated
};

const int MAXSLAVE = 200;  // table entries, entry 0 standing for the bus
const int MAXGROUP = 2;
const int MAXSEGMENTS = 64;
const size_t IOMAP_SIZE = 4096;  // the process image ec_config_map fills at most

struct slaveentry {
  // The AL status last read (with the error bit), or the state to request
  // through ec_writestate.
  std::atomic<uint16_t> state{0};
  std::atomic<uint16_t> alStatusCode{0};
  uint16_t stationAddress = 0;
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t outputBytes = 0;
  uint8_t* outputs = nullptr;  // null when the slave has no output area
  uint32_t inputBytes = 0;
  uint8_t* inputs = nullptr;
  uint8_t group = 0;
  std::atomic<bool> lost{false};
  // Where its areas sit: SyncManager number, physical address and control
  // byte from the SII; logical address in the image. -1: no such area.
  int outputSyncManager = -1;
  uint16_t outputPhysical = 0;
  uint8_t outputControl = 0;
  uint32_t outputLogical = 0;
  int inputSyncManager = -1;
  uint16_t inputPhysical = 0;
  uint8_t inputControl = 0;
  uint32_t inputLogical = 0;
};

struct groupentry {
  uint8_t* outputs = nullptr;
  uint32_t outputBytes = 0;
  uint8_t* inputs = nullptr;
  uint32_t inputBytes = 0;
  int segmentCount = 0;
  uint32_t segmentSizes[MAXSEGMENTS] = {};
  // Working-counter weights: slaves with outputs count 2 in a logical
  // read/write, slaves with inputs 1.
  uint16_t outputsWkc = 0;
  uint16_t inputsWkc = 0;
  std::atomic<bool> checkState{false};
};

extern slaveentry ec_slave[MAXSLAVE];
extern std::atomic<int> ec_slavecount;
extern groupentry ec_group[MAXGROUP];

// Opens the adapter for raw EtherCAT frames: positive on success.
int ec_init(const char* ifname);
// Counts the slaves, addresses them, reads their SII and brings them to
// PRE_OP: the number of slaves. (Slave tables from a file are not offered.)
int ec_config_init(bool usetable);
// Maps every slave into the image (at most IOMAP_SIZE bytes), writes its
// SyncManagers and FMMUs and requests SAFE_OP: the bytes used.
int ec_config_map(void* ioMap);
// Distributed clocks are not set up: does nothing.
bool ec_configdc();
// Reads the slave's AL status (slave 0: of the whole bus, OR-ed) until it
// shows the state or the time-out passes: the state reached, without error
// bit. The full status is stored in ec_slave[slave].state.
uint16_t ec_statecheck(uint16_t slave, uint16_t state, int timeoutUs);
// Reads every slave's AL status and status code (0 for a slave that does not
// answer): the lowest state, also stored as slave 0's.
int ec_readstate();
// Requests ec_slave[slave].state (slave 0: of every slave): the working counter.
int ec_writestate(uint16_t slave);
// Sends the image, one logical read/write per segment.
int ec_send_processdata();
// Waits for the frames of the last send and copies the inputs into the
// image: the working counter, or -1 when no frame came back.
int ec_receive_processdata(int timeoutUs);
// The standard text of an AL status code.
const char* ec_ALstatuscode2string(uint16_t code);
// Brings one slave from INIT back to SAFE_OP with its mapping: the state
// reached, 0 on failure.
int ec_reconfig_slave(uint16_t slave, int timeoutUs);
// Gives a slave that answers at its position without its station address
// (it was power cycled) that address again, after checking it is the same
// device: positive on success.
int ec_recover_slave(uint16_t slave, int timeoutUs);
void ec_close();

}  // namespace ecat
}  // namespace interpreter_X5

#endif
