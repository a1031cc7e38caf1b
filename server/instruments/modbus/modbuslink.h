#ifndef INTERPRETER_X5_MODBUSLINK_H
#define INTERPRETER_X5_MODBUSLINK_H

// One Modbus TCP connection to port 502 of an instrument, and the lock that
// every use of it takes. Callers hold lock() around each call. libmodbus
// makes the connection; the requests and answers are framed here, so that
// an answer that is not the request's is told for what it is (another
// transaction id, protocol, function or length) rather than as the library's
// "Invalid data", and a time-out as no answer within the time allowed.
// A reconnection closes the previous connection first, so an outage costs no
// socket per attempt. The error of a failed call is kept right after it.

#include <cstdint>
#include <string>
#include <vector>

#include "SynchronizationLock.h"
#include "core/wire.h"

typedef struct _modbus modbus_t;

namespace interpreter_X5 {

class modbuslink {
 public:
  static constexpr int kPort = 502;
  // How long an answer may take to begin, and each of its pieces after
  // that: the library's defaults.
  static constexpr int kAnswerTimeoutMs = 500;

  explicit modbuslink(const std::string& address);
  ~modbuslink();
  modbuslink(const modbuslink&) = delete;
  modbuslink& operator=(const modbuslink&) = delete;

  SynchronizationLock& lock() { return m_lock; }

  // Creates the context on first use, then (re)connects: true when connected.
  bool connect();
  // Takes a connected stream socket in place of connect() (the fuzz target
  // feeds the answers through one); closed with the link.
  void adopt(int socket);
  // Read holding registers, write multiple registers, write single register:
  // the count (0 or more), or -1 with error() set.
  int readRegisters(int address, int count, uint16_t* registers);
  int writeRegisters(int address, int count, const uint16_t* registers);
  int writeRegister(int address, uint16_t value);

  // The error number of the last failed call: a system error, a Modbus
  // exception (isException) or EMBBADDATA for an answer not the request's.
  int error() const { return m_error; }
  // What it was, for the status texts and the lines: an exception by its
  // number and name ("Modbus exception 2 (Illegal data address)"), an answer
  // not the request's by what differs ("wrong transaction id 7, sent 6").
  std::string errorText() const;
  std::string describe() const;
  static std::string errorText(int number);
  static bool isException(int number);
  // The last failed call went out and got no answer, or one not its own:
  // the equipment may have applied it, whatever ended the exchange (a
  // time-out, a reset, a close without an answer). A connection found closed
  // or reset before the request went took nothing.
  bool mayHaveApplied() const;

 private:
  // One request (its PDU) and its answer's PDU: false with the error set.
  bool transact(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer);
  bool fail(int error, const std::string& why = std::string());

  std::string m_address;
  modbus_t* m_context = nullptr;
  bool m_open = false;
  uint16_t m_transaction = 0;
  int m_error = 0;
  bool m_sent = false;  // the last call's request went out whole
  std::string m_why;  // what an answer not the request's was
  SynchronizationLock m_lock;
};

// A Modbus instrument as its channels see it: its source state, and its
// status channel, which shows the link's state from the start ("connected",
// or what lost it) until a write reports its own outcome there. Every value
// it publishes carries the alarm state it is in, in one event.
class modbussource {
 public:
  modbussource(const std::string& name, wire& channels, wire& status);

  // One line and the status text when the link is lost; nothing more until
  // it answers again.
  void lost(const std::string& why);
  // Back: one line, and the status reads "connected" out of the alarm.
  void answered();
  // A register read: its channels show it, out of its fault (one line) if
  // it was in one, in error while the link is lost.
  void fresh(wire& w, const std::string& what, const VantorDDS::PropertyValue& value) {
    m_source.fresh(w, what, value);
  }
  // One register refused (a Modbus exception), or a value that cannot be
  // formed: its own channels alone, one line each.
  void fault(wire& w, const std::string& what, const std::string& why) {
    m_source.fault(w, what, why);
  }
  // The equipment took a write of value to w: w shows it, and its next read
  // is shown only where it is another value.
  void wrote(wire& w, const VantorDDS::PropertyValue& value) { m_source.wrote(w, value); }
  // Keeps w in the loss's error until a fresh value of its own.
  void keepUntilFresh(wire& w) { m_source.keepUntilFresh(w); }
  // The outcome of a write on the status channel.
  void status(const std::string& text);
  bool isLost() const { return m_source.isLost(); }
  const std::string& name() const { return m_source.name(); }
  // A write while the link is lost is refused with this, not attempted.
  std::string refusal() const;
  // A write that was sent and not answered: it may yet have reached the
  // equipment.
  static std::string unanswered(const std::string& what);

 private:
  sourcestate m_source;
  wire& m_status;
};

VantorDDS::PropertyValue propertyOf(int value);
VantorDDS::PropertyValue propertyOf(float value);
VantorDDS::PropertyValue propertyOf(bool value);
VantorDDS::PropertyValue propertyOf(const std::string& value);

}  // namespace interpreter_X5

#endif
