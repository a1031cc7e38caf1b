#ifndef DEVCTL_VERSIONCOMPATIBILITY_H
#define DEVCTL_VERSIONCOMPATIBILITY_H

// The process-wide filter of firmware and FPGA versions known to work
// together, per board type, loaded from a "tovcompatibility" XML file.

#include <vector>

enum KELVersionState {
  KEL_VersionNoFilter = 0,   // no filter loaded: nothing to check against
  KEL_VersionNotListed = 1,  // the version is not listed for the type
  KEL_VersionListed = 2,     // the version is listed
};

class VersionCompatibility {
 public:
  static constexpr unsigned int kVersionTextSize = 50;  // 49 characters and a NUL

  struct VersionPair {
    char device[kVersionTextSize];  // firmware version
    char fpga[kVersionTextSize];
    bool filled;  // false: the XML entry was incomplete; the pair matches nothing
  };
  struct ValidVersions {
    int boardType;  // KELDeviceTypes value
    std::vector<VersionPair> pairs;
  };

  // Replaces the table with the file's entries; false (table unchanged) when
  // the file has no "tovcompatibility"/"version" element.
  static bool LoadVersionFilter(const char* path);
  static void DestroyVersionTable();

  static KELVersionState ValidDeviceVersion(int boardType, const char* version);
  static KELVersionState ValidFPGAVersion(int boardType, const char* version);
  // Listed only when one pair matches both texts.
  static KELVersionState ValidVersion(int boardType, const char* device, const char* fpga);
};

#endif
