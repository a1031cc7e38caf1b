// Feeds arbitrary bytes as the records a networked device announces by
// itself (versions, identity, and any other data type) and as version texts.
#include <cstdint>
#include <cstdio>
#include <string>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "x5/KELDeviceX5Records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KELDeviceX5* device = [] {
    std::freopen("/dev/null", "w", stdout);
    return new KELDeviceX5("10.0.0.1", "fuzz", KEL_R36, 1, nullptr, nullptr);
  }();
  const unsigned length = static_cast<unsigned>(size > 1400 ? 1400 : size);
  for (uint32_t type : {11u, 12u, 13u}) {
    KELLoopInMessage9Bit message(0, 0, true, false, false, false, data, length);
    message.SetDataType(static_cast<KEL_DataTypes>(type));
    device->ProcessAsynchronousMessage(&message);
  }
  kelx5::VersionsRecord versions;
  kelx5::decodeVersions(data, length, &versions);
  kelx5::IdentityRecord identity;
  kelx5::decodeIdentity(data, length, &identity);
  if (length >= kelx5::kIPConfigurationSize) kelx5::decodeIPConfiguration(data);
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t word = 0;
  if (KELDeviceX5::parseVersion(text.c_str(), &word)) KELDeviceX5::versionText(word);
  return 0;
}
