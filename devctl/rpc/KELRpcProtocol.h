#ifndef DEVCTL_RPC_KELRPCPROTOCOL_H
#define DEVCTL_RPC_KELRPCPROTOCOL_H

// ONC RPC version 2 messages (RFC 5531): call and reply headers, the
// authentication flavors the library accepts, status codes, and the record
// marking of stream transports. Shared by the service and client transports.

#include <cstdint>
#include <string>

#include "KELXdr.h"

namespace KEL_RPC {

constexpr uint32_t RPC_MSG_VERSION = 2;
constexpr uint32_t MAX_AUTH_BYTES = 400;
// Smallest datagram that can hold a call header.
constexpr uint32_t kMinCallBytes = 16;

enum msg_type : int32_t { CALL = 0, REPLY = 1 };
enum reply_stat : int32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum accept_stat : int32_t {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
  SYSTEM_ERR = 5,
};
enum reject_stat : int32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
enum auth_stat : int32_t {
  AUTH_OK = 0,
  AUTH_BADCRED = 1,
  AUTH_REJECTEDCRED = 2,
  AUTH_BADVERF = 3,
  AUTH_REJECTEDVERF = 4,
  AUTH_TOOWEAK = 5,
  AUTH_INVALIDRESP = 6,
  AUTH_FAILED = 7,
};
enum auth_flavor : uint32_t { AUTH_NONE = 0, AUTH_SYS = 1 };

// Status of a call as the client sees it.
enum clnt_stat : int32_t {
  RPC_SUCCESS = 0,
  RPC_CANTENCODEARGS = 1,
  RPC_CANTDECODERES = 2,
  RPC_CANTSEND = 3,
  RPC_CANTRECV = 4,
  RPC_TIMEDOUT = 5,
  RPC_VERSMISMATCH = 6,
  RPC_AUTHERROR = 7,
  RPC_PROGUNAVAIL = 8,
  RPC_PROGVERSMISMATCH = 9,
  RPC_PROCUNAVAIL = 10,
  RPC_CANTDECODEARGS = 11,
  RPC_SYSTEMERROR = 12,
  RPC_UNKNOWNHOST = 13,
  RPC_PMAPFAILURE = 14,
  RPC_PROGNOTREGISTERED = 15,
  RPC_FAILED = 16,
};

// Credentials or verifier: the body points into an area of MAX_AUTH_BYTES
// owned by whoever decoded it.
struct opaque_auth {
  uint32_t oa_flavor = AUTH_NONE;
  uint32_t oa_length = 0;
  uint8_t* oa_base = nullptr;
};
extern const opaque_auth _null_auth;

// A call header up to and including the verifier.
struct CallMessage {
  uint32_t xid = 0;
  uint32_t rpcvers = RPC_MSG_VERSION;
  uint32_t prog = 0;
  uint32_t vers = 0;
  uint32_t proc = 0;
  opaque_auth cred;
  opaque_auth verf;
  uint8_t credBody[MAX_AUTH_BYTES];
  uint8_t verfBody[MAX_AUTH_BYTES];
};
// Decoding fails on a message that is not a version 2 call.
bool_t xdr_callmsg(XDR* xdrs, CallMessage* msg);
// The first 20 bytes of a call: xid, CALL, 2, program, version.
bool_t xdr_callhdr(XDR* xdrs, CallMessage* msg);

struct ReplyMessage {
  uint32_t xid = 0;
  reply_stat stat = MSG_ACCEPTED;
  // accepted
  opaque_auth verf;
  accept_stat acceptStat = SUCCESS;
  uint32_t low = 0, high = 0;   // PROG_MISMATCH, RPC_MISMATCH
  xdrproc_t results = nullptr;  // SUCCESS: the results' routine and record
  void* where = nullptr;
  // denied
  reject_stat rejectStat = RPC_MISMATCH;
  auth_stat why = AUTH_OK;
  uint8_t verfBody[MAX_AUTH_BYTES];
};
bool_t xdr_replymsg(XDR* xdrs, ReplyMessage* msg);

// The outcome of a call.
struct rpc_err {
  clnt_stat re_status = RPC_SUCCESS;
  int32_t re_errno = 0;        // RPC_CANTSEND, RPC_CANTRECV
  auth_stat re_why = AUTH_OK;  // RPC_AUTHERROR
  uint32_t low = 0, high = 0;  // version mismatches
};
// The status and details a reply header stands for.
void _seterr_reply(const ReplyMessage* msg, rpc_err* error);
const char* clnt_sperrno(clnt_stat status);
// "prefix: " and the error's text, one line without its newline.
std::string clnt_sperror_text(const rpc_err& error, const char* prefix);

// The caller's credentials as a service procedure sees them.
struct authsys_parms {
  uint32_t aup_time = 0;
  char aup_machname[256] = {};
  uint32_t aup_uid = 0;
  uint32_t aup_gid = 0;
  uint32_t aup_len = 0;
  uint32_t aup_gids[16] = {};
};

// Record marking: a 4-byte big-endian header per fragment, bit 31 set on a
// record's last fragment.
constexpr uint32_t kLastFragment = 0x80000000u;
// Default limit of one reassembled record.
constexpr uint32_t kDefaultMaxRecord = 64u << 20;

}  // namespace KEL_RPC

#endif
