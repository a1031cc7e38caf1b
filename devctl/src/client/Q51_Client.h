#ifndef DEVCTL_CLIENT_Q51_CLIENT_H
#define DEVCTL_CLIENT_Q51_CLIENT_H

// The Q51's proxy on a host: each command is one call of program 20000004
// version 3 through the device's model client, under its _RPC_mutex; the
// secondary FPGA image goes over the device service.

#include "Q51.h"

class Q51_Client : public AbstractQ51 {
 public:
  explicit Q51_Client(Q51* device) : m_device(device) {}

  bool SetConfiguration(const Q51VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const Q51Output& output, KEL_Return* result) override;
  bool Calibrate(int channel, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) override;
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) override;
  // Sent as an XDR bool.
  bool SetBeamEnable(bool enable, KEL_Return* result) override;
  bool SetCompensation(const Q51Compensation& compensation, KEL_Return* result) override;
  bool ClearNVRAM(KEL_Return* result) override;
  // The bytes go into the KELNVRAMBuffer in result->Data (type 122); an
  // empty answer is -401, a missing or short buffer 15.
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  Q51* m_device;
};

#endif
