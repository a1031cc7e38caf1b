// Arbitrary records into the observers of the loop-board device wires (Q24,
// Q77, Q13, Q19, L3, QD9, L6, Y2, Y8, R14, P66 and W5), as the boards hand
// them on: byte 0 picks the board, byte 1
// the record type, byte 2 the path (a command reply, or a pushed update
// whose length is the input's own), the rest is the record. Replies are
// padded with zeros to the record's size, as the board only delivers whole
// records. Every wire has a channel on every sub-wire.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "L3.h"
#include "L6.h"
#include "P66.h"
#include "Q13.h"
#include "Q19.h"
#include "Q24.h"
#include "Q77.h"
#include "QD9.h"
#include "R14.h"
#include "W5.h"
#include "Y2.h"
#include "Y8.h"
#include "core/interpreterlog.h"
#include "wires/l3wire.h"
#include "wires/l6wire.h"
#include "wires/p66wire.h"
#include "wires/q13wire.h"
#include "wires/q19wire.h"
#include "wires/q24wire.h"
#include "wires/q77wire.h"
#include "wires/qd9wire.h"
#include "wires/r14wire.h"
#include "wires/w5wire.h"
#include "wires/y2wire.h"
#include "wires/y8wire.h"

namespace {

using namespace interpreter_X5;

struct Rig {
  Q24 q24{"q24", 1, nullptr};
  Q77 q77{"q77", 2, nullptr};
  Q13 q13{"q13", 3, nullptr};
  Q19 q19{"q19", 4, nullptr};
  L3 l3{"l3", 5, nullptr};
  QD9 qd9{"qd9", 6, nullptr};
  L6 l6{"l6", 7, nullptr};
  Y2 y2{"y2", 8, nullptr};
  Y8 y8{"y8", 9, nullptr};
  R14 r14{"r14", 10, nullptr};
  P66 p66{"p66", 11, nullptr};
  W5 w5{"w5", 12, nullptr};
  std::vector<std::unique_ptr<kelwire>> wires;
  std::vector<std::unique_ptr<wire::channel>> channels;
  Rig() {
    setEngineLogHook([](const std::string&) {});
    wires.emplace_back(new q24wire(&q24));
    wires.emplace_back(new q77wire(&q77));
    wires.emplace_back(new q13wire(&q13));
    wires.emplace_back(new q19wire(&q19));
    wires.emplace_back(new l3wire(&l3));
    wires.emplace_back(new qd9wire(&qd9));
    wires.emplace_back(new l6wire(&l6));
    wires.emplace_back(new y2wire(&y2));
    wires.emplace_back(new y8wire(&y8));
    wires.emplace_back(new r14wire(&r14));
    wires.emplace_back(new p66wire(&p66));
    wires.emplace_back(new w5wire(&w5));
    for (auto& w : wires)
      for (const auto& entry : w->getWireMap()) {
        channels.emplace_back(new wire::channel(entry.first, entry.first, w->name(), "", "",
                                                KEL_ChannelVariant, KEL_ChannelIn));
        w->addChannel(channels.back().get());
      }
  }
};

// The record types each board's wire takes, then a device event.
constexpr unsigned kBoards = 12;
const uint32_t kTypes[kBoards][9] = {
    {20, 22, 23, 24, 25, 100, 121, 0, 0},    {14, 16, 17, 18, 19, 93, 121, 0, 0},
    {85, 81, 82, 83, 84, 88, 89, 90, 121},   {187, 183, 184, 185, 186, 121, 0, 0, 0},
    {98, 94, 95, 96, 97, 121, 0, 0, 0},      {106, 107, 108, 109, 110, 111, 121, 0, 0},
    {174, 170, 171, 172, 173, 9, 121, 0, 0}, {31, 27, 28, 29, 30, 121, 0, 0, 0},
    {160, 156, 157, 158, 159, 121, 0, 0, 0}, {62, 58, 59, 60, 61, 64, 121, 0, 0},
    {37, 33, 34, 35, 36, 121, 0, 0, 0},      {78, 74, 75, 76, 77, 121, 0, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 3 || size > 600) return 0;
  const unsigned board = data[0] % kBoards;
  const uint32_t type = kTypes[board][data[1] % 9];
  const bool pushed = data[2] & 1;
  const uint8_t* record = data + 3;
  const size_t length = size - 3;
  KELApplication* observer = rig->wires[board]->kelapplication();

  if (type == KEL_DataDeviceEvent) {
    DeviceEvent event;
    std::memcpy(event.text, record, std::min(length, sizeof event.text));
    DeviceData item;
    item.type = KEL_DataDeviceEvent;
    item.value.pointer = &event;
    KEL_Return posted(&item, KEL_DataDeviceEvent, None);
    observer->ProcessUpdates(&posted);
    return 0;
  }
  std::vector<uint8_t> bytes(record, record + length);
  if (pushed) {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(type);
    item.value.length = static_cast<uint32_t>(length);
    item.bytes = bytes.data();
    KEL_Return posted(&item, static_cast<KEL_DataTypes>(type), None);
    observer->ProcessUpdates(&posted);
  } else {
    bytes.resize(200, 0);  // past the largest record (the L6 calibration, 192 bytes)
    KEL_Return reply(bytes.data(), static_cast<KEL_DataTypes>(type), None);
    observer->ProcessSingleUpdate(&reply);
  }
  return 0;
}
