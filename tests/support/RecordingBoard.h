#ifndef TESTS_SUPPORT_RECORDINGBOARD_H
#define TESTS_SUPPORT_RECORDINGBOARD_H

// A board that keeps every in-message handed to it (a simulator's replies and
// data) instead of queueing it for a messaging thread, with helpers to send
// it loop commands as the device-resident server would.

#include <memory>
#include <mutex>
#include <vector>

#include "KELBoard.h"
#include "KELLoopMessage.h"

class RecordingBoard : public KELBoard {
 public:
  RecordingBoard(KELDeviceTypes type, unsigned char address = 5)
      : KELBoard("recorder", type, address, nullptr, 0) {}
  ~RecordingBoard() override { Shutdown(); }

  bool ProcessInMessage(KELLoopInMessage* message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.emplace_back(static_cast<KELLoopInMessage9Bit*>(message));
    return true;
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }
  // The last message received, null when none.
  KELLoopInMessage9Bit* last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.empty() ? nullptr : m_received.back().get();
  }

  // A command on loop 2 with a fresh tag, of message type 3 (code 177 and up)
  // or 4.
  KELLoopOutMessage9Bit* Command(unsigned char code, const std::vector<unsigned char>& payload) {
    return new KELLoopOutMessage9Bit(
        this, 2, address(), code, "test", payload.empty() ? nullptr : payload.data(),
        static_cast<unsigned>(payload.size()),
        code >= 177 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
  }

 protected:
  void ProcessDeviceMessage(KELLoopInMessage*) override {}
  void ProcessBoardValue(KELLoopInMessage*) override {}
  KEL_Return ProcessBoardOutput(KELLoopInMessage*) override { return KEL_Return(); }
  void ProcessBoardCalibration(KELLoopInMessage*) override {}
  void ProcessBoardConfiguration(KELLoopInMessage*) override {}

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<KELLoopInMessage9Bit>> m_received;
};

#endif
