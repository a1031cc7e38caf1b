#ifndef INTERPRETER_X5_ILBETH24_H
#define INTERPRETER_X5_ILBETH24_H

// A digital I/O station over Modbus TCP. Every polling period ten holding
// registers are read and published, one sub-wire each, each only when its
// value or alarm state changed, and the output word is written again: 0
// from the server's start until a client writes one the station takes, the
// last it took after that. So a server start sets the station's outputs to
// 0, and they come back to the last word taken after the station restarts;
// a word it refused is never sent again. A word sent and not answered may
// have been applied, and the station may serve it after a later read on a
// new connection: nothing writes the outputs until two polls running read
// the same word there, which is kept with one line, or a client's write is
// answered; a poll that cannot read them says that the previous word is
// written back. A periodic write the station refuses is
// told once, and once when it takes one again. Five output sub-wires take
// checked client writes; the outcome of every write is published on
// "string_in_modbus_status".
// A connection that fails (none made, no answer, closed, an answer that is
// not the request's) puts every channel of the station in error until a poll
// is answered for all of its registers, with one line for the loss and one
// for the return; each register then leaves the error with its own value, in
// one event. A register the station refuses (a Modbus exception) puts that
// register's channels alone in error, with one line, until it is read again;
// the poll and the writes go on. A write while the station is lost is
// refused and not sent; one sent and not answered is refused as one the
// station may still apply.
//
// Threads: the poll runs on the IDevice's own worker, writes on the writer's
// thread; the link's lock is held per register access and per write, and a
// loss is recorded before the lock is given up, so no write goes out on a
// link already found lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/interpreterdevice.h"
#include "instruments/modbus/modbuslink.h"
#include "instruments/modbus/modbuspoll.h"

namespace interpreter_X5 {

class ilbeth24 : public interpreterdevice {
 public:
  static ideviceptr createilbeth24(const std::string& name, const XMLNode& node);

  ilbeth24(const std::string& name, const char* ip, unsigned int pollingPeriod);
  // One sub-wire of owner.
  ilbeth24(KELChannelDataType type, KELChannelDataDirection direction, ilbeth24* owner);
  ~ilbeth24() override;

  // One register of the station: where it is and how a client's value is
  // checked.
  struct registerdef;

  void serviceSetConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;
  // The poll makes no further call, a pause it takes cut short.
  void beginStop() override;

  bool connected() const { return m_connected.load(); }
  // Lost since a poll failed, until a poll answers again.
  bool lost() const { return m_source->isLost(); }
  uint16_t outputWord() const { return m_outputWord.load(); }

  // One poll cycle.
  void processTimerEvent();

 private:
  enum class readoutcome { value, refused, linkFailed };
  // Under the link's lock: connected, or the loss recorded.
  bool connectLocked();
  // One register read, the caller holding the link's lock; a failed
  // connection is recorded as the station's loss before it is given up.
  readoutcome readRegister(const registerdef& r, int& value);
  void publish(const registerdef& r, int value);
  void writeProcedure(const channels::channel& c);
  // After a write of the outputs that may have applied: the word the poll
  // writes becomes the one the station holds (read the same twice running),
  // or stays (not readable).
  void settleOutputs(bool read, int value);
  void writeOutputs();

  ilbeth24* m_owner = nullptr;
  std::string m_address;
  unsigned int m_pollingPeriod = 0;
  std::unique_ptr<modbuslink> m_link;
  std::unique_ptr<modbuspoll> m_poll;  // null in a sub-wire
  std::shared_ptr<ilbeth24> m_status;           // "string_in_modbus_status"; null in a sub-wire
  std::unique_ptr<modbussource> m_source;  // null in a sub-wire
  std::atomic<bool> m_connected{false};
  std::atomic<uint16_t> m_outputWord{0};
  std::atomic<bool> m_outputsUnsure{false};  // a write of them may have applied
  int m_unsureRead = -1;           // while unsure, the word the last poll read; the link's lock
  bool m_periodicRefused = false;  // under the link's lock
};

}  // namespace interpreter_X5

#endif
