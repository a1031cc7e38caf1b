// A Modbus TCP peer of the tests on libmodbus: a register image of 65536
// holding registers served on port 502 of a loopback address of the test's
// own (127.0.0.N), so that tests run in parallel. Every write request it
// receives is recorded. Stopping it closes every connection, as a station
// that is switched off would.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace testsupport {

class ModbusPeer {
 public:
  struct write {
    int address;
    std::vector<uint16_t> values;
    bool operator==(const write& o) const { return address == o.address && values == o.values; }
  };

  // Made frozen (see freeze), it serves nothing until thawed: what a test
  // gives it first is what a station connecting at once is answered.
  explicit ModbusPeer(const std::string& address, bool frozen = false);
  ~ModbusPeer();
  ModbusPeer(const ModbusPeer&) = delete;
  ModbusPeer& operator=(const ModbusPeer&) = delete;

  // False when the port could not be bound; why() says why.
  bool listening() const { return m_listen >= 0; }
  std::string why() const { return m_why; }

  void set(int address, const std::vector<uint16_t>& values);
  std::vector<uint16_t> get(int address, int count);
  std::vector<write> writes();
  void clearWrites();
  // Connections accepted so far.
  int connections();
  // Register reads answered with this Modbus exception code (0: answered).
  void answerReadsWith(int exception);
  // Reads and writes that touch this register answered with the exception
  // (0: served again), as a station whose firmware lacks the register.
  void answerRegisterWith(int address, int exception);
  // Register writes answered with the exception and not applied (0: taken
  // again); they are still recorded among writes().
  void refuseWritesWith(int exception);
  // The next write beginning at this register whose last word is value is
  // applied and answered ms late, as a station busy with it; nothing else is
  // served meanwhile.
  void answerWriteLate(int address, uint16_t value, int ms);
  // The next write beginning at this register whose last word is value is
  // applied, and its connection closed (or reset) without an answer, as
  // equipment that restarts its Modbus task after taking a write.
  void applyWriteAndClose(int address, uint16_t value, bool reset = false);
  // The next write of value to this register is taken and neither applied
  // nor answered until `reads` reads of the register on other connections
  // were answered (with the word before); then it is applied, and answered
  // if its connection is still open. Modbus/TCP orders nothing across
  // connections: a station may serve a new connection's read first.
  void applyWriteAfterReads(int address, uint16_t value, int reads);
  // Every answer carries another transaction id than its request's (0:
  // the request's again), as a gateway that mixes up its clients.
  void answerWithWrongTransaction(bool wrong);
  // Requests served so far.
  int requests();
  // The longest an answer took since the last call, in ms, from its
  // request's arrival (the kernel's time: a peer slowed before it read the
  // request counts) to its sending; then forgotten.
  int takeSlowestAnswerMs();
  // Frozen: nothing is read or answered (the kernel still takes connections
  // and requests), as a stopped process; thawed, it serves what waited.
  void freeze(bool frozen);

 private:
  void serve();

  modbus_t* m_context = nullptr;
  modbus_mapping_t* m_mapping = nullptr;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::string m_why;
  std::mutex m_mutex;  // guards the image, the writes and the count
  std::vector<write> m_writes;
  int m_connections = 0;
  int m_readException = 0;
  int m_writeException = 0;
  std::map<int, int> m_registerExceptions;
  std::map<std::pair<int, uint16_t>, int> m_lateWrites;
  std::map<std::pair<int, uint16_t>, bool> m_closingWrites;  // reset rather than closed
  // applyWriteAfterReads: the write awaited, then the one taken and waiting.
  struct deferredwrite {
    int address = -1;
    uint16_t value = 0;
    int reads = 0;
    int fd = -1;  // its connection, -1 once closed
    std::vector<uint8_t> query;
  };
  deferredwrite m_deferred;
  bool m_deferring = false;  // m_deferred taken, waiting for its reads
  bool m_wrongTransaction = false;
  int m_requests = 0;
  int m_slowestMs = 0;
  bool m_frozen = false;
  std::thread m_thread;
};

// A station that is switched on but does not answer: port 502 of the address
// takes connections (the kernel completes them) and nothing is ever read or
// answered.
class SilentModbusPeer {
 public:
  explicit SilentModbusPeer(const std::string& address);
  ~SilentModbusPeer();
  SilentModbusPeer(const SilentModbusPeer&) = delete;
  SilentModbusPeer& operator=(const SilentModbusPeer&) = delete;
  bool listening() const { return m_listen >= 0; }
  std::string why() const { return m_why; }

 private:
  int m_listen = -1;
  std::string m_why;
};

// The number of sockets this process holds open.
int openSockets();

}  // namespace testsupport
