// rpcgen's routines over libtirpc's memory streams (see TirpcPeer.h).
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>

#include "KELInterface.h"
#include "RecordLists.h"
#include "TirpcPeer.h"

// Looks up KEL record types by name and runs them through rpcgen's XDR routines over memory
// buffers. Two tables, split into fixed and variable records, pair each name with its routine and
// struct size. The peer functions find an entry there, and all but the size query encode through
// one shared helper. Functions that hand out a struct image accept fixed records only.
struct entry {
  const char* name;
  xdrproc_t proc;
  size_t size;
};

// The stringised type name is the lookup key, so callers must spell the C type exactly. The
// trailing comma lets the list macros chain entries.
#define ENTRY(n) {#n, (xdrproc_t)xdr_##n, sizeof(n)},
static const struct entry fixed[] = {KEL_FIXED_RECORDS(ENTRY)};
static const struct entry variable[] = {KEL_VARIABLE_RECORDS(ENTRY)};

// Writes *isFixed on a match only; pass NULL when the kind does not matter.
static const struct entry* find(const char* name, int* isFixed) {
  for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; ++i)
    if (!strcmp(fixed[i].name, name)) {
      if (isFixed) *isFixed = 1;
      return &fixed[i];
    }
  for (size_t i = 0; i < sizeof variable / sizeof variable[0]; ++i)
    if (!strcmp(variable[i].name, name)) {
      if (isFixed) *isFixed = 0;
      return &variable[i];
    }
  return NULL;
}

uint32_t peer_record_size(const char* name) {
  const struct entry* e = find(name, NULL);
  return e ? (uint32_t)e->size : 0;
}

// Sets *outLen to the position reached even when encoding fails, so check the return value first.
static int encode(const struct entry* e, void* record, uint8_t* out, uint32_t cap,
                  uint32_t* outLen) {
  XDR x;
  xdrmem_create(&x, (char*)out, cap, XDR_ENCODE);
  int ok = e->proc(&x, record);
  *outLen = xdr_getpos(&x);
  xdr_destroy(&x);
  return ok;
}

// The same seed gives the same record. Fixed records only: random bytes would be followed as
// pointers in a variable one. Image and final wire bytes both come from the decoded copy, not the
// random original.
int peer_canonical(const char* name, unsigned seed, uint8_t* wire, uint32_t wireCap,
                   uint32_t* wireLen, uint8_t* image, uint32_t imageCap) {
  int isFixed = 0;
  const struct entry* e = find(name, &isFixed);
  if (!e || !isFixed || e->size > imageCap) return 0;
  uint8_t* raw = calloc(1, e->size);
  srandom(seed);
  for (size_t i = 0; i < e->size; ++i) raw[i] = (uint8_t)random();
  // The acquisition union takes modes 0-7 only.
  if (!strcmp(name, "R88XVariableConfiguration"))
    ((R88XVariableConfiguration*)raw)->acquisition.mode = (int)(seed % 8);
  uint32_t len = 0;
  int ok = encode(e, raw, wire, wireCap, &len);
  free(raw);
  if (!ok) return 0;
  // Starts zeroed, so padding the decoder never writes is zero in the image.
  void* decoded = calloc(1, e->size);
  XDR x;
  xdrmem_create(&x, (char*)wire, len, XDR_DECODE);
  ok = e->proc(&x, decoded);
  xdr_destroy(&x);
  if (ok) {
    memcpy(image, decoded, e->size);
    ok = encode(e, decoded, wire, wireCap, wireLen);
  }
  free(decoded);
  return ok;
}

// Returns 0 for an unknown name or failed decode, 1 on success, -1 when only re-encoding fails.
// Trailing input is accepted; compare *consumed with inLen to notice it.
int peer_reencode(const char* name, const uint8_t* in, uint32_t inLen, uint8_t* out,
                  uint32_t outCap, uint32_t* outLen, uint32_t* consumed) {
  const struct entry* e = find(name, NULL);
  if (!e) return 0;
  // Null pointers make the XDR decoder allocate its own storage.
  void* record = calloc(1, e->size);
  XDR x;
  xdrmem_create(&x, (char*)in, inLen, XDR_DECODE);
  int ok = e->proc(&x, record);
  *consumed = xdr_getpos(&x);
  xdr_destroy(&x);
  int result = 0;
  if (ok) result = encode(e, record, out, outCap, outLen) ? 1 : -1;
  // Releases what the decoder allocated inside the record, even after a partial decode, but not
  // the record itself.
  xdr_free(e->proc, record);
  free(record);
  return result;
}

int peer_decode_image(const char* name, const uint8_t* in, uint32_t inLen, uint8_t* image,
                      uint32_t imageCap, uint8_t* out, uint32_t outCap, uint32_t* outLen) {
  int isFixed = 0;
  const struct entry* e = find(name, &isFixed);
  if (!e || !isFixed || e->size > imageCap) return 0;
  void* record = calloc(1, e->size);
  XDR x;
  xdrmem_create(&x, (char*)in, inLen, XDR_DECODE);
  // The whole input must be used: a 12-byte record in a 16-byte buffer fails.
  int ok = e->proc(&x, record) && xdr_getpos(&x) == inLen;
  xdr_destroy(&x);
  if (ok) {
    memcpy(image, record, e->size);
    ok = encode(e, record, out, outCap, outLen);
  }
  free(record);
  return ok;
}

int peer_encode_result(uint32_t messageLength, uint8_t* out, uint32_t cap, uint32_t* outLen) {
  RPCResult r;
  memset(&r, 0, sizeof r);
  r.message = malloc(messageLength + 1);
  memset(r.message, 'x', messageLength);
  // The length is not passed on; the string encoder finds it from this terminator.
  r.message[messageLength] = 0;
  int ok = encode(find("RPCResult", NULL), &r, out, cap, outLen);
  free(r.message);
  return ok;
}

int peer_encode_loop_message(uint32_t length, uint8_t* out, uint32_t cap, uint32_t* outLen) {
  KELLegacyLoopMessage m;
  m.KELLegacyLoopMessage_len = length;
  m.KELLegacyLoopMessage_val = calloc(1, length ? length : 1);
  int ok = encode(find("KELLegacyLoopMessage", NULL), &m, out, cap, outLen);
  free(m.KELLegacyLoopMessage_val);
  return ok;
}
