#ifndef DEVCTL_K71_H
#define DEVCTL_K71_H

// The K71 real-time controller: an X5 device with no commands of its own
// (program 20000007 version 1 answers only its null and version procedures).
// It is started, supervised and configured through the device service; its
// one record, the hardware configuration (115), goes to its observer.

#include <atomic>
#include <memory>

#include "KELDeviceX5Model.h"

class AbstractK71Sync {
 public:
  virtual ~AbstractK71Sync();
};

class AbstractK71 : public AbstractK71Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class K71 : public KELDeviceX5ModelT<K71, AbstractK71> {
 public:
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(115);

  K71(const char* name, const char* ip, KELDeviceTypes type, KELHardware* parent,
      KELSystem* system);
  ~K71() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractK71* NewClient(K71* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  K71HardwareConfiguration hardwareConfiguration() const;

 private:
  K71HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
};

extern template class KELDeviceX5ModelT<K71, AbstractK71>;

class K71Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessHardwareConfiguration(K71HardwareConfiguration* configuration);
};

// A K71 channel: only "internal" memory channels.
class K71Channel : public KELDeviceX5Channel {
 public:
  K71Channel(const char* name, const char* wire);
  void SetKELHardware(KELHardware* hardware) override;
  K71* device() const { return m_device; }

 private:
  K71* m_device = nullptr;
};

#endif
