#ifndef INTERPRETER_X5_KOLLMORGEN_H
#define INTERPRETER_X5_KOLLMORGEN_H

// A servo drive over Modbus TCP. Every drive parameter of the parameter map
// is a sub-wire; a poll on the IDevice's own worker reads the 30 polled
// parameters one by one and publishes each when its value or alarm state
// changed; a client write is checked,
// encoded and written, and its outcome and the drive's last command error
// are published on two status sub-wires. A connection that fails (none
// made, no answer, closed, an answer that is not the request's) puts every
// channel of the drive in error until a poll is answered for all of its
// parameters, with one line for the loss and one for the return; each
// parameter then leaves the error with its own value, in one event. A
// parameter the drive refuses (a Modbus exception) puts its own channels
// alone in error, with one line, until it is read again; the poll and the
// writes go on. A value scaled with a scale parameter the drive did not give
// (refused, or 0) is in error until the scale is read again. A write while
// the drive is lost is refused and not sent; one sent and not answered is
// refused as one the drive may still apply. A taken write's command error
// read or acknowledgement left unanswered loses the drive there, so that no
// later request is sent on the connection that still owes that answer.
//
// Threads: the poll runs on the worker, writes on the writer's thread. The
// link's lock is held for one whole parameter read and one whole write
// procedure, and around every connection attempt; the 2 ms pauses between
// parameters are taken without it. A loss is recorded before the lock is
// given up, so no write goes out on a link already found lost.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/interpreterdevice.h"
#include "instruments/modbus/kollmorgenparameters.h"
#include "instruments/modbus/modbuslink.h"
#include "instruments/modbus/modbuspoll.h"

namespace interpreter_X5 {

class kollmorgen : public interpreterdevice {
 public:
  static ideviceptr createkollmorgen(const std::string& name, const XMLNode& node);

  kollmorgen(const std::string& name, const char* ip, unsigned int pollingPeriod);
  // One sub-wire of owner.
  kollmorgen(KELChannelDataType type, KELChannelDataDirection direction, kollmorgen* owner);
  ~kollmorgen() override;

  void serviceSetConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;
  // The poll makes no further call, a pause it takes cut short.
  void beginStop() override;

  bool connected() const { return m_connected.load(); }
  // Lost since a poll failed, until a poll answers again.
  bool lost() const { return m_source->isLost(); }
  kollmorgenmap::scales scaleParameters() const;

  // One run of the poll.
  void processTimerEvent();

 private:
  enum class readoutcome { value, refused, linkFailed, stopped };
  // Under the link's lock: connected, or the loss recorded.
  bool connectLocked();
  // Under the link's lock: its connection failed. The loss is recorded
  // before the lock is given up, so that nothing more goes out on it.
  void linkLostLocked(const std::string& why);
  // One polled parameter read and decoded into out, and shown where show
  // says so; a failed connection is recorded as the drive's loss before the
  // link's lock is given up.
  readoutcome readParameter(const kollmorgenmap::parameter& p, VantorDDS::PropertyValue& out,
                            bool show);
  // Caller holds the lock. A stop's beginning ends it between two reads.
  int readFaultList(VantorDDS::PropertyValue& out);
  void setScale(kollmorgenmap::scalerole role, int32_t value);
  void publish(const kollmorgenmap::parameter& p, const VantorDDS::PropertyValue& v);
  void writeProcedure(const channels::channel& c);
  void publish(const std::string& wire, const std::string& text);

  kollmorgen* m_owner = nullptr;
  std::string m_address;
  unsigned int m_pollingPeriod = 0;
  std::unique_ptr<modbuslink> m_link;
  std::unique_ptr<modbuspoll> m_poll;  // null in a sub-wire
  std::shared_ptr<kollmorgen> m_status;           // "string_in_modbus_status"; null in a sub-wire
  std::unique_ptr<modbussource> m_source;  // null in a sub-wire
  std::atomic<bool> m_connected{false};
  kollmorgenmap::scales m_scales;  // guarded by the link's lock
};

}  // namespace interpreter_X5

#endif
