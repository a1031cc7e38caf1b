#ifndef DEVCTL_ABSTRACTDEVICEX5_H
#define DEVCTL_ABSTRACTDEVICEX5_H

// The generic commands of a networked (X5) device, and the interface of the
// object that carries them out: the RPC client proxy on a host, the
// device-resident server on the device itself. Every command takes the
// result record last and returns whether it was carried out; the detail is
// in the record.

#include "KELDeviceRecords.h"
#include "KEL_Return.h"

class KELLoopInMessage;
class KELLoopOutMessage;
class XMLNode;

// Slot order is that of the device service's peers: keep it.
class AbstractDeviceX5Sync {
 public:
  virtual bool Announce(const XMLNode& system, KEL_Return* result) = 0;
  virtual bool AddHostToUpdateList(const IPConfiguration& host,
                                   const UpdateSubscriptionList& subscriptions,
                                   KEL_Return* result) = 0;
  virtual bool RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) = 0;
  virtual bool SetIPConfiguration(const IPConfiguration& configuration, KEL_Return* result) = 0;
  virtual bool SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) = 0;
  virtual bool SetRegisterContents(const RegisterContents& registers, KEL_Return* result) = 0;
  // In: the registers to read; out: their values.
  virtual bool GetRegisterContents(RegisterContents* registers, KEL_Return* result) = 0;
  virtual bool UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) = 0;
  virtual bool UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) = 0;
  virtual bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) = 0;
  virtual bool UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) = 0;
  virtual bool Initiate(KEL_Return* result) = 0;
  virtual bool Abort(KEL_Return* result) = 0;
  virtual bool ConfigureXML(const XMLNode& configuration, KEL_Return* result) = 0;
  virtual bool UploadMap(const RTMap& map, KEL_Return* result) = 0;
  virtual bool ArmMap(KEL_Return* result) = 0;
  virtual bool InitiateMap(int first, int second, KEL_Return* result) = 0;
  virtual bool AbortMap(KEL_Return* result) = 0;
  virtual bool Discover(KEL_Return* result) = 0;
  virtual bool ClearError(KEL_Return* result) = 0;
  virtual ~AbstractDeviceX5Sync();
};

// The implementation object a device delegates to; no data of its own.
class AbstractDeviceX5 : public AbstractDeviceX5Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  // Takes the message: it is deleted, re-queued or handed on.
  virtual bool ProcessOutMessage(KELLoopOutMessage* message) = 0;
  // A generic in-message addressed to the device.
  virtual void ProcessGenericMessage(KELLoopInMessage* message) = 0;
};

#endif
