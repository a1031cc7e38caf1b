/*
 * Moves floats in and out of record bytes as 32-bit patterns, leaving byte order to the LE32
 * helpers.
 */
#ifndef DEVCTL_KELRECORDFLOAT_H
#define DEVCTL_KELRECORDFLOAT_H

// Single-precision fields of loop board records (little-endian, unaligned).

#include <cstdint>
#include <cstring>

#include "KELBoardRecord.h"

inline float KELRecordFloat(const unsigned char* at) {
  const uint32_t bits = KELRecordLE32(at);
  float value;
  // Copies the bits unconverted: 0x3F800000 becomes 1.0f, where a cast would give 1065353216.0f.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void KELRecordPutFloat(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  KELRecordPutLE32(at, bits);
}

#endif
