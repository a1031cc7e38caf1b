#ifndef INTERPRETER_X5_MODBUSLINK_H
#define INTERPRETER_X5_MODBUSLINK_H

// One Modbus TCP connection to port 502 of an instrument, on libmodbus, and
// the lock that every use of it takes. Callers hold lock() around each call.
// A reconnection closes the previous connection first, so an outage costs no
// socket per attempt. The error number of a failed call is taken right after
// it, before anything else can change errno.

#include <cstdint>
#include <string>

#include "SynchronizationLock.h"
#include "core/wire.h"

typedef struct _modbus modbus_t;

namespace interpreter_X5 {

class modbuslink {
 public:
  static constexpr int kPort = 502;

  explicit modbuslink(const std::string& address);
  ~modbuslink();
  modbuslink(const modbuslink&) = delete;
  modbuslink& operator=(const modbuslink&) = delete;

  SynchronizationLock& lock() { return m_lock; }

  // Creates the context on first use, then (re)connects: true when connected.
  bool connect();
  // connect() under lock(), for callers that do not hold it.
  bool lockedConnect();
  // Results as libmodbus gives them (-1 on failure, with error() set).
  int readRegisters(int address, int count, uint16_t* registers);
  int writeRegisters(int address, int count, const uint16_t* registers);
  int writeRegister(int address, uint16_t value);

  // What a poll does after a register read failed with error number, not
  // holding lock(): true when the connection stands (the station answered
  // with an exception) or, error number 0 (the call failed without the
  // system saying why), was made again at once. The returned reason names
  // the read and the error.
  bool readFailed(int error, const std::string& what, std::string& why);

  // The error number and text of the last failed call.
  int error() const { return m_error; }
  std::string errorText() const;
  static std::string errorText(int number);
  // For the lines: what happened, an exception by its number and name
  // ("Modbus exception 2 (Illegal data address)").
  static std::string describe(int number);
  static bool isException(int number);

 private:
  int note(int result);

  std::string m_address;
  modbus_t* m_context = nullptr;
  bool m_open = false;
  int m_error = 0;
  SynchronizationLock m_lock;
};

// A Modbus instrument as its channels see it: its source state, and its
// status channel, which shows the link's state from the start ("connected",
// or what lost it) until a write reports its own outcome there.
class modbussource {
 public:
  modbussource(const std::string& name, wire& channels, wire& status);

  // Lost, or still lost for a new reason: one line and the status text.
  void lost(const std::string& why);
  void answered();
  // One register refused (a Modbus exception) and read again: its own
  // channels alone, one line each.
  void fault(wire& w, const std::string& what, const std::string& why) {
    m_source.fault(w, what, why);
  }
  void cleared(wire& w, const std::string& what) { m_source.cleared(w, what); }
  bool isLost() const { return m_source.isLost(); }
  // A write while the link is down is refused with this, not attempted.
  std::string refusal() const;

 private:
  sourcestate m_source;
  wire& m_status;
};

}  // namespace interpreter_X5

#endif
