#ifndef TESTS_SUPPORT_STUBNODE_H
#define TESTS_SUPPORT_STUBNODE_H

// A hardware node that does nothing of its own: no threads, every message
// refused, no data. Test nodes derive from it and override what they need.

#include "KELHardware.h"

class StubNode : public KELHardware {
 public:
  StubNode(const char* name, KELDeviceTypes type, KELHardware* parent = nullptr,
           unsigned subDeviceSlots = 0)
      : KELHardware(name, type, subDeviceSlots, parent, nullptr) {}

  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{deviceType(), 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }
};

#endif
