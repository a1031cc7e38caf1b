// Arbitrary records into the observers of the Q24, Q77, Q13, Q19 and L3
// device wires, as the boards hand them on: byte 0 picks the board, byte 1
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
#include "Q13.h"
#include "Q19.h"
#include "Q24.h"
#include "Q77.h"
#include "core/interpreterlog.h"
#include "wires/l3wire.h"
#include "wires/q13wire.h"
#include "wires/q19wire.h"
#include "wires/q24wire.h"
#include "wires/q77wire.h"

namespace {

using namespace interpreter_X5;

struct Rig {
  Q24 q24{"q24", 1, nullptr};
  Q77 q77{"q77", 2, nullptr};
  Q13 q13{"q13", 3, nullptr};
  Q19 q19{"q19", 4, nullptr};
  L3 l3{"l3", 5, nullptr};
  std::vector<std::unique_ptr<kelwire>> wires;
  std::vector<std::unique_ptr<wire::channel>> channels;
  Rig() {
    setEngineLogHook([](const std::string&) {});
    wires.emplace_back(new q24wire(&q24));
    wires.emplace_back(new q77wire(&q77));
    wires.emplace_back(new q13wire(&q13));
    wires.emplace_back(new q19wire(&q19));
    wires.emplace_back(new l3wire(&l3));
    for (auto& w : wires)
      for (const auto& entry : w->getWireMap()) {
        channels.emplace_back(new wire::channel(entry.first, entry.first, w->name(), "", "",
                                                KEL_ChannelVariant, KEL_ChannelIn));
        w->addChannel(channels.back().get());
      }
  }
};

// The record types each board's wire takes, then a device event.
const uint32_t kTypes[5][9] = {
    {20, 22, 23, 24, 25, 100, 121, 0, 0},  {14, 16, 17, 18, 19, 93, 121, 0, 0},
    {85, 81, 82, 83, 84, 88, 89, 90, 121}, {187, 183, 184, 185, 186, 121, 0, 0, 0},
    {98, 94, 95, 96, 97, 121, 0, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 3 || size > 600) return 0;
  const unsigned board = data[0] % 5;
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
    bytes.resize(160, 0);  // past the largest record (156 bytes)
    KEL_Return reply(bytes.data(), static_cast<KEL_DataTypes>(type), None);
    observer->ProcessSingleUpdate(&reply);
  }
  return 0;
}
