#ifndef TESTS_DEVCTL_BOARDS_MODELRIG_H
#define TESTS_DEVCTL_BOARDS_MODELRIG_H

// A board model on the fake controller with a real numbered loop and a
// scripted board device (BoardFixture.h), an observer that logs what each
// typed handler received, and Python's struct.pack as the reference for the
// bytes a command carries.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BoardFixture.h"

namespace modeltest {

using boardtest::Bytes;
using boardtest::FakeBoardDevice;
using boardtest::FakeController;
using boardtest::g_log;
using boardtest::PollFor;
using boardtest::Record;
using boardtest::WaitFor;

// struct.pack(<arguments>) as Python packs it.
inline Bytes StructPack(const std::string& arguments) {
  const std::string command = std::string(OSTRO_PYTHON) +
                              " -c \"import struct,sys; sys.stdout.buffer.write(struct.pack(" +
                              arguments + "))\"";
  Bytes out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  int c;
  while ((c = std::fgetc(pipe)) != EOF) out.push_back(static_cast<unsigned char>(c));
  ::pclose(pipe);
  return out;
}

// One handler call an observer saw.
struct Seen {
  std::string handler;
  Bytes record;
};

// Records what an observer's typed handlers received, in order.
class SeenLog {
 public:
  void add(const std::string& handler, const void* record, unsigned size) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto* bytes = static_cast<const unsigned char*>(record);
    m_seen.push_back({handler, bytes ? Bytes(bytes, bytes + size) : Bytes{}});
    m_cond.notify_all();
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_seen;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_seen.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Seen> m_seen;
};

// A model on the rig, connected, with the commands of the start cleared.
template <class Board>
class ModelTest : public ::testing::Test {
 protected:
  static constexpr unsigned char kLoop = 2;
  static constexpr unsigned char kAddress = 6;

  void SetUp() override {
    g_log.clear();
    board = new Board("model", kAddress, rig.loop);
    rig.loop->AddSubDevice(board, kAddress);
    ASSERT_TRUE(board->StartUp());
    ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
    ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));
    rig.controller->clearSent();
  }

  FakeController::Sent LastSent() {
    auto sent = rig.controller->sent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? FakeController::Sent{} : sent.back();
  }

  // Answers every command with `code` by `payload` (or an error when `error`
  // is not 0); other commands get the device's default answer.
  void AnswerWith(unsigned char code, Bytes payload, short error = 0) {
    rig.device->setScript([=](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
      if (command.GetCommand() != code) return false;
      if (error)
        device.error(command, error, "refused");
      else
        device.reply(command, payload);
      return true;
    });
  }

  // Takes the observer off the board and returns once the board's thread
  // is out of it, so that a test's own observer may go. The board tells
  // its observer after the requester; its thread handles replies one after
  // another, so a read answered after the detach completes only when every
  // earlier reply is done with.
  void DetachObserver() {
    board->setApplicationSubscriber(nullptr);
    KEL_Return done;
    board->GetValue(&done);
  }

  // Waits for the asynchronous callbacks logged so far plus `more`.
  bool WaitCallbacks(size_t count) { return g_log.waitCount(count); }

  boardtest::BoardRig rig{kLoop};
  Board* board = nullptr;
};

}  // namespace modeltest

#endif
