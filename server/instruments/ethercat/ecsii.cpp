/*
 * Walks a slave's SII category by category through a word read supplied by the caller and
 * condenses it into an identity plus at most one output and one input area. SyncManager entries
 * and PDO bit counts are only gathered during the walk, and the areas are chosen after it, so the
 * order of the categories does not matter. A failed read makes the result false, except at a
 * category's type word, where it ends the walk like the end marker and what was gathered is used.
 */
#include "instruments/ethercat/ecsii.h"

#include <vector>

namespace interpreter_X5 {
namespace ecat {

namespace {

const uint16_t CATEGORY_SYNCMANAGERS = 41;
const uint16_t CATEGORY_TXPDO = 50;  // inputs
const uint16_t CATEGORY_RXPDO = 51;  // outputs
const uint16_t CATEGORY_END = 0xFFFF;
const uint8_t SM_OUTPUTS = 3;
const uint8_t SM_INPUTS = 4;
const size_t MAX_SYNCMANAGERS = 16;  // what a slave controller has at most

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Words and bytes of the SII by address.
class reader {
 public:
  explicit reader(const std::function<bool(uint16_t, uint16_t&)>& readWord) : m_read(readWord) {}
  bool word(uint16_t address, uint16_t& out) { return m_read(address, out); }
  bool byte(uint32_t byteAddress, uint8_t& out) {
    uint16_t w = 0;
    // The even byte address is the low half of its word: byte 133 is the high byte of word 66.
    if (!word(static_cast<uint16_t>(byteAddress / 2), w)) return false;
    out = static_cast<uint8_t>((byteAddress & 1) ? (w >> 8) : (w & 0xFF));
    return true;
  }

 private:
  // Held by reference, so the function passed in must outlive the reader.
  const std::function<bool(uint16_t, uint16_t&)>& m_read;
};

struct syncmanager {
  uint16_t start = 0;
  uint16_t length = 0;
  uint8_t control = 0;
  uint8_t type = 0;
};

}  // namespace

// The layout is reset first, so after a false return it may hold the identity or part of it, but
// no areas.
bool readSiiLayout(const std::function<bool(uint16_t, uint16_t&)>& readWord, siilayout& s) {
  s = siilayout();
  reader sii(readWord);
  uint16_t lo = 0, hi = 0;
  if (!sii.word(SII_VENDOR, lo) || !sii.word(SII_VENDOR + 1, hi)) return false;
  s.vendor = lo | (static_cast<uint32_t>(hi) << 16);
  if (!sii.word(SII_PRODUCT, lo) || !sii.word(SII_PRODUCT + 1, hi)) return false;
  s.product = lo | (static_cast<uint32_t>(hi) << 16);

  std::vector<syncmanager> sms;
  bool sawRx = false, sawTx = false;
  uint32_t outBits = 0, inBits = 0;
  int outSm = -1, inSm = -1;
  uint32_t word = SII_FIRST_CATEGORY;
  // Both header words must lie in range. The 32-bit counter cannot wrap at 0xFFFF, and each round
  // advances by at least the two header words, so the loop ends even on garbage.
  while (word + 2 <= SII_LAST_WORD) {
    uint16_t type = 0, size = 0;
    if (!sii.word(static_cast<uint16_t>(word), type) || type == CATEGORY_END) break;
    if (!sii.word(static_cast<uint16_t>(word + 1), size)) return false;
    const uint32_t first = (word + 2) * 2;  // byte address of the category's data
    // The size counts words: a category at word 0x40 with size 8 has its data in bytes 132 to 147,
    // and the walk goes on at word 74.
    const uint32_t end = first + size * 2u;
    // A category that claims to run past the limit is dropped whole; those before it still count.
    if (end / 2 > SII_LAST_WORD) break;
    if (type == CATEGORY_SYNCMANAGERS) {
      for (uint32_t at = first; at + 8 <= end && sms.size() < MAX_SYNCMANAGERS; at += 8) {
        uint8_t b[8];
        for (uint32_t i = 0; i < 8; ++i)
          if (!sii.byte(at + i, b[i])) return false;
        syncmanager sm;
        sm.start = get16(b);
        sm.length = get16(b + 2);
        sm.control = b[4];
        sm.type = b[7];
        sms.push_back(sm);
      }
    } else if (type == CATEGORY_RXPDO || type == CATEGORY_TXPDO) {
      const bool outputs = type == CATEGORY_RXPDO;
      (outputs ? sawRx : sawTx) = true;
      uint32_t at = first;
      while (at + 8 <= end) {
        uint8_t entries = 0, sm = 0;
        if (!sii.byte(at + 2, entries) || !sii.byte(at + 3, sm)) return false;
        uint32_t bits = 0;
        // The entry count comes from the slave, so the loop also stops at the end of the category.
        for (uint32_t e = 0; e < entries && at + 8 + e * 8 + 8 <= end; ++e) {
          uint8_t bitLength = 0;
          if (!sii.byte(at + 8 + e * 8 + 5, bitLength)) return false;
          bits += bitLength;
        }
        // A PDO not assigned to a SyncManager is not exchanged.
        if (sm != 0xFF && bits > 0) {
          (outputs ? outBits : inBits) += bits;
          // The first assigned PDO decides the SyncManager; later PDOs of the same direction add
          // their bits whichever one they name.
          int& chosen = outputs ? outSm : inSm;
          if (chosen < 0) chosen = sm;
        }
        at += 8 + entries * 8u;
      }
    }
    word = end / 2;
  }

  // The position in the list serves as the SyncManager number, which is why entries of other types
  // are kept too.
  auto firstOfType = [&sms](uint8_t smType) {
    for (size_t i = 0; i < sms.size(); ++i)
      if (sms[i].type == smType) return static_cast<int>(i);
    return -1;
  };
  // A SyncManager typed for the direction wins over the one named by the PDOs.
  const int smOut = firstOfType(SM_OUTPUTS) >= 0 ? firstOfType(SM_OUTPUTS) : outSm;
  const int smIn = firstOfType(SM_INPUTS) >= 0 ? firstOfType(SM_INPUTS) : inSm;
  s.outputBytes = 0;
  s.inputBytes = 0;
  s.outputSyncManager = -1;
  s.inputSyncManager = -1;
  if (smOut >= 0 && smOut < static_cast<int>(sms.size())) {
    // Bits are rounded up to whole bytes: 12 bits give 2. Once a PDO category was seen its sum
    // counts even if it is 0, which leaves the slave without this area whatever the SyncManager
    // length says.
    const uint32_t bytes = sawRx ? (outBits + 7) / 8 : sms[smOut].length;
    if (bytes > 0) {
      s.outputBytes = bytes;
      s.outputSyncManager = smOut;
      s.outputPhysical = sms[smOut].start;
      s.outputControl = sms[smOut].control ? sms[smOut].control : 0x64;
    }
  }
  if (smIn >= 0 && smIn < static_cast<int>(sms.size())) {
    const uint32_t bytes = sawTx ? (inBits + 7) / 8 : sms[smIn].length;
    if (bytes > 0) {
      s.inputBytes = bytes;
      s.inputSyncManager = smIn;
      s.inputPhysical = sms[smIn].start;
      s.inputControl = sms[smIn].control ? sms[smIn].control : 0x20;
    }
  }
  return true;
}

}  // namespace ecat
}  // namespace interpreter_X5
