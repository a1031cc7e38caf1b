#ifndef DEVCTL_X5_KELDEVICEX5RECORDS_H
#define DEVCTL_X5_KELDEVICEX5RECORDS_H

// The records a networked device announces by itself (versions, identity)
// and the sizes of the records it hands to the host-update posting.

#include <cstdint>

#include "KELDeviceRecords.h"

namespace kelx5 {

constexpr uint32_t kVersionsDataType = 11;
constexpr uint32_t kIdentityDataType = 12;
constexpr uint32_t kIPConfigurationDataType = 112;
constexpr uint32_t kRegisterDataType = 119;
constexpr uint32_t kRegisterListDataType = 120;

constexpr unsigned kVersionsRecordSize = 11;
constexpr unsigned kIdentityRecordSize = 67;
constexpr unsigned kIPConfigurationSize = 76;
constexpr unsigned kDeviceEventSize = 84;
constexpr unsigned kRTDatabaseHeaderSize = 24;
constexpr unsigned kDiagnosticsSize = 32;

// Byte 1 device type; bytes 2, 3, 4 the second, first and third part of the
// RTP (boards: PIC) version; 5, 6, 10 those of the FPGA version; 7 the
// hardware version.
struct VersionsRecord {
  uint32_t rtp = 0;
  uint32_t fpga = 0;
  uint32_t hardware = 0;
};

// Bytes 0 to 9 the serial number; 17 to 66 the first 50 bytes of an
// IPConfiguration (words little-endian, the name's first 26 characters).
struct IdentityRecord {
  char serial[11] = {};
  IPConfiguration configuration;
};

// False, and nothing decoded, for any other length.
bool decodeVersions(const unsigned char* bytes, unsigned length, VersionsRecord* out);
bool decodeIdentity(const unsigned char* bytes, unsigned length, IdentityRecord* out);

// Generic command payloads, field by field (words little-endian).
constexpr unsigned kMemChannelArgsSize = 8;
void encodeIPConfiguration(const IPConfiguration& configuration,
                           unsigned char bytes[kIPConfigurationSize]);
IPConfiguration decodeIPConfiguration(const unsigned char bytes[kIPConfigurationSize]);
void encodeMemChannelArgs(const MemChannelArgs& args, unsigned char bytes[kMemChannelArgsSize]);
MemChannelArgs decodeMemChannelArgs(const unsigned char bytes[kMemChannelArgsSize]);

// The leading dot-separated decimal numbers of a version text (at most
// four; missing ones 0); returns how many were read.
unsigned versionParts(const char* text, unsigned parts[4]);

}  // namespace kelx5

#endif
