// Primitive value types of the Channel Access server layer: the element types a
// gdd can hold, the string type and the time stamp.
#pragma once

#include <cstdint>
#include <string>

typedef int8_t aitInt8;
typedef uint8_t aitUint8;
typedef int16_t aitInt16;
typedef uint16_t aitUint16;
typedef uint16_t aitEnum16;
typedef int32_t aitInt32;
typedef uint32_t aitUint32;
typedef float aitFloat32;
typedef double aitFloat64;
typedef uint32_t aitIndex;

enum aitEnum {
  aitEnumInvalid = 0,
  aitEnumInt8,
  aitEnumUint8,
  aitEnumInt16,
  aitEnumUint16,
  aitEnumEnum16,
  aitEnumInt32,
  aitEnumUint32,
  aitEnumFloat32,
  aitEnumFloat64,
  aitEnumFixedString,
  aitEnumString,
  aitEnumContainer
};

// Seconds and nanoseconds since the EPICS epoch, 1990-01-01 00:00 UTC.
struct aitTimeStamp {
  aitUint32 tv_sec = 0;
  aitUint32 tv_nsec = 0;
  aitTimeStamp() = default;
  aitTimeStamp(aitUint32 sec, aitUint32 nsec) : tv_sec(sec), tv_nsec(nsec) {}
  bool operator==(const aitTimeStamp& o) const {
    return tv_sec == o.tv_sec && tv_nsec == o.tv_nsec;
  }
  bool operator!=(const aitTimeStamp& o) const { return !(*this == o); }
};

// A text value. It either owns its text or refers to a caller's buffer of a
// fixed capacity (the "reference" kind); copying text into a reference string
// never writes past that capacity.
class aitString {
 public:
  aitString() = default;
  aitString(const char* text) { copy(text); }
  aitString(const std::string& text) { copy(text.c_str()); }
  // Reference kind: the text lives in buf, which holds bufSize bytes.
  aitString(char* buf, unsigned strLength, unsigned bufSize) {
    installBuf(buf, strLength, bufSize);
  }
  aitString(const aitString& other) { copy(other.string()); }
  aitString& operator=(const aitString& other) {
    if (this != &other) copy(other.string());
    return *this;
  }
  aitString& operator=(const char* text) {
    copy(text);
    return *this;
  }

  void installBuf(char* buf, unsigned strLength, unsigned bufSize);
  void copy(const char* text);
  void clear() { copy(""); }
  const char* string() const { return m_ref ? m_ref : m_own.c_str(); }
  operator const char*() const { return string(); }
  unsigned length() const;
  bool isReference() const { return m_ref != nullptr; }
  unsigned capacity() const { return m_ref ? m_refSize : 0; }

 private:
  std::string m_own;
  char* m_ref = nullptr;
  unsigned m_refSize = 0;
};
