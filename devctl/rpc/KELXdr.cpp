/*
 * Encodes, decodes and releases primitive values at a moving position in a byte buffer. Single
 * values pass through word, which writes, reads or does nothing according to the stream's mode,
 * while opaque data and runs claim their whole space at once through xdr_inline. When encoding,
 * both ways meet in reserve, which enlarges a vector-backed stream. In free mode the scalars
 * succeed without touching the stream, so a record's routine can walk the same fields while
 * counted bytes and strings give their memory back.
 */
#include "KELXdr.h"

namespace KEL_RPC {

namespace {

// Zero bytes needed to reach the next multiple of 4: length 5 gives (4 - 1) & 3 = 3, and length 8
// gives 4 & 3 = 0.
uint32_t padding(uint32_t len) { return (BYTES_PER_XDR_UNIT - (len & 3)) & 3; }

// Makes room for len more bytes in a growing stream.
bool reserve(XDR* xdrs, uint32_t len) {
  // The sum is taken in 64 bits because pos + len could wrap in 32 and seem to fit.
  if (xdrs->pos + uint64_t(len) <= xdrs->limit) return true;
  if (!xdrs->grow) return false;
  const uint64_t need = uint64_t(xdrs->pos) + len;
  if (need > xdrs->growLimit) return false;
  xdrs->grow->resize(need);
  // resize may move the vector's storage, so base is fetched again. Pointers that xdr_inline gave
  // out earlier are invalid after this.
  xdrs->base = xdrs->grow->data();
  xdrs->limit = static_cast<uint32_t>(need);
  return true;
}

bool_t putWord(XDR* xdrs, uint32_t v) {
  if (!reserve(xdrs, 4)) return false;
  xdr_putword(xdrs->base + xdrs->pos, v);
  xdrs->pos += 4;
  return true;
}

bool_t getWord(XDR* xdrs, uint32_t* v) {
  // The subtraction wraps to a large number when pos is past limit; the second test catches that
  // case.
  if (xdrs->limit - xdrs->pos < 4 || xdrs->pos > xdrs->limit) return false;
  *v = xdr_getword(xdrs->base + xdrs->pos);
  xdrs->pos += 4;
  return true;
}

bool_t word(XDR* xdrs, uint32_t* v) {
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      return putWord(xdrs, *v);
    case XDR_DECODE:
      return getWord(xdrs, v);
    default:
      // Free mode leaves *v as it is, so counts and flags read through here keep the record's own
      // values.
      return true;
  }
}

// Claims the space for all items with one bounds check, then converts each word. memcpy moves the
// bit pattern, so one body serves integers and floats alike.
template <typename T>
bool_t run4(XDR* xdrs, T* items, uint32_t count) {
  static_assert(sizeof(T) == 4, "4-byte items");
  if (xdrs->x_op == XDR_FREE || count == 0) return true;
  // Keeps count * 4 within 32 bits: the largest count let through, 0x3FFFFFFF, needs 0xFFFFFFFC
  // bytes.
  if (count > kUnbounded / 4) return false;
  uint8_t* p = xdr_inline(xdrs, count * 4);
  if (!p) return false;
  if (xdrs->x_op == XDR_ENCODE) {
    for (uint32_t i = 0; i < count; ++i, p += 4) {
      uint32_t v;
      std::memcpy(&v, &items[i], 4);
      xdr_putword(p, v);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i, p += 4) {
      uint32_t v = xdr_getword(p);
      std::memcpy(&items[i], &v, 4);
    }
  }
  return true;
}

}  // namespace

void xdrmem_create(XDR* xdrs, void* buffer, uint32_t size, xdr_op op) {
  *xdrs = XDR();
  xdrs->x_op = op;
  xdrs->base = static_cast<uint8_t*>(buffer);
  // A null buffer gets no room, whatever size says, so the first word fails instead of being
  // written through null.
  xdrs->limit = buffer ? size : 0;
}

