#ifndef TESTS_DEVCTL_BOARDS_IORIG_H
#define TESTS_DEVCTL_BOARDS_IORIG_H

// The analog and digital I/O boards on the model rig: a scripted board
// whose records the test sets, fast-I/O messages as a controller sends
// them, replies held back to be answered later, an injected wall clock for
// the output ramps, and numpy's float32 arithmetic as the reference for
// values the library computes in single precision.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "KELChannel.h"
#include "KELRecordFloat.h"
#include "ModelRig.h"

namespace iotest {

using namespace modeltest;

// The float32 values of the Python list `r` that `code` builds (numpy as np).
inline std::vector<float> Float32s(const std::string& code) {
  const std::string command = std::string(OSTRO_PYTHON) + " -c \"import numpy as np,struct,sys; " +
                              code +
                              "; sys.stdout.buffer.write(struct.pack('<%df' % len(r), *r))\"";
  std::vector<float> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  unsigned char word[4];
  while (std::fread(word, 1, 4, pipe) == 4) out.push_back(KELRecordFloat(word));
  ::pclose(pipe);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Test access to the fast-I/O command, which only controllers send.
template <class Board>
class Probe : public Board {
 public:
  using Board::Board;
  using KELBoard::SendCommand;
};

template <class Board>
class IOTest : public ModelTest<Probe<Board>> {
 protected:
  using Base = ModelTest<Probe<Board>>;

  IOTest() { clock.setMillis(5000000); }

  void SetUp() override {
    Base::SetUp();
    this->rig.controller->stampSent([] { return static_cast<int>(CurrentTimeMilliseconds()); });
    this->rig.device->setScript([this](FakeBoardDevice& device,
                                       const KELLoopOutMessage9Bit& command) {
      std::lock_guard<std::mutex> guard(mutex);
      const unsigned char code = command.GetCommand();
      if (command.GetMessageType() == KEL_MessageBoardDevice && held[code] > 0) {
        --held[code];
        Bytes raw = fakeloop::Bytes(const_cast<KELLoopOutMessage9Bit&>(command).GetRawMessage());
        auto copy = std::make_unique<KELLoopOutMessage9Bit>(nullptr, 4096);
        copy->DecodeMessage(raw.data(), static_cast<unsigned>(raw.size()));
        pending.push_back(std::move(copy));
        return true;
      }
      if (command.GetMessageType() == KEL_MessageBoardDevice && failing.count(code)) {
        device.error(command, failing[code], "refused");
        return true;
      }
      const int key = command.GetMessageType() == KEL_MessageBoardDevice ? kDevice + code : code;
      if (!records.count(key)) return false;
      device.reply(command, records[key]);
      return true;
    });
  }
  // The board stops first: it keeps its channels' notices until it goes.
  // The device's thread runs this fixture's script: it stops before the
  // fixture's members go.
  void TearDown() override {
    this->board->Shutdown();
    KELChannel::ClearKELChannelCollection(this->board);
    this->rig.device->stop();
  }

  // The answer to a system command (GETOUTPUT, SENDIO, FASTIO...).
  void SetRecord(unsigned char code, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    records[code] = bytes;
  }
  // The answer to a device command.
  void SetDeviceReply(unsigned char code, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    records[kDevice + code] = bytes;
  }
  // The next `count` device commands with `code` are held until Release.
  void Hold(unsigned char code, int count = 1) {
    std::lock_guard<std::mutex> guard(mutex);
    held[code] = count;
  }
  void Fail(unsigned char code, short error) {
    std::lock_guard<std::mutex> guard(mutex);
    failing[code] = error;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> guard(mutex);
    return pending.size();
  }
  // Answers the oldest held command.
  void Release() {
    std::unique_ptr<KELLoopOutMessage9Bit> command;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (pending.empty()) return;
      command = std::move(pending.front());
      pending.erase(pending.begin());
    }
    this->rig.device->reply(*command, Bytes{});
  }
  // One fast-I/O message, then a command the board answers after it.
  void Fast(const Bytes& payload, void (*callback)(KEL_Return) = nullptr) {
    SetRecord(KELBoard::FASTIO, payload);
    EXPECT_TRUE(this->board->SendCommand(KELBoard::SystemCommand(KELBoard::FASTIO, "FASTIO"),
                                         KELPayload::Empty(), KEL_PriorityHigh, callback));
    KEL_Return result;
    EXPECT_TRUE(this->board->Reset(&result));
  }
  std::vector<FakeController::Sent> SentWith(unsigned char code) {
    std::vector<FakeController::Sent> out;
    for (const auto& sent : this->rig.controller->sent())
      if (sent.code == code && sent.type == KEL_MessageBoardDevice) out.push_back(sent);
    return out;
  }
  bool WaitSentDevice(unsigned char code, size_t count) {
    return PollFor([&] { return SentWith(code).size() >= count; });
  }
  // The record a served type posts now.
  Bytes Served(uint32_t type) {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(type);
    unsigned size = 0;
    if (this->board->dataByType(&item, &size) != None || !size) return {};
    const auto* bytes = static_cast<const unsigned char*>(item.bytes);
    return Bytes(bytes, bytes + size);
  }
  // Channels of the board from "channel" elements.
  void AddChannels(const std::string& channels) {
    XMLNode element =
        XMLNode::parseString(("<board><channels>" + channels + "</channels></board>").c_str());
    KELChannel::CreateChannelFromXml(this->board, element);
  }
  KELChannel* Channel(const char* name) {
    for (KELChannel* channel : KELChannel::GetKELChannelCollection(this->board))
      if (std::strcmp(channel->GetName(), name) == 0) return channel;
    return nullptr;
  }

  static constexpr int kDevice = 1000;
  FakeClock clock;
  std::mutex mutex;
  std::map<int, Bytes> records;
  std::map<unsigned char, int> held;
  std::map<unsigned char, short> failing;
  std::vector<std::unique_ptr<KELLoopOutMessage9Bit>> pending;
};

// What a refused channel wire throws, as the model formats it.
inline std::string Refusal(const char* model, const std::string& name, const std::string& wire) {
  char expected[200];
  std::snprintf(expected, sizeof expected, "Invalid wire assignment in %s channel %s : %s", model,
                name.c_str(), wire.c_str());
  return expected;
}

// The text a wire throws, or "" when accepted (the channel is then kept in `made`).
inline std::string TryWire(KELHardware* board, const char* wire,
                           std::unique_ptr<KELChannel>* made = nullptr) {
  XMLNode element = XMLNode::createXMLTopNode("channel");
  element.addAttribute("name", "c");
  element.addAttribute("wire", wire);
  try {
    std::unique_ptr<KELChannel> channel(KELChannel::CreateIndividualChannelFromXml(board, element));
    if (made) *made = std::move(channel);
    return "";
  } catch (const char* text) {
    return text;
  }
}

}  // namespace iotest

#endif
