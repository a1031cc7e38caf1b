/*
 * Keeps the firmware and FPGA version pairs allowed for each board type and checks versions
 * against them. LoadVersionFilter reads the pairs from XML into a table of its own and swaps it in
 * at the end, so a failed load keeps the earlier table. The three checks share lookUp, which reads
 * under the same lock as the swap. While the table is empty they report that no filter applies.
 */
#include "VersionCompatibility.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "XMLNode.h"

namespace {

// Loaded before the hardware starts and only read afterwards; the lock keeps
// a late reload from tearing a check that runs at the same moment.
std::mutex s_lock;
std::vector<VersionCompatibility::ValidVersions> s_validVersions;

bool parseBoardType(const char* text, int* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would reject a good
  // number. Text such as "12x" fails because end stops at the x.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Copies a version text that fits the fixed-size field; false when absent or
// too long.
bool copyVersion(const char* text, char* field) {
  if (!text || !*text) return false;
  size_t n = std::strlen(text);
  // A text of exactly kVersionTextSize characters is refused too, as the terminator needs a place.
  if (n >= VersionCompatibility::kVersionTextSize) return false;
  std::memcpy(field, text, n + 1);
  return true;
}

enum class Field { Device, Fpga, Both };

KELVersionState lookUp(int boardType, const char* device, const char* fpga, Field field) {
  std::lock_guard<std::mutex> guard(s_lock);
  // No table means no filter; a filled table without this board type gives KEL_VersionNotListed
  // instead.
  if (s_validVersions.empty()) return KEL_VersionNoFilter;
  for (const auto& entry : s_validVersions) {
    if (entry.boardType != boardType) continue;
    for (const auto& pair : entry.pairs) {
      if (!pair.filled) continue;
      bool deviceMatches = device && std::strcmp(pair.device, device) == 0;
      bool fpgaMatches = fpga && std::strcmp(pair.fpga, fpga) == 0;
      // Both wants the two matches in one pair: with 1.2/5 and 1.3/6 listed, 1.2 with 6 fails
      // though each passes alone.
      if ((field == Field::Device && deviceMatches) || (field == Field::Fpga && fpgaMatches) ||
          (field == Field::Both && deviceMatches && fpgaMatches))
        return KEL_VersionListed;
    }
  }
  return KEL_VersionNotListed;
}

}  // namespace

bool VersionCompatibility::LoadVersionFilter(const char* path) {
  XMLNode filter;
  XMLNode system = XMLNode::parseFile(path, "system");
  // The filter may sit inside a system element or be the root itself.
  if (system.isEmpty())
    filter = XMLNode::openFileHelper(path, "tovcompatibility");
  else
    filter = system.getChildNode("tovcompatibility");
  if (filter.isEmpty()) return false;
  XMLNode version = filter.getChildNode("version");
  if (version.isEmpty()) return false;

  std::vector<ValidVersions> table;
  for (XMLNode type = version.firstChild("devicetype"); !type.isEmpty();
       type = type.nextSibling("devicetype")) {
    ValidVersions entry;
    // An entry without a usable board type cannot be filed: it is left out.
    if (!parseBoardType(type.getAttribute("boardType"), &entry.boardType)) continue;
    for (XMLNode compatible = type.firstChild("compatible"); !compatible.isEmpty();
         compatible = compatible.nextSibling("compatible")) {
      VersionPair pair;
      std::memset(&pair, 0, sizeof pair);
      XMLNode device = compatible.getChildNode("device");
      XMLNode fpga = compatible.getChildNode("fpga");
      pair.filled = !device.isEmpty() && !fpga.isEmpty() &&
                    copyVersion(device.getText(), pair.device) &&
                    copyVersion(fpga.getText(), pair.fpga);
      // The device text may be in place when the FPGA text fails; clear it too.
      if (!pair.filled) std::memset(&pair, 0, sizeof pair);
      entry.pairs.push_back(pair);
    }
    table.push_back(std::move(entry));
  }
  std::lock_guard<std::mutex> guard(s_lock);
  // table now holds the former entries; declared before the guard, it is freed after the unlock.
  s_validVersions.swap(table);
  return true;
}

void VersionCompatibility::DestroyVersionTable() {
  std::lock_guard<std::mutex> guard(s_lock);
  s_validVersions.clear();
}

KELVersionState VersionCompatibility::ValidDeviceVersion(int boardType, const char* version) {
  return lookUp(boardType, version, nullptr, Field::Device);
}

KELVersionState VersionCompatibility::ValidFPGAVersion(int boardType, const char* version) {
  return lookUp(boardType, nullptr, version, Field::Fpga);
}

KELVersionState VersionCompatibility::ValidVersion(int boardType, const char* device,
                                                   const char* fpga) {
  return lookUp(boardType, device, fpga, Field::Both);
}
