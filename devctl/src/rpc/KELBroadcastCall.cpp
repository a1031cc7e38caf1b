/*
 * Broadcasts one remote procedure call through the portmappers of the attached networks and
 * gathers the answers until a deadline. BroadcastCall has encodeCall build a single datagram, with
 * credentials from unixCredentials, and sends it from one socket per broadcast network. Replies
 * come back to those same sockets, so they stay open during the wait. For each reply
 * xdr_rmtcallres unwraps the portmapper's envelope and runs the caller's decoder on the inner
 * bytes. Without a callback nothing is awaited.
 */
#include "rpc/KELBroadcastCall.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "KELSocket.h"
#include "LogStamp.h"
#include "osi/osiProcess.h"
#include "osi/osiSocket.h"
#include "KELRpcProtocol.h"

namespace KEL_RPC {

namespace {

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kPortmapVersion = 2;
constexpr uint32_t kPortmapCallit = 5;
constexpr uint16_t kPortmapPort = 111;
constexpr uint32_t kCallBufferSize = 1400;
constexpr uint32_t kReplyBufferSize = 8800;

// Unix-style credentials of this process: stamp, machine, uid, gid, no groups.
std::vector<uint8_t> unixCredentials() {
  std::vector<uint8_t> body;
  XDR x;
  xdrvec_create(&x, &body, MAX_AUTH_BYTES);
  uint32_t stamp = static_cast<uint32_t>(std::time(nullptr));
  std::string machine = devctl::osi::hostName();
  // xdr_string below gets the same limit of 255, so a longer name would make the whole encoding
  // fail instead of being cut.
  if (machine.size() > 255) machine.resize(255);
  char* name = &machine[0];
  uint32_t uid = devctl::osi::userId(), gid = devctl::osi::groupId(), groups = 0;
  // The order is the wire order of an AUTH_SYS body. A failure leaves an empty vector, which
  // encodeCall takes as the sign to send AUTH_NONE.
  if (!xdr_u_int(&x, &stamp) || !xdr_string(&x, &name, 255) || !xdr_u_int(&x, &uid) ||
      !xdr_u_int(&x, &gid) || !xdr_u_int(&x, &groups))
    body.clear();
  return body;
}

bool encodeCall(uint32_t program, uint32_t version, uint32_t procedure, xdrproc_t encodeArgs,
                void* args, std::vector<uint8_t>* out) {
  // The arguments are encoded on their own first because the portmapper takes them as counted
  // opaque bytes, and the count goes out before them.
  std::vector<uint8_t> encodedArgs;
  XDR a;
  xdrvec_create(&a, &encodedArgs, kCallBufferSize);
  if (encodeArgs && !encodeArgs(&a, args)) return false;
  std::vector<uint8_t> cred = unixCredentials();

  XDR x;
  xdrvec_create(&x, out, kCallBufferSize);
  // The leading 0 is the transaction id that BroadcastCall expects back in reply.xid. The program
  // named here is the portmapper; the real target follows after the credentials.
  uint32_t words[] = {0, CALL, RPC_MSG_VERSION, kPortmapProgram, kPortmapVersion, kPortmapCallit};
  for (uint32_t& w : words)
    if (!xdr_u_int(&x, &w)) return false;
  uint32_t flavor = cred.empty() ? AUTH_NONE : AUTH_SYS;
  uint8_t* credBytes = cred.data();
  uint32_t credLength = static_cast<uint32_t>(cred.size());
  uint32_t none = AUTH_NONE, empty = 0;
  // Credential flavor and body come first, then a verifier of flavor AUTH_NONE with length 0.
  if (!xdr_u_int(&x, &flavor) || !xdr_bytes(&x, &credBytes, &credLength, MAX_AUTH_BYTES) ||
      !xdr_u_int(&x, &none) || !xdr_u_int(&x, &empty))
    return false;
  uint8_t* argBytes = encodedArgs.data();
  uint32_t argLength = static_cast<uint32_t>(encodedArgs.size());
  return xdr_u_int(&x, &program) && xdr_u_int(&x, &version) && xdr_u_int(&x, &procedure) &&
         xdr_bytes(&x, &argBytes, &argLength, kCallBufferSize);
}

// The portmapper's remote-call result: the service's port and its result.
struct RemoteCallResult {
  uint32_t port = 0;
  xdrproc_t decode = nullptr;
  void* where = nullptr;
  bool decoded = false;
};

bool_t xdr_rmtcallres(XDR* xdrs, void* record) {
  auto* r = static_cast<RemoteCallResult*>(record);
  uint32_t length = 0;
  if (!xdr_u_int(xdrs, &r->port) || !xdr_u_int(xdrs, &length)) return false;
  // Must come before the padding sum: once length is within the remaining bytes, length + 3 cannot
  // wrap and the inner stream stays inside the datagram.
  if (length > xdr_remaining(xdrs)) return false;
  // The result is decoded from its own bytes, so it cannot read past them.
  XDR inner;
  xdrmem_create(&inner, xdrs->base + xdrs->pos, length, XDR_DECODE);
  // Without a decoder the result bytes are skipped and count as decoded.
  r->decoded = r->decode ? r->decode(&inner, r->where) != 0 : true;
  // XDR pads to a multiple of 4, so a length of 5 moves the position by 8. The min below lets a
  // reply that ends without its padding still pass.
  const uint32_t padded = (length + 3) & ~3u;
  return xdr_setpos(xdrs, std::min(xdrs->limit, xdrs->pos + padded)) && r->decoded;
}

void closeAll(std::vector<int>* sockets) {
  for (int& s : *sockets) devctl::osi::closeSocket(s);
  sockets->clear();
}

}  // namespace

int BroadcastCall(unsigned long program, unsigned long version, unsigned long procedure,
                  xdrproc_t encodeArgs, void* args, xdrproc_t decodeResult, KEL_Return* result,
                  void (*callback)(KEL_Return), const ACE_Time_Value& timeout) {
  std::vector<uint8_t> call;
  if (!encodeCall(static_cast<uint32_t>(program), static_cast<uint32_t>(version),
                  static_cast<uint32_t>(procedure), encodeArgs, args, &call))
    return kBroadcastCannotEncode;

  std::vector<int> sockets;
  for (const KELNetwork& net : getbroadcastnets()) {
    int s = devctl::osi::openUdp();
    const char* failure = nullptr;
    if (s == devctl::osi::kInvalidSocket || !devctl::osi::setBroadcast(s))
      failure = "Cannot set socket option SO_BROADCAST";
    else if (!devctl::osi::bindTo(s, devctl::osi::Endpoint{net.first, 0}))
      failure = "Cannot bind broadcast socket";
    else if (devctl::osi::sendDatagramTo(s, call.data(), static_cast<uint32_t>(call.size()),
                                         devctl::osi::Endpoint{net.second, kPortmapPort}) !=
             static_cast<int>(call.size()))
      failure = "Cannot send broadcast packet";
    // Stored before the failure check, so that closeAll also closes the socket that has just
    // failed.
    if (s != devctl::osi::kInvalidSocket) sockets.push_back(s);
    if (failure) {
      // The error is read before closeAll, since closing sockets can overwrite it.
      devctl::WriteStampedFormat(stderr, "%s: %s", failure,
                                 devctl::osi::errorText(devctl::osi::lastError()).c_str());
      closeAll(&sockets);
      return kBroadcastCannotSend;
    }
  }
  if (!callback) {
    closeAll(&sockets);
    return kBroadcastSuccess;
  }

  // One deadline for the whole wait: a busy network cannot keep it open.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(timeout.usec()) +
                        std::chrono::seconds(timeout.sec());
  std::vector<uint8_t> buffer(kReplyBufferSize);
  int status = kBroadcastTimedOut;
  for (;;) {
    // Recomputed on each turn: with 2 s allowed and a reply handled after 0.5 s, the next wait
    // gets 1.5 s.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    const int ready = devctl::osi::waitAnyReadable(sockets, static_cast<long>(left));
    // -2 ends the wait with status still kBroadcastTimedOut, while -3 only logs and tries again
    // with the time left.
    if (ready == -2) break;
    if (ready == -3) {
      devctl::WriteStampedLine(stderr, "bcast");
      continue;
    }
    if (ready < 0) {
      devctl::WriteStampedLine(stderr, "Broadcast poll problem");
      status = kBroadcastCannotReceive;
      break;
    }
    const int n = devctl::osi::receiveNow(sockets[static_cast<size_t>(ready)], buffer.data(),
                                          kReplyBufferSize);
    if (n == devctl::osi::kNothingPending) continue;
    if (n < 0) {
      if (devctl::osi::interrupted(devctl::osi::lastError())) continue;
      devctl::WriteStampedLine(stderr, "Cannot receive reply to broadcast");
      status = kBroadcastCannotReceive;
      break;
    }
    // Too short to hold even the 4-byte transaction id.
    if (n < 4) continue;

    RemoteCallResult remote;
    remote.decode = decodeResult;
    remote.where = result ? result->Data : nullptr;
    ReplyMessage reply;
    reply.results = &xdr_rmtcallres;
    reply.where = &remote;
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<uint32_t>(n), XDR_DECODE);
    const bool ok = xdr_replymsg(&x, &reply) != 0;
    // The xid must match the 0 written by encodeCall. Other replies are only logged, and the wait
    // goes on for the remaining hosts.
    if (ok && reply.xid == 0 && reply.stat == MSG_ACCEPTED && reply.acceptStat == SUCCESS) {
      callback(result ? *result : KEL_Return());
    } else {
      devctl::WriteStampedFormat(stdout, "xid: %lu, %lu", 0ul, static_cast<unsigned long>(reply.xid));
      devctl::WriteStampedFormat(stdout, "rp_stat: %d, %d", static_cast<int>(MSG_ACCEPTED),
                                 static_cast<int>(reply.stat));
      devctl::WriteStampedFormat(stdout, "ar_stat: %d, %d", static_cast<int>(SUCCESS),
                                 static_cast<int>(reply.acceptStat));
    }
    // Runs for rejected replies too, because a decode that stopped halfway may already have
    // allocated parts of the record. The callback must not hold on to the decoded data.
    if (decodeResult && remote.where) xdr_free(decodeResult, remote.where);
  }
  closeAll(&sockets);
  return status;
}

}  // namespace KEL_RPC
