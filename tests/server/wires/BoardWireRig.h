// The loop-board wire tests' rig: a "vantor" engine whose K22 is the fake
// K22 on 127.0.0.1, with real board models on loop 2 and channels on their
// wires. Records reach the boards as the controller's fast updates or as
// replies to their commands; the fake keeps every command it was sent.
// Record bytes come from Python's struct.pack.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "FakeK22.h"
#include "K22.h"
#include "KELBoard.h"
#include "LogLines.h"
#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "wires/vantorservice.h"

namespace boardwires {

namespace fs = std::filesystem;
using fakek22::Bytes;
using loopwire::Command;
using namespace interpreter_X5;

// struct.pack(<arguments>) as Python packs it.
inline Bytes pack(const std::string& arguments) {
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

inline bool waitFor(const std::function<bool()>& condition) {
  return testsupport::eventually(condition, 30);
}

constexpr uint8_t kLoop = 2;

// A channel write and the one command it must send first.
struct setting {
  const char* channel;
  double written;
  uint8_t command;
  const char* payload;  // struct.pack arguments, at least two bytes
};

struct boardspec {
  std::string model, name;
  uint8_t address;
  std::vector<std::pair<std::string, std::string>> channels;  // name, wire
};

class BoardWireRig : public ::testing::Test {
 public:
  void TearDown() override {
    if (engine) engine->stop();
    engine.reset();
    testsupport::resetEngineState();
    if (!previousDir.empty()) fs::current_path(previousDir);
  }

  // Starts the engine with these boards, all of them reported present.
  void start(const std::vector<boardspec>& boards) {
    uint16_t present = 0;
    std::string text =
        "<system type=\"vantor\">\n<loopcontrollers>\n"
        "<loopcontroller type=\"K22\" name=\"ctl\" ip=\"127.0.0.1\" port=\"" +
        std::to_string(fake.port()) +
        "\" timeout=\"2000\" retry=\"0\" updateRate=\"1\" updatePort=\"" +
        std::to_string(fakek22::FreeUdpPort()) +
        "\">\n<loops><loop number=\"2\" name=\"loopB\"><boards>\n";
    for (const boardspec& b : boards) {
      present |= uint16_t(1u << b.address);
      text += "<board type=\"" + b.model + "\" name=\"" + b.name + "\" address=\"" +
              std::to_string(b.address) + "\">\n<channels>\n";
      for (const auto& c : b.channels)
        text += "<channel name=\"" + c.first + "\" wire=\"" + c.second + "\"/>\n";
      text += "</channels>\n</board>\n";
    }
    text += "</boards></loop></loops></loopcontroller>\n</loopcontrollers>\n</system>\n";
    fake.setWord(13, present);
    previousDir = fs::current_path();
    fs::current_path(dir.path());  // the engine writes "tempsystem.xml" here
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
    const fs::path path = dir.path() / "system.xml";
    std::ofstream(path) << text;
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    testsupport::LogLines::clear();
    setEngineLogHook(&testsupport::LogLines::hook);
    try {
      engine = engineX5::initialize(path, nullptr);
    } catch (const std::string& text) {
      std::string lines;
      for (const std::string& line : log()) lines += line + "\n";
      FAIL() << text << "\n" << lines;
    }
    ASSERT_TRUE(engine);
    service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    testsupport::LogLines::clear();
    // The engine took the log hook for its own log channel.
    setEngineLogHook(&testsupport::LogLines::hook);
    ASSERT_TRUE(engine->start());
    testsupport::LogLines::clear();
    for (const boardspec& b : boards) {
      KELHardware* node = service->system().GetHardware(b.name.c_str());
      ASSERT_NE(node, nullptr) << b.name;
      ASSERT_TRUE(waitFor([&] { return node->isConnected(); })) << b.name;
    }
    // Start-up connects go out when their senders find a board unconnected:
    // the manager in its cycle, the board on its thread's first pass (begun
    // as it started). Sent after the board connected by its statuses, they
    // would meet a test's first command. Every cycle that ends from now on
    // saw the boards connected; a connect queued behind the board's own is
    // answered after it.
    const unsigned long seen = service->devicemanager().cycles();
    ASSERT_TRUE(waitFor([&] { return service->devicemanager().cycles() > seen; }));
    for (const boardspec& b : boards) {
      auto* board = dynamic_cast<KELBoard*>(service->system().GetHardware(b.name.c_str()));
      if (board == nullptr) continue;
      s_connectsAnswered.store(0);
      ASSERT_TRUE(board->Connect(KEL_PriorityNormal, &connectAnswered)) << b.name;
      ASSERT_TRUE(waitFor([] { return s_connectsAnswered.load() != 0; })) << b.name;
    }
  }

  static void connectAnswered(KEL_Return) { s_connectsAnswered.fetch_add(1); }
  static inline std::atomic<int> s_connectsAnswered{0};

  template <class W>
  W* wireOf(const std::string& name) {
    engineX5::wirePtr made;
    if (!engine->wire(name, made)) return nullptr;
    return dynamic_cast<W*>(made.get());
  }
  template <class B>
  B* boardOf(const std::string& name) {
    return dynamic_cast<B*>(service->system().GetHardware(name.c_str()));
  }
  engineX5::channelPtr ch(const std::string& name) { return engine->channel(name); }
  // A channel's value; before its first one, a value no test expects.
  bool boolOf(const std::string& name) {
    try {
      return ch(name)->booleanValue();
    } catch (...) {
      return false;
    }
  }
  template <class F>
  auto valueOr(const std::string& name, F read, decltype(read(nullptr)) otherwise) {
    try {
      return read(ch(name).get());
    } catch (...) {
      return otherwise;
    }
  }
  float floatOf(const std::string& name) {
    return valueOr(
        name, [](wire::channel* c) { return c ? c->floatValue() : -1e30f; }, -1e30f);
  }
  int intOf(const std::string& name) {
    return valueOr(
        name, [](wire::channel* c) { return c ? c->intValue() : -999999; }, -999999);
  }
  // Whether the channel was ever updated.
  bool hasValue(const std::string& name) {
    return valueOr(
        name, [](wire::channel* c) { return c ? c->value()._d() != VantorDDS::kind::None : false; },
        false);
  }
  // A client write of a number, in the channel's own type.
  void write(const std::string& name, double value) {
    engineX5::channelPtr c = ch(name);
    ASSERT_TRUE(c) << name;
    switch (c->type()) {
      case KEL_ChannelDigital:
        c->setBooleanValue(value != 0);
        break;
      case KEL_ChannelInteger:
        c->setIntValue(static_cast<int>(value));
        break;
      default:
        c->setFloatValue(static_cast<float>(value));
        break;
    }
  }

  // A fast update carrying `record` for the board at `address`: kind 6 is
  // a data (single I/O) record, kind 8 an output record.
  void fast(uint8_t address, uint32_t kind, const Bytes& record) {
    fake.queueDatagram(
        fakek22::Datagram(kind, fake.currentBlock(), fakek22::Entries({{kLoop, address, record}})));
  }
  void data(uint8_t address, const Bytes& record) { fast(address, 6, record); }
  void output(uint8_t address, const Bytes& record) { fast(address, 8, record); }

  // Board commands with this code are answered with `payload` (or refused
  // with `error` when it is not 0).
  void answer(uint8_t code, const Bytes& payload, int16_t error = 0) {
    std::lock_guard<std::mutex> g(m_answersMutex);
    m_answers[code] = {payload, error};
    fake.setHook([this](const Command& c, std::vector<Bytes>& out) {
      if (c.loop != kLoop) return false;
      std::lock_guard<std::mutex> g(m_answersMutex);
      auto it = m_answers.find(c.command);
      if (it == m_answers.end()) return false;
      out.push_back(it->second.second ? fakek22::ErrorReply(c, it->second.second)
                                      : loopwire::reply(c, it->second.first));
      return true;
    });
  }
  void unanswer(uint8_t code) {
    std::lock_guard<std::mutex> g(m_answersMutex);
    m_answers.erase(code);
  }

  // The commands the board at `address` was sent since the last clear.
  std::vector<Command> sent(uint8_t address) {
    std::vector<Command> out;
    const auto all = fake.commands();
    for (size_t i = m_mark; i < all.size(); ++i)
      if (all[i].loop == kLoop && all[i].address == address) out.push_back(all[i]);
    return out;
  }
  std::vector<uint8_t> codes(uint8_t address) {
    std::vector<uint8_t> out;
    for (const Command& c : sent(address)) out.push_back(c.command);
    return out;
  }
  void clearSent() { m_mark = fake.commands().size(); }
  // What the board was sent once the last of `count` commands has arrived.
  std::vector<Command> waitSent(uint8_t address, size_t count) {
    std::vector<Command> out;
    waitFor([&] {
      out = sent(address);
      return out.size() >= count;
    });
    return out;
  }
  // How many commands of that code the board was sent since the last clear.
  size_t sentCount(uint8_t address, uint8_t code) {
    size_t n = 0;
    for (uint8_t c : codes(address)) n += c == code;
    return n;
  }

  // A write through a channel of the same wire name that the engine does
  // not serve, straight to the sub-wire (an in channel refuses client
  // writes): a boolean, or a float when `type` is analog.
  static void writeBeside(kelwire* w, const std::string& wireName, double value,
                          KELChannelDataType type = KEL_ChannelDigital) {
    std::shared_ptr<wire> sub;
    ASSERT_TRUE(w->subwire(wireName, sub)) << wireName;
    wire::channel stray("stray", wireName, "b", "M", "", type, KEL_ChannelOut);
    if (type == KEL_ChannelAnalog)
      stray.setFloatValue(static_cast<float>(value));
    else
      stray.setBooleanValue(value != 0);
    sub->serviceSet(stray);
  }

  std::vector<std::string> log() { return testsupport::LogLines::all(); }
  void clearLog() { testsupport::LogLines::clear(); }

  // The fake's command thread reads the answers until the fake is gone:
  // they are declared first, so that they outlive it.
 private:
  std::mutex m_answersMutex;
  std::map<uint8_t, std::pair<Bytes, int16_t>> m_answers;

 public:
  fakek22::FakeK22 fake;
  testsupport::TempDir dir;
  fs::path previousDir;
  std::shared_ptr<engineX5> engine;
  vantorservice* service = nullptr;

 private:
  size_t m_mark = 0;
};

}  // namespace boardwires
