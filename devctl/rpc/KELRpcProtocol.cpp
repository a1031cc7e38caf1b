/*
 * Moves ONC RPC call and reply headers through an XDR stream, and turns a reply's status into an
 * error record and then into one line of text. The header routines follow the stream's mode, so
 * encoding and decoding share one field order. A reply goes from xdr_replymsg to _seterr_reply,
 * which reads just the fields its status makes meaningful, and the result can go on to
 * clnt_sperror_text. Header routines stop at the first field that fails, so a false result can
 * leave a message partly filled.
 */
#include "KELRpcProtocol.h"

#include <cstring>

#include "osi/osiError.h"

namespace KEL_RPC {

// The default member values make this an AUTH_NONE item without a body. The header's extern
// declaration gives it external linkage, which a const at namespace scope would otherwise lack.
const opaque_auth _null_auth = {};

namespace {

// Decoding points oa_base at body, which must hold MAX_AUTH_BYTES; encoding ignores body and sends
// from oa_base. A decoded message therefore points into itself, and a plain copy of it still
// refers to the first one's bytes.
bool_t xdr_auth(XDR* xdrs, opaque_auth* auth, uint8_t* body) {
  if (!xdr_u_int(xdrs, &auth->oa_flavor)) return false;
  uint32_t len = auth->oa_length;
  if (!xdr_u_int(xdrs, &len)) return false;
  if (xdrs->x_op == XDR_DECODE) {
    // This has to come before the copy below: 400 bytes just fill body, while 401 fail here with
    // oa_length unchanged.
    if (len > MAX_AUTH_BYTES) return false;
    auth->oa_length = len;
    auth->oa_base = body;
  }
  // With length 0, xdr_opaque returns before it uses the pointer, so a null oa_base is fine for an
  // empty body.
  return xdr_opaque(xdrs, auth->oa_base, len);
}

// Handles a header word that has one permitted value: encoding writes it, decoding reads into a
// local and fails on any other number. That is how a REPLY is refused where a CALL is expected.
bool_t xdr_word(XDR* xdrs, uint32_t value) {
  if (xdrs->x_op == XDR_DECODE) {
    uint32_t got = 0;
    return xdr_u_int(xdrs, &got) && got == value;
  }
  return xdr_u_int(xdrs, &value);
}

}  // namespace

bool_t xdr_callhdr(XDR* xdrs, CallMessage* msg) {
  return xdr_u_int(xdrs, &msg->xid) && xdr_word(xdrs, CALL) && xdr_word(xdrs, RPC_MSG_VERSION) &&
         xdr_u_int(xdrs, &msg->prog) && xdr_u_int(xdrs, &msg->vers);
}

bool_t xdr_callmsg(XDR* xdrs, CallMessage* msg) {
  return xdr_callhdr(xdrs, msg) && xdr_u_int(xdrs, &msg->proc) &&
         xdr_auth(xdrs, &msg->cred, msg->credBody) && xdr_auth(xdrs, &msg->verf, msg->verfBody);
}

// The results follow the header directly in the stream, so a decoding caller sets results and
// where beforehand. With a null routine the stream is left at the first byte of the results.
bool_t xdr_replymsg(XDR* xdrs, ReplyMessage* msg) {
  if (!xdr_u_int(xdrs, &msg->xid) || !xdr_word(xdrs, REPLY)) return false;
  // The casts to enum_t rely on these enums being declared over int32_t, which gives them the
  // width of one XDR word.
  if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->stat))) return false;
  if (msg->stat == MSG_ACCEPTED) {
    if (!xdr_auth(xdrs, &msg->verf, msg->verfBody)) return false;
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->acceptStat))) return false;
    switch (msg->acceptStat) {
      case SUCCESS:
        return msg->results ? msg->results(xdrs, msg->where) : true;
      case PROG_MISMATCH:
        return xdr_u_int(xdrs, &msg->low) && xdr_u_int(xdrs, &msg->high);
      // The other statuses carry no further data. A number outside the enum also passes here and
      // becomes RPC_FAILED in _seterr_reply.
      default:
        return true;
    }
  }
  // An unknown reply or reject status fails the whole message, unlike an unknown accept status.
  if (msg->stat != MSG_DENIED) return false;
  if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rejectStat))) return false;
  switch (msg->rejectStat) {
    case RPC_MISMATCH:
      return xdr_u_int(xdrs, &msg->low) && xdr_u_int(xdrs, &msg->high);
    case AUTH_ERROR:
      return xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->why));
  }
  return false;
}

