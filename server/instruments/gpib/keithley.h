#ifndef INTERPRETER_X5_KEITHLEY_H
#define INTERPRETER_X5_KEITHLEY_H

// A source-measure unit on GPIB. Clients set the source mode, level and
// compliance; true on "digital_out_initiate" resets the instrument, sends
// the whole configuration in one command, switches the output on and
// triggers it; false switches the output off; "string_out_command" goes to
// the instrument unchanged. After every GPIB call "digital_in_error" tells
// whether it succeeded (true for success).
//
// Threads: no worker; each write runs its GPIB calls on the writer's thread
// under the IDevice's own lock, so two writers' sequences do not interleave.
// The GPIB status is per thread and is read right after each call.

#include <mutex>
#include <string>

#include "core/interpreterdevice.h"
#include "instruments/gpib/gpib.h"

namespace interpreter_X5 {

class keithley : public interpreterdevice {
 public:
  static ideviceptr createkeithley(const std::string& name, const XMLNode& node);

  keithley(const std::string& name, int32_t board, uint16_t address,
           gpib::library& bus = gpib::system());
  // One sub-wire of owner.
  keithley(KELChannelDataType type, KELChannelDataDirection direction, keithley* owner);
  ~keithley() override;

  void serviceSet(channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;

  float complianceVoltage() const;
  void complianceVoltage(float volts);

 protected:
  bool success();
  bool operate(bool on);
  bool run();
  bool stopK();
  bool reset();
  bool sendTrigger();
  bool sendCommand(const std::string& text);
  bool configure();

 private:
  bool send(const std::string& text);

  keithley* m_owner = nullptr;
  gpib::library* m_bus = nullptr;
  int32_t m_board = 0;
  uint16_t m_address = 0;
  int32_t m_sourceMode = 0;
  float m_sourceLevel = 0.0f;
  float m_compliance = 0.0f;
  std::recursive_mutex m_lock;  // one write's GPIB sequence at a time
};

}  // namespace interpreter_X5

#endif
