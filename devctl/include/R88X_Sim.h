#ifndef DEVCTL_R88X_SIM_H
#define DEVCTL_R88X_SIM_H

// Simulated R88X electrometer (32 channels, four ranges): stores and echoes
// its records, sends a 276-byte data record per pass or, while its stored
// configuration asks for sweeps, one sweep per pass, and answers a
// calibration command after a delay on a thread of its own.
//
// A sweep travels as a descriptor {u32 buffer index; u32 point count;
// native pointer to the sweep record} in a data-type-133 message, inside the
// process only. The receiver takes the record with TakeSweepRecord and frees
// it with FreeSweepRecord; a sweep message nobody takes frees its record
// when it is deleted.

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "X5_Sim.h"

class R88X_Sim : public X5_CalibratedSim<1140, 131> {
 public:
  static constexpr unsigned kHardwareSize = 184;
  static constexpr unsigned kConfigurationSize = 196;
  static constexpr unsigned kOutputSize = 44;
  static constexpr unsigned kCompensationSize = 260;
  static constexpr unsigned kDataSize = 276;
  static constexpr unsigned kChannels = 32;
  static constexpr unsigned kMaxSweepPoints = 1023;
  static constexpr unsigned kSweepHeadSize = 48;
  static constexpr unsigned kSweepPointSize = 128;
  static constexpr unsigned kSweepRecordSize = kSweepHeadSize + kMaxSweepPoints * kSweepPointSize;
  static constexpr unsigned kSweepBuffers = 8;  // the device's sweep history
  static constexpr unsigned kSweepDescriptorSize = 8 + sizeof(void*);
  static constexpr KEL_DataTypes kSweepType = static_cast<KEL_DataTypes>(133);

  explicit R88X_Sim(KELDeviceX5* device);
  // Wakes the calibration thread and joins it; calibrations still waiting
  // are not sent.
  ~R88X_Sim() override;

  // Each takes the simulator's lock.
  virtual bool ApplyConfiguration(const SimRecord<kConfigurationSize>& configuration,
                                  KEL_Return* result);

  // One sweep of `points` points (at most kMaxSweepPoints), while running.
  void SendSweepData(uint32_t points);
  // Sweeping while the stored configuration's acquisition mode is 6; the
  // parameter is its sweep length.
  bool SweepParameter(unsigned* parameter) override;
  void Sweep(unsigned parameter) override;

  // How long a calibration command waits before its record is sent
  // (30 s; tests shorten it). Applies to later commands.
  void SetCalibrationDelay(std::chrono::milliseconds delay);
  // Calibrations accepted and not yet sent.
  std::size_t pendingCalibrations();

  struct SweepDescriptor {
    uint32_t buffer = 0;
    uint32_t points = 0;
    unsigned char* record = nullptr;
  };
  // The descriptor of a sweep message's payload; false for another payload.
  static bool ReadSweepDescriptor(const unsigned char* payload, unsigned length,
                                  SweepDescriptor* descriptor);
  // The record of a sweep message, now the caller's; null when the message
  // is no sweep or its record was taken already.
  static unsigned char* TakeSweepRecord(KELLoopInMessage* message);
  static void FreeSweepRecord(unsigned char* record);

 protected:
  void Execute(Command& command) override;
  SimRecord<kCalibrationsSize> ClearedCalibrationsLocked() const override;
  void BuildData(std::vector<KELLoopInMessage9Bit*>* out) override;

 private:
  void CalibrationLoop();

  SimRecord<kHardwareSize> m_hardware{};
  SimRecord<kConfigurationSize> m_configuration{};
  SimRecord<kOutputSize> m_output{};
  SimRecord<kCompensationSize> m_compensation{};

  // Delayed calibrations, all under m_lock: the times they are due.
  std::chrono::milliseconds m_calibrationDelay{30000};
  std::multiset<std::chrono::steady_clock::time_point> m_calibrationsDue;
  bool m_closing = false;
  std::condition_variable m_wake;
  std::thread m_calibrator;  // started by the first calibration command
};

#endif