// Expects a message that xdr_replymsg has accepted, since anything but MSG_ACCEPTED is read as a
// denial. Details that do not belong to the status, re_errno among them, keep their previous
// values.
void _seterr_reply(const ReplyMessage* msg, rpc_err* error) {
  if (msg->stat == MSG_ACCEPTED) {
    switch (msg->acceptStat) {
      case SUCCESS:
        error->re_status = RPC_SUCCESS;
        return;
      case PROG_UNAVAIL:
        error->re_status = RPC_PROGUNAVAIL;
        return;
      case PROG_MISMATCH:
        error->re_status = RPC_PROGVERSMISMATCH;
        error->low = msg->low;
        error->high = msg->high;
        return;
      case PROC_UNAVAIL:
        error->re_status = RPC_PROCUNAVAIL;
        return;
      case GARBAGE_ARGS:
        error->re_status = RPC_CANTDECODEARGS;
        return;
      case SYSTEM_ERR:
        error->re_status = RPC_SYSTEMERROR;
        return;
    }
    // Reached for an accept status outside the enum, which leaves the switch without a match.
    error->re_status = RPC_FAILED;
    return;
  }
  if (msg->rejectStat == RPC_MISMATCH) {
    error->re_status = RPC_VERSMISMATCH;
    error->low = msg->low;
    error->high = msg->high;
  } else {
    error->re_status = RPC_AUTHERROR;
    error->re_why = msg->why;
  }
}

// Returns string literals, so the caller must not free them; a number outside the enum gets the
// last text.
const char* clnt_sperrno(clnt_stat status) {
  switch (status) {
    case RPC_SUCCESS:
      return "RPC: Success";
    case RPC_CANTENCODEARGS:
      return "RPC: Can't encode arguments";
    case RPC_CANTDECODERES:
      return "RPC: Can't decode result";
    case RPC_CANTSEND:
      return "RPC: Unable to send";
    case RPC_CANTRECV:
      return "RPC: Unable to receive";
    case RPC_TIMEDOUT:
      return "RPC: Timed out";
    case RPC_VERSMISMATCH:
      return "RPC: Incompatible versions of RPC";
    case RPC_AUTHERROR:
      return "RPC: Authentication error";
    case RPC_PROGUNAVAIL:
      return "RPC: Program unavailable";
    case RPC_PROGVERSMISMATCH:
      return "RPC: Program/version mismatch";
    case RPC_PROCUNAVAIL:
      return "RPC: Procedure unavailable";
    case RPC_CANTDECODEARGS:
      return "RPC: Server can't decode arguments";
    case RPC_SYSTEMERROR:
      return "RPC: Remote system error";
    case RPC_UNKNOWNHOST:
      return "RPC: Unknown host";
    case RPC_PMAPFAILURE:
      return "RPC: Port mapper failure";
    case RPC_PROGNOTREGISTERED:
      return "RPC: Program not registered";
    case RPC_FAILED:
      return "RPC: Failed (unspecified error)";
  }
  return "RPC: (unknown error code)";
}

namespace {

const char* authText(auth_stat why) {
  switch (why) {
    case AUTH_OK:
      return "Authentication OK";
    case AUTH_BADCRED:
      return "Invalid client credential";
    case AUTH_REJECTEDCRED:
      return "Server rejected credential";
    case AUTH_BADVERF:
      return "Invalid client verifier";
    case AUTH_REJECTEDVERF:
      return "Server rejected verifier";
    case AUTH_TOOWEAK:
      return "Client credential too weak";
    case AUTH_INVALIDRESP:
      return "Invalid server verifier";
    case AUTH_FAILED:
      return "Failed (unspecified error)";
  }
  return nullptr;
}

}  // namespace

// For example, prefix "dev" with RPC_PROGVERSMISMATCH, low 1 and high 3 gives "dev: RPC:
// Program/version mismatch; low version = 1, high version = 3". A null prefix counts as empty, and
// the text then starts with ": ".
std::string clnt_sperror_text(const rpc_err& e, const char* prefix) {
  std::string text = std::string(prefix ? prefix : "") + ": " + clnt_sperrno(e.re_status);
  char buf[160];
  switch (e.re_status) {
    case RPC_CANTSEND:
    case RPC_CANTRECV:
      text += "; errno = ";
      text += devctl::osi::errorText(e.re_errno);
      break;
    case RPC_VERSMISMATCH:
    case RPC_PROGVERSMISMATCH:
      std::snprintf(buf, sizeof buf, "; low version = %u, high version = %u", e.low, e.high);
      text += buf;
      break;
    case RPC_AUTHERROR:
      // authText returns null for a number it does not know, which selects the numeric form below.
      if (const char* why = authText(e.re_why)) {
        text += "; why = ";
        text += why;
      } else {
        std::snprintf(buf, sizeof buf, "(unknown authentication error - %d)", e.re_why);
        text += buf;
      }
      break;
    default:
      break;
  }
  return text;
}

}  // namespace KEL_RPC
