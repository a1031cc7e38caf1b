#ifndef DEVCTL_CLIENT_KELDEVICEX5_CLIENT_H
#define DEVCTL_CLIENT_KELDEVICEX5_CLIENT_H

// The implementation object of a networked device on a host: each generic
// command becomes one call of the device service (program 20000001 version
// 4) through the device's RPC client, and loop messages for boards behind
// the device travel whole by procedure 256. Every call of one device runs
// under the device's client lock, held for the whole exchange.

#include "AbstractDeviceX5.h"

class KELDeviceX5;

class KELDeviceX5_Client : public AbstractDeviceX5 {
 public:
  explicit KELDeviceX5_Client(KELDeviceX5* device);
  ~KELDeviceX5_Client() override;

  bool Announce(const XMLNode& system, KEL_Return* result) override;
  bool AddHostToUpdateList(const IPConfiguration& host, const UpdateSubscriptionList& subscriptions,
                           KEL_Return* result) override;
  bool RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) override;
  // The device's stored configuration becomes the one given, whatever the
  // answer, unless the device answers -913.
  bool SetIPConfiguration(const IPConfiguration& configuration, KEL_Return* result) override;
  bool SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) override;
  bool SetRegisterContents(const RegisterContents& registers, KEL_Return* result) override;
  // The values are copied over the caller's pairs only when the device
  // answers as many as were asked; otherwise -401.
  bool GetRegisterContents(RegisterContents* registers, KEL_Return* result) override;
  bool UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) override;
  bool Initiate(KEL_Return* result) override;
  bool Abort(KEL_Return* result) override;
  bool ConfigureXML(const XMLNode& configuration, KEL_Return* result) override;
  bool UploadMap(const RTMap& map, KEL_Return* result) override;
  bool ArmMap(KEL_Return* result) override;
  bool InitiateMap(int first, int second, KEL_Return* result) override;
  bool AbortMap(KEL_Return* result) override;
  bool Discover(KEL_Return* result) override;
  bool ClearError(KEL_Return* result) override;

  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  void ProcessGenericMessage(KELLoopInMessage* message) override;

 private:
  KELDeviceX5* m_device;
};

#endif
