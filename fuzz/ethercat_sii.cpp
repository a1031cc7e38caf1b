// A slave's SII contents as the master walks them: any words, any category
// sizes and counts. The walk ends, reads only inside the SII, and what it
// returns names a real SyncManager and a size that fits its 16-bit fields
// or is refused by the mapping.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "instruments/ethercat/ecsii.h"

using namespace interpreter_X5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the SII from word 0; words beyond it read as erased (0xFFFF).
  std::vector<uint16_t> words(size / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  size_t reads = 0;
  ecat::siilayout layout;
  const bool ok = ecat::readSiiLayout(
      [&](uint16_t address, uint16_t& out) {
        if (address >= ecat::SII_LAST_WORD) std::abort();
        if (++reads > 4u * ecat::SII_LAST_WORD) std::abort();
        out = address < words.size() ? words[address] : 0xFFFF;
        return true;
      },
      layout);
  if (!ok) std::abort();
  for (int sm : {layout.outputSyncManager, layout.inputSyncManager})
    if (sm < -1 || sm >= 16) std::abort();
  if ((layout.outputBytes == 0) != (layout.outputSyncManager < 0)) std::abort();
  if ((layout.inputBytes == 0) != (layout.inputSyncManager < 0)) std::abort();
  return 0;
}
