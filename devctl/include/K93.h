#ifndef DEVCTL_K93_H
#define DEVCTL_K93_H

// The K93 real-time controller: an X5 device carrying an interlock board and
// an NVRAM that keeps the last time-slice sample of its real-time process.
// Its commands drive the interlock board and read or clear the NVRAM
// (program 20000006 version 1); its records are the hardware configuration
// (113) and the auxiliary readbacks (114). On a host the commands go to the
// proxy K93_Client; on the device to the endpoint K93_EP.

#include <atomic>
#include <cstdint>
#include <memory>

#include "KELDeviceX5Model.h"
#include "KELInterlockBoard.h"

// The model's synchronous commands.
class AbstractK93Sync {
 public:
  virtual bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) = 0;
  virtual bool ClearNVRAM(KEL_Return* result) = 0;
  // length 0: the sample found by the NVRAM recovery; 0xFFFFFFFF: all of it.
  // result->Data: a KELNVRAMBuffer (capacity in, bytes written out).
  virtual bool ReadNVRAM(unsigned int length, KEL_Return* result) = 0;
  virtual ~AbstractK93Sync();
};

class AbstractK93 : public AbstractK93Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class K93 : public KELDeviceX5ModelT<K93, AbstractK93> {
 public:
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(113);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(114);
  static constexpr KEL_DataTypes kNVRAMDataType = static_cast<KEL_DataTypes>(122);
  static constexpr unsigned char kSendInterlockCommand = 10;
  static constexpr unsigned char kClearNVRAM = 14;
  static constexpr unsigned char kReadNVRAM = 15;
  static constexpr uint32_t kReadNVRAMAll = 0xFFFFFFFF;

  // loops: 10 for a K93 of the system description, 5 for a discovered one.
  K93(const char* name, const char* ip, KELDeviceTypes type, unsigned loops, KELHardware* parent,
      KELSystem* system);
  ~K93() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractK93* NewClient(K93* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // SendInterlockCommand: asynchronous (queued as "K93_SendInterlockCommand")
  // and synchronous; a loop number above numberOfLoops() is refused with -910.
  bool SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool ClearNVRAM(KEL_Return* result) override;
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool ReadNVRAMSample(KEL_Return* result) override;
  bool ReadNVRAMAll(KEL_Return* result) override;

  KELInterlockBoard& interlockBoard() { return m_interlockBoard; }
  K93HardwareConfiguration hardwareConfiguration() const;
  K93AuxiliaryReadbacks auxiliaryReadbacks() const;

 private:
  K93AuxiliaryReadbacks m_auxiliaryReadbacks{};
  std::atomic<bool> m_auxiliaryReadbacksChanged{false};
  K93HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  KELInterlockBoard m_interlockBoard;
};

extern template class KELDeviceX5ModelT<K93, AbstractK93>;

// The update observer of a K93.
class K93Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessHardwareConfiguration(K93HardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(K93AuxiliaryReadbacks* readbacks);
};

// A K93 channel: only "internal" memory channels; the K93 has no hardware
// channels.
class K93Channel : public KELDeviceX5Channel {
 public:
  K93Channel(const char* name, const char* wire);
  void SetKELHardware(KELHardware* hardware) override;
  K93* device() const { return m_device; }

 private:
  K93* m_device = nullptr;
};

#endif
