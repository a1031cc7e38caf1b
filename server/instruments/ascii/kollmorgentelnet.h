#ifndef INTERPRETER_X5_KOLLMORGENTELNET_H
#define INTERPRETER_X5_KOLLMORGENTELNET_H

// A servo drive commanded in its text language through the channels of
// another IDevice, as a rule an asciiclient: commands are client writes of
// the write channel, answers are read back from the read channel, and the
// transport's status and error channels are mirrored on sub-wires of this
// IDevice.
//
// Threads: the poll (commanded velocity and feedback position, about once a
// second) and the stop loop run on the IDevice's own one-thread worker; every
// other client write runs its exchanges on the writer's thread. The exchange
// lock makes single command/answer exchanges one at a time; sequences (a
// command and its "MT.SET", the steps of a move) are not atomic.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SynchronizationLock.h"
#include "idevices/interpreterdevice.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class kollmorgentelnet : public interpreterdevice {
 public:
  // Attribute names of the transport's channels: write, read, status, error.
  static const char* const inputchnlabels[4];
  static const int numinputchannels;  // 4

  static ideviceptr createkollmorgen(const std::string& name, const XMLNode& node);

  kollmorgentelnet(const std::string& name, const std::vector<std::string>& inputchannels);
  // One sub-wire of owner.
  kollmorgentelnet(KELChannelDataType type, KELChannelDataDirection direction,
                   kollmorgentelnet* owner);
  ~kollmorgentelnet() override;

  void serviceSetConst(const channels::channel& c) override;
  void clientUpdateConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;

  // One command/answer exchange: false when no answer came within 2000 ms.
  bool kollSendReceive(const std::string& command, std::string& response);
  // One command the drive must accept, optionally confirmed by "MT.SET".
  bool setKoll(std::string command, bool set);
  // One query whose number (scanned with format) goes to the target sub-wire.
  void kollQuery(const std::string& command, const std::string& target, const char* format);
  // One poll cycle.
  void processTimerEvent();

 private:
  void moveSequence();
  void stopLoop();
  // Waits ms unless the IDevice stops meanwhile; false once it stops.
  bool pause(long ms);

  kollmorgentelnet* m_owner = nullptr;
  std::vector<std::string> m_inputnames;
  std::unique_ptr<vantor::active_object> m_worker;
  SynchronizationLock m_exchangeLock;

  // Motion-task parameters, written by clients on any thread and read by the
  // move sequence.
  std::atomic<int> m_task{0};
  std::atomic<float> m_position{0.0f};
  std::atomic<int> m_profile{0};
  std::atomic<int> m_table{0};

  std::atomic<bool> m_stopping{false};
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseWake;
};

}  // namespace interpreter_X5

#endif