void xdrvec_create(XDR* xdrs, std::vector<uint8_t>* out, uint32_t maxSize) {
  *xdrs = XDR();
  xdrs->x_op = XDR_ENCODE;
  xdrs->grow = out;
  xdrs->growLimit = maxSize;
  // Both pos and limit start at the vector's present end, so existing bytes stay and the first
  // write has to grow it. With 10 bytes present, one word makes it 14, provided maxSize allows
  // that.
  xdrs->pos = static_cast<uint32_t>(out->size());
  xdrs->base = out->data();
  xdrs->limit = static_cast<uint32_t>(out->size());
}

// A position equal to limit is valid and means that nothing is left.
bool_t xdr_setpos(XDR* xdrs, uint32_t pos) {
  if (pos > xdrs->limit) return false;
  xdrs->pos = pos;
  return true;
}

uint32_t xdr_remaining(const XDR* xdrs) {
  return xdrs->pos <= xdrs->limit ? xdrs->limit - xdrs->pos : 0;
}

// The returned pointer holds until the stream next grows. A failed request leaves the position
// where it was.
uint8_t* xdr_inline(XDR* xdrs, uint32_t len) {
  if (xdrs->x_op == XDR_ENCODE) {
    if (!reserve(xdrs, len)) return nullptr;
  } else if (xdr_remaining(xdrs) < len) {
    return nullptr;
  }
  uint8_t* p = xdrs->base + xdrs->pos;
  xdrs->pos += len;
  return p;
}

bool_t xdr_void(XDR*, void*) { return true; }

bool_t xdr_int(XDR* xdrs, int32_t* ip) { return word(xdrs, reinterpret_cast<uint32_t*>(ip)); }

bool_t xdr_u_int(XDR* xdrs, uint32_t* up) { return word(xdrs, up); }

bool_t xdr_enum(XDR* xdrs, enum_t* ep) { return word(xdrs, reinterpret_cast<uint32_t*>(ep)); }

// Decoding takes any nonzero word as true and stores 1.
bool_t xdr_bool(XDR* xdrs, bool_t* bp) {
  uint32_t v = *bp ? 1 : 0;
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) *bp = v ? 1 : 0;
  return true;
}

bool_t xdr_short(XDR* xdrs, int16_t* sp) {
  // The sign is extended to the full word: -2 travels as 0xFFFFFFFE. Decoding keeps the low 16
  // bits and does not check the upper ones.
  uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(*sp));
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) *sp = static_cast<int16_t>(v);
  return true;
}

bool_t xdr_u_short(XDR* xdrs, uint16_t* usp) {
  uint32_t v = *usp;
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) *usp = static_cast<uint16_t>(v);
  return true;
}

bool_t xdr_char(XDR* xdrs, char* cp) {
  // Whether a char above 127 is sign-extended depends on the platform's char, but decoding keeps
  // just the low byte, so both forms give the same char back.
  uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(*cp));
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) *cp = static_cast<char>(v);
  return true;
}

bool_t xdr_u_char(XDR* xdrs, unsigned char* cp) {
  uint32_t v = *cp;
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) *cp = static_cast<unsigned char>(v);
  return true;
}

bool_t xdr_float(XDR* xdrs, float* fp) {
  uint32_t v;
  std::memcpy(&v, fp, 4);
  if (!word(xdrs, &v)) return false;
  if (xdrs->x_op == XDR_DECODE) std::memcpy(fp, &v, 4);
  return true;
}

bool_t xdr_double(XDR* xdrs, double* dp) {
  uint64_t v;
  std::memcpy(&v, dp, 8);
  // The high word travels first: 1.0 is 0x3FF0000000000000 and goes out as 0x3FF00000, then 0.
  uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
  if (!word(xdrs, &hi) || !word(xdrs, &lo)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    v = (uint64_t(hi) << 32) | lo;
    std::memcpy(dp, &v, 8);
  }
  return true;
}

