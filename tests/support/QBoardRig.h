// The current-integrator and L3 boards of the library behind a fake K22 on
// 127.0.0.1: one loop with a Q24 (address 1), a Q77 (2), a Q13 (3), a Q19
// (4) and an L3 (5), all reported connected. The fake answers board
// commands from a table the test fills (a payload, or an error code) and
// with an empty acknowledgement otherwise. Records come from python3's
// struct.pack, so that the wires are checked against bytes the library did
// not write.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ControllerSupport.h"
#include "FakeK22.h"
#include "K22.h"
#include "KELSystem.h"
#include "L3.h"
#include "Q13.h"
#include "Q19.h"
#include "Q24.h"
#include "Q77.h"
#include "TempDir.h"

namespace qboards {

using fakek22::Bytes;
using loopwire::Command;

// One struct.pack(...) per argument text, e.g. "'<Bf', 1, 2.5".
inline std::vector<Bytes> pack(const std::vector<std::string>& arguments) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "pack.py").string();
  {
    std::ofstream script(path);
    script << "import struct\n";
    for (const std::string& a : arguments) script << "print(struct.pack(" << a << ").hex())\n";
  }
  std::vector<Bytes> packed;
  FILE* pipe = popen((std::string(OSTRO_PYTHON) + " " + path).c_str(), "r");
  if (!pipe) return packed;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe)) {
    Bytes b;
    for (const char* p = line; p[0] && p[1] && p[0] != '\n'; p += 2) {
      unsigned v = 0;
      std::sscanf(p, "%2x", &v);
      b.push_back(static_cast<uint8_t>(v));
    }
    packed.push_back(b);
  }
  pclose(pipe);
  return packed;
}
inline Bytes pack(const std::string& arguments) {
  std::vector<Bytes> one = pack(std::vector<std::string>{arguments});
  return one.empty() ? Bytes() : one[0];
}

enum address : uint8_t { kQ24 = 1, kQ77 = 2, kQ13 = 3, kQ19 = 4, kL3 = 5 };
constexpr uint8_t kLoop = 1;

class rig {
 public:
  rig() {
    fake.setWord(9, 0x3e);  // loop 1: boards 1 to 5 connected
    fake.setHook([this](const Command& c, std::vector<Bytes>& out) { return answer(c, out); });
  }

  // The system description of the loop; extra goes inside the controller
  // element after the loops (nothing by default).
  std::string description() const {
    return "<system><loopcontrollers>"
           "<loopcontroller type=\"K22\" name=\"ctl\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(fake.port()) +
           "\" timeout=\"2000\" retry=\"0\" updateRate=\"1\" updatePort=\"" +
           std::to_string(fakek22::FreeUdpPort()) +
           "\"><loops><loop number=\"1\" name=\"loopA\"><boards>"
           "<board type=\"Q24\" name=\"q24\" address=\"1\"/>"
           "<board type=\"Q77\" name=\"q77\" address=\"2\"/>"
           "<board type=\"Q13\" name=\"q13\" address=\"3\"/>"
           "<board type=\"Q19\" name=\"q19\" address=\"4\"/>"
           "<board type=\"L3\" name=\"l3\" address=\"5\"/>"
           "</boards></loop></loops></loopcontroller></loopcontrollers></system>";
  }

  // Loads the system (not started).
  bool load() {
    path = (dir.path() / "system.xml").string();
    std::ofstream(path) << description();
    if (!system.LoadSystem(path.c_str())) return false;
    k22 = system.GetK22("ctl");
    q24 = dynamic_cast<Q24*>(system.GetHardware("q24"));
    q77 = dynamic_cast<Q77*>(system.GetHardware("q77"));
    q13 = dynamic_cast<Q13*>(system.GetHardware("q13"));
    q19 = dynamic_cast<Q19*>(system.GetHardware("q19"));
    l3 = dynamic_cast<L3*>(system.GetHardware("l3"));
    return k22 && q24 && q77 && q13 && q19 && l3;
  }
  bool start() {
    if (!system.StartSystem()) return false;
    return ctltest::waitUntil([&] {
      return k22->isConnected() && q24->isConnected() && q77->isConnected() && q13->isConnected() &&
             q19->isConnected() && l3->isConnected();
    });
  }

  // Answers of the fake, by board address and command code.
  void reply(uint8_t board, uint8_t command, const Bytes& payload) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answers[{board, command}] = {true, payload, 0};
  }
  void refuse(uint8_t board, uint8_t command, int16_t code) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answers[{board, command}] = {false, {}, code};
  }
  void forget(uint8_t board, uint8_t command) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answers.erase({board, command});
  }

  // The commands the fake took for a board since mark(), without the
  // commands given in skip and without CONNECT, which a board sends by
  // itself when its thread starts before its first status.
  void mark() { m_mark = fake.commands().size(); }
  std::vector<Command> sent(uint8_t board, const std::vector<uint8_t>& skip = {}) {
    std::vector<Command> all = fake.commands(), mine;
    for (size_t i = m_mark; i < all.size(); ++i) {
      const Command& c = all[i];
      if (c.loop != kLoop || c.address != board || c.command == 242) continue;
      bool skipped = false;
      for (uint8_t s : skip) skipped |= c.command == s;
      if (!skipped) mine.push_back(c);
    }
    return mine;
  }
  // A fast-update datagram with one SENDIO record for a board.
  void push(uint8_t board, const Bytes& record) {
    fake.queueDatagram(
        fakek22::Datagram(6, fake.currentBlock(), fakek22::Entries({{kLoop, board, record}})));
  }

  // The fake's command thread reads the answers until the fake is gone:
  // they are declared first, so that they outlive it.
 private:
  struct answerof {
    bool ok;
    Bytes payload;
    int16_t code;
  };
  std::mutex m_mutex;
  std::map<std::pair<uint8_t, uint8_t>, answerof> m_answers;

 public:
  fakek22::FakeK22 fake;
  testsupport::TempDir dir;
  std::string path;
  KELSystem system;
  K22* k22 = nullptr;
  Q24* q24 = nullptr;
  Q77* q77 = nullptr;
  Q13* q13 = nullptr;
  Q19* q19 = nullptr;
  L3* l3 = nullptr;

 private:
  bool answer(const Command& c, std::vector<Bytes>& out) {
    if (c.loop != kLoop) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    auto found = m_answers.find({c.address, c.command});
    if (found == m_answers.end()) return false;
    out.push_back(found->second.ok ? loopwire::reply(c, found->second.payload)
                                   : fakek22::ErrorReply(c, found->second.code));
    return true;
  }

  size_t m_mark = 0;
};

}  // namespace qboards
