#ifndef INTERPRETER_X5_ECSII_H
#define INTERPRETER_X5_ECSII_H

// What the master takes from a slave's SII (its EEPROM): the identity and
// where and how large its process data are. Sizes come from the PDO
// categories (every entry's bit length, for PDOs assigned to a SyncManager),
// else from the SyncManager category's lengths.

#include <cstdint>
#include <functional>

namespace interpreter_X5 {
namespace ecat {

const uint16_t SII_VENDOR = 0x0008;  // word addresses
const uint16_t SII_PRODUCT = 0x000A;
const uint16_t SII_FIRST_CATEGORY = 0x0040;
const uint16_t SII_LAST_WORD = 0x4000;  // nothing is read beyond

struct siilayout {
  uint32_t vendor = 0;
  uint32_t product = 0;
  // -1 and 0 bytes: the slave has no such area.
  uint32_t outputBytes = 0;
  int outputSyncManager = -1;
  uint16_t outputPhysical = 0;
  uint8_t outputControl = 0;
  uint32_t inputBytes = 0;
  int inputSyncManager = -1;
  uint16_t inputPhysical = 0;
  uint8_t inputControl = 0;
};

// Reads the SII through readWord (word address, value): false when a read
// fails. Whatever the contents, the walk ends within SII_LAST_WORD.
bool readSiiLayout(const std::function<bool(uint16_t, uint16_t&)>& readWord, siilayout& out);

}  // namespace ecat
}  // namespace interpreter_X5

#endif