bool_t xdr_hyper(XDR* xdrs, int64_t* hp) {
  uint64_t v = static_cast<uint64_t>(*hp);
  uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
  if (!word(xdrs, &hi) || !word(xdrs, &lo)) return false;
  if (xdrs->x_op == XDR_DECODE) *hp = static_cast<int64_t>((uint64_t(hi) << 32) | lo);
  return true;
}

bool_t xdr_opaque(XDR* xdrs, void* data, uint32_t len) {
  if (xdrs->x_op == XDR_FREE || len == 0) return true;
  const uint32_t pad = padding(len);
  // Keeps len + pad from wrapping to a small number, which would pass the room check ahead of a
  // huge copy.
  if (len > kUnbounded - 3) return false;
  uint8_t* p = xdr_inline(xdrs, len + pad);
  if (!p) return false;
  if (xdrs->x_op == XDR_ENCODE) {
    std::memcpy(p, data, len);
    std::memset(p + len, 0, pad);
  } else {
    std::memcpy(data, p, len);
  }
  return true;
}

// Decoding allocates when *data is null; otherwise it fills the caller's buffer, which must then
// have room for maxLen bytes. A decoded length of 0 leaves *data unchanged.
bool_t xdr_bytes(XDR* xdrs, uint8_t** data, uint32_t* len, uint32_t maxLen) {
  if (xdrs->x_op == XDR_FREE) {
    std::free(*data);
    *data = nullptr;
    return true;
  }
  uint32_t n = *len;
  if (xdrs->x_op == XDR_ENCODE && (n > maxLen || (n && !*data))) return false;
  if (!xdr_u_int(xdrs, &n)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    // The padding is not counted here: with n = 5 and 5 bytes left this passes, but xdr_opaque
    // needs 8 and fails. The allocated buffer then stays in *data for the free mode to release.
    if (n > maxLen || n > xdr_remaining(xdrs)) return false;
    *len = n;
    if (n == 0) return true;
    if (!*data) {
      *data = static_cast<uint8_t*>(std::malloc(n));
      if (!*data) return false;
    }
  }
  return xdr_opaque(xdrs, *data, n);
}

bool_t xdr_string(XDR* xdrs, char** sp, uint32_t maxLen) {
  if (xdrs->x_op == XDR_FREE) {
    std::free(*sp);
    *sp = nullptr;
    return true;
  }
  uint32_t n = 0;
  if (xdrs->x_op == XDR_ENCODE) {
    // A null string cannot be encoded; an empty one can, as a zero count.
    if (!*sp) return false;
    const size_t length = std::strlen(*sp);
    if (length > maxLen) return false;
    n = static_cast<uint32_t>(length);
  }
  if (!xdr_u_int(xdrs, &n)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    if (n > maxLen || n > xdr_remaining(xdrs)) return false;
    if (!*sp) {
      *sp = static_cast<char*>(std::malloc(size_t(n) + 1));
      if (!*sp) return false;
    }
    (*sp)[n] = '\0';
  }
  return xdr_opaque(xdrs, *sp, n);
}

bool_t xdr_timespec(XDR* xdrs, timespec* tp) {
  return xdr_int(xdrs, &tp->tv_sec) && xdr_int(xdrs, &tp->tv_nsec);
}

bool_t xdr_int_run(XDR* xdrs, int32_t* items, uint32_t count) { return run4(xdrs, items, count); }
bool_t xdr_u_int_run(XDR* xdrs, uint32_t* items, uint32_t count) {
  return run4(xdrs, items, count);
}
bool_t xdr_float_run(XDR* xdrs, float* items, uint32_t count) { return run4(xdrs, items, count); }

// The stream needs no buffer, because free mode does not read or write one. The routine must be
// the one that matches the record's type, as the untyped pointer gives the compiler nothing to
// check.
void xdr_free(xdrproc_t routine, void* record) {
  XDR x;
  x.x_op = XDR_FREE;
  routine(&x, record);
}

}  // namespace KEL_RPC
