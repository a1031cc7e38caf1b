/*
 * Flattens each in-message into a plain record of values that stays valid after the message is
 * deleted. Records gather in arrival order under a mutex until a test takes them, which empties
 * the list, so each is handed out once.
 */
#ifndef TESTS_SUPPORT_RECORDINGDEVICEX5_H
#define TESTS_SUPPORT_RECORDINGDEVICEX5_H

// A networked device that keeps a copy of every in-message reaching
// DoProcessInMessage (and frees the message, as a device does): what a
// simulator answered, byte for byte. No thread, no network.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"

namespace recording {

struct Received {
  unsigned char status = 0;  // bit 0 connected, 1 pending, 2 error
  short error = 0;
  std::string errorText;
  int dataType = 0;
  int messageType = 0;
  uint32_t tag = 0;
  unsigned char loop = 0;
  unsigned char address = 0;
  bool answersRequest = false;
  bool persistent = false;
  std::vector<unsigned char> payload;
};

class RecordingDeviceX5 : public KELDeviceX5 {
 public:
  explicit RecordingDeviceX5(KELDeviceTypes type, const char* name = "sim")
      : KELDeviceX5("127.0.0.1", name, type, 0, nullptr, nullptr) {}
  // Called here because virtual calls made from the base destructor would no longer reach this
  // class's overrides.
  ~RecordingDeviceX5() override { Shutdown(); }

  void MessagingLoop() override {}
  bool StartUp() override { return true; }

  void DoProcessInMessage(KELLoopInMessage* message) override {
    Received r;
    // Null for a message of another class: status, dataType, loop and persistent then keep their
    // defaults.
    auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
    if (nine) {
      r.status = nine->GetStatus();
      r.dataType = static_cast<int>(nine->GetDataType());
      r.loop = nine->GetLoopNumber();
      r.persistent = nine->IsPersistentMessage();
    }
    r.error = message->GetErrorCode();
    if (message->GetErrorMessage()) r.errorText = message->GetErrorMessage();
    r.messageType = static_cast<int>(message->GetMessageType());
    r.tag = message->GetTag();
    r.address = message->GetAddress();
    r.answersRequest = message->GetOutMessage() != nullptr;
    const KELLoopMessage::Message data = message->GetData();
    // Without data the payload stays empty, the same as for a length of 0.
    if (data.data) r.payload.assign(data.data, data.data + data.length);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_received.push_back(std::move(r));
    }
    // Comes last: nine and message point to the same object, read until here.
    delete message;
  }

  std::vector<Received> Take() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<Received> out;
    // Swapping leaves m_received empty, so a second call returns only what arrived in between.
    out.swap(m_received);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<Received> m_received;
};

}  // namespace recording

#endif
