#ifndef DEVCTL_KELDEVICEX5_H
#define DEVCTL_KELDEVICEX5_H

// Base of the networked (X5) devices: a hardware node reached over the
// network, identified by its device-ID hash. This layer keeps what the rest
// of the library relies on (identity, address, creation from the system
// description); each model class derives from it and registers its creation
// with KEL_REGISTER_DEVICEX5_MODEL, so that models can be added without
// touching this file.

#include <cstdint>
#include <mutex>

#include "KELHardware.h"
#include "SynchronizationLock.h"

class XMLNode;
class KELDeviceX5;

// What a networked model contributes to creation from the system description.
struct KELDeviceX5Model {
  const char* name;  // as written in "type"
  KELDeviceTypes type;
  // The device of a "loopcontroller" element; its name and address are
  // already read and checked. Null when the element does not describe one.
  KELDeviceX5* (*create)(const char* name, const char* ip, const XMLNode& element,
                         KELHardware* parent);
};

class KELDeviceX5 : public KELHardware {
 public:
  // Guards the one device service that every device object shares.
  static SynchronizationLock _svcLock;
  // Guards the host collection of the networked devices.
  static std::recursive_mutex _hostCollectionLock;

  // ip: dotted IPv4 text; text that does not parse leaves the address 0.
  KELDeviceX5(const char* name, KELDeviceTypes type, const char* ip, unsigned loopSlots,
              KELHardware* parent);
  ~KELDeviceX5() override;

  // The networked model named by the element's "type" ("K93", "K71", "R88X",
  // "Q51", "J84", "R36" or "Q85") with its channels; a missing "ip" is taken
  // as "0.0.0.0". Null when "type" or "name" is missing, the type is none of
  // these, or the model is not linked in.
  static KELDeviceX5* CreateFromXML(const XMLNode& element, KELHardware* parent);

  // Model registry; false when the name is not one of the networked models or
  // is taken already.
  static bool RegisterModel(const KELDeviceX5Model& model);
  // Removes a model's creation (a test's stand-in); false when absent.
  static bool UnregisterModel(const char* name);

  // Applies one posted update: the status to the node and to the subscriber,
  // then each item as a KEL_Return to the subscriber's ProcessUpdates.
  virtual void ProcessRPCUpdateMessage(DeviceMessage* message);
  // Loop 0: the device itself; otherwise the board at that address on that
  // loop, or null.
  virtual KELHardware* GetBoard(unsigned char loop, unsigned char address);

  // The key under which KELSystem registers the device.
  virtual uint32_t deviceIDHash() const { return m_deviceIDHash; }
  // IPv4 address in network byte order.
  virtual uint32_t IPAddress() const { return m_address; }

 protected:
  void setDeviceIDHash(uint32_t hash) { m_deviceIDHash = hash; }

 private:
  uint32_t m_deviceIDHash = 0;
  uint32_t m_address = 0;
};

// Registers a networked model's creation at load time, e.g.
//   KEL_REGISTER_DEVICEX5_MODEL(K93, {"K93", KEL_K93, &createK93});
#define KEL_REGISTER_DEVICEX5_MODEL(tag, ...)                                    \
  namespace {                                                                    \
  const bool kel_devicex5_model_##tag = KELDeviceX5::RegisterModel(__VA_ARGS__); \
  }

#endif
