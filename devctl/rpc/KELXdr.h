#ifndef DEVCTL_RPC_KELXDR_H
#define DEVCTL_RPC_KELXDR_H

// XDR (RFC 4506) streams and primitives of the library's own ONC RPC layer.
// One routine per type encodes, decodes or frees depending on the stream's
// mode, as the interface compiler's routines do. Decoding never trusts a
// count or length from the wire: each is checked against its bound and
// against the bytes left in the stream before anything is allocated.
// Memory that decoding allocates comes from malloc and is released by the
// same routine in XDR_FREE mode (xdr_free).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KELRecordTypes.h"

namespace KEL_RPC {

typedef int32_t bool_t;
typedef int32_t enum_t;

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

constexpr uint32_t BYTES_PER_XDR_UNIT = 4;
// A counted item without a bound of its own.
constexpr uint32_t kUnbounded = ~0u;

// A stream over bytes in memory: a fixed buffer (xdrmem_create) or, for
// encoding only, a vector that grows up to a limit (xdrvec_create).
struct XDR {
  xdr_op x_op = XDR_ENCODE;
  uint8_t* base = nullptr;
  uint32_t pos = 0;
  uint32_t limit = 0;  // end of the data (decode) or of the room (encode)
  std::vector<uint8_t>* grow = nullptr;
  uint32_t growLimit = 0;
};

typedef bool_t (*xdrproc_t)(XDR*, void*);

void xdrmem_create(XDR* xdrs, void* buffer, uint32_t size, xdr_op op);
// Encodes at the end of *out, growing it up to maxSize bytes in all.
void xdrvec_create(XDR* xdrs, std::vector<uint8_t>* out, uint32_t maxSize);
inline uint32_t xdr_getpos(const XDR* xdrs) { return xdrs->pos; }
bool_t xdr_setpos(XDR* xdrs, uint32_t pos);
// Bytes left to decode (or room left to encode in a fixed buffer).
uint32_t xdr_remaining(const XDR* xdrs);
// Room for len bytes at the current position, which advances past them;
// null when the stream cannot give them. For runs of 4-byte items.
uint8_t* xdr_inline(XDR* xdrs, uint32_t len);

// Big-endian 32-bit words in place.
inline void xdr_putword(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t xdr_getword(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool_t xdr_void(XDR* xdrs, void* = nullptr);
bool_t xdr_int(XDR* xdrs, int32_t* ip);
bool_t xdr_u_int(XDR* xdrs, uint32_t* up);
bool_t xdr_enum(XDR* xdrs, enum_t* ep);
bool_t xdr_bool(XDR* xdrs, bool_t* bp);
bool_t xdr_short(XDR* xdrs, int16_t* sp);
bool_t xdr_u_short(XDR* xdrs, uint16_t* usp);
bool_t xdr_char(XDR* xdrs, char* cp);
bool_t xdr_u_char(XDR* xdrs, unsigned char* cp);
bool_t xdr_float(XDR* xdrs, float* fp);
bool_t xdr_double(XDR* xdrs, double* dp);
bool_t xdr_hyper(XDR* xdrs, int64_t* hp);
// Fixed-length opaque data: the bytes, then zero padding to a unit.
bool_t xdr_opaque(XDR* xdrs, void* data, uint32_t len);
// Counted bytes: length (at most maxLen), bytes, padding.
bool_t xdr_bytes(XDR* xdrs, uint8_t** data, uint32_t* len, uint32_t maxLen);
// A NUL-terminated string on the wire as counted characters without the NUL.
bool_t xdr_string(XDR* xdrs, char** sp, uint32_t maxLen);
bool_t xdr_timespec(XDR* xdrs, timespec* tp);

// Runs of 4-byte items in one pass over the stream's buffer.
bool_t xdr_int_run(XDR* xdrs, int32_t* items, uint32_t count);
bool_t xdr_u_int_run(XDR* xdrs, uint32_t* items, uint32_t count);
bool_t xdr_float_run(XDR* xdrs, float* items, uint32_t count);

// A fixed array: count items, no count on the wire.
template <typename T>
bool_t xdr_run(XDR* xdrs, T* items, uint32_t count, bool_t (*routine)(XDR*, T*)) {
  for (uint32_t i = 0; i < count; ++i)
    if (!routine(xdrs, &items[i])) return false;
  return true;
}

// A counted array of at most maxCount items. Decoding allocates the items
// (zeroed) when *items is null; every item takes at least one unit on the
// wire, which bounds the count by the bytes left before allocation.
template <typename T>
bool_t xdr_array(XDR* xdrs, T** items, uint32_t* count, uint32_t maxCount,
                 bool_t (*routine)(XDR*, T*)) {
  uint32_t n = *count;
  if (!xdr_u_int(xdrs, &n)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    if (n > maxCount || n > xdr_remaining(xdrs) / BYTES_PER_XDR_UNIT) return false;
    *count = n;
    if (n == 0) return true;
    if (!*items) {
      *items = static_cast<T*>(std::calloc(n, sizeof(T)));
      if (!*items) return false;
    }
  } else if (xdrs->x_op == XDR_ENCODE) {
    if (n > maxCount || (n && !*items)) return false;
  } else if (!*items) {
    return true;
  }
  bool_t ok = true;
  for (uint32_t i = 0; ok && i < n; ++i) ok = routine(xdrs, &(*items)[i]);
  if (xdrs->x_op == XDR_FREE) {
    std::free(*items);
    *items = nullptr;
  }
  return ok;
}

// Optional data: a flag, then the item when present. Decoding allocates it.
template <typename T>
bool_t xdr_pointer(XDR* xdrs, T** item, bool_t (*routine)(XDR*, T*)) {
  bool_t present = *item != nullptr;
  if (!xdr_bool(xdrs, &present)) return false;
  if (!present) {
    if (xdrs->x_op == XDR_DECODE) *item = nullptr;
    return true;
  }
  if (xdrs->x_op == XDR_DECODE && !*item) {
    *item = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!*item) return false;
  }
  bool_t ok = routine(xdrs, *item);
  if (xdrs->x_op == XDR_FREE) {
    std::free(*item);
    *item = nullptr;
  }
  return ok;
}

// Releases what decoding allocated inside *record.
template <typename T>
void xdr_free(bool_t (*routine)(XDR*, T*), T* record) {
  XDR x;
  x.x_op = XDR_FREE;
  routine(&x, record);
}
void xdr_free(xdrproc_t routine, void* record);

// The untyped form of a typed routine, for tables and transports.
template <typename T, bool_t (*F)(XDR*, T*)>
bool_t xdr_untyped(XDR* xdrs, void* record) {
  return F(xdrs, static_cast<T*>(record));
}

}  // namespace KEL_RPC

#endif
