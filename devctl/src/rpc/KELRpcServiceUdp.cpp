// The UDP side of KEL_RPC::Service: its one socket, each datagram a call
// decoded in place and its reply sent back to the datagram's sender. It
// keeps no reply cache and no state between datagrams; dispatch is
// KELRpcService.cpp's, connections KELRpcServiceTcp.cpp's.

#include "KELRpcService.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdlib>

#include "rpc/KELRpcServiceTransports.h"

namespace osi = devctl::osi;

namespace KEL_RPC {

using namespace detail;

namespace {

// ------------------------------------------------------------ UDP operations

bool_t udpRecv(SVCXPRT* xprt, CallMessage* msg) {
  UdpRecord* u = udpOf(xprt);
  auto* buffer = static_cast<uint8_t*>(xprt->xp_p2);
  const int n = osi::receiveNow(xprt->xp_sock, buffer, u->bufferSize, &u->from);
  // An empty socket and a refused datagram both make this return false; drained, set before the
  // first return, tells the caller which it was.
  u->drained = n == osi::kNothingPending;
  if (n < 0) return false;
  storeAddress(xprt, u->from);
  if (n < static_cast<int>(kMinCallBytes)) return false;
  // The stream covers just the n bytes received, so decoding cannot run on into what an earlier
  // datagram left in the buffer. It stays positioned behind the call header, where udpGetArgs()
  // goes on.
  xdrmem_create(&u->xdrs, buffer, static_cast<uint32_t>(n), XDR_DECODE);
  if (!xdr_callmsg(&u->xdrs, msg)) return false;
  u->xid = msg->xid;
  return true;
}

// A datagram carries one call, so there is never a further request waiting in the transport and no
// connection that could die.
xprt_stat udpStat(SVCXPRT*) { return XPRT_IDLE; }

// Reads on from where udpRecv() stopped. It has to run before udpReply(), which sets up the same
// stream anew over the same buffer.
bool_t udpGetArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  return routine(&udpOf(xprt)->xdrs, args);
}

// With XDR_FREE the routine releases what decoding allocated and reads no stream, so a bare XDR
// with only its operation set is enough, even after the reply has overwritten the request.
bool_t udpFreeArgs(SVCXPRT* xprt, xdrproc_t routine, void* args) {
  XDR x;
  x.x_op = XDR_FREE;
  return routine(&x, args);
}

// Encodes over the request and sends to the sender of the last datagram received, under that
// call's xid: a call must be answered before the next udpRecv().
bool_t udpReply(SVCXPRT* xprt, ReplyMessage* msg) {
  UdpRecord* u = udpOf(xprt);
  xdrmem_create(&u->xdrs, xprt->xp_p2, u->bufferSize, XDR_ENCODE);
  msg->xid = u->xid;
  if (!xdr_replymsg(&u->xdrs, msg)) return false;
  const uint32_t length = xdr_getpos(&u->xdrs);
  return osi::sendDatagramTo(xprt->xp_sock, xprt->xp_p2, length, u->from) ==
         static_cast<int>(length);
}

}  // namespace

namespace detail {

const xp_ops kUdpOps = {udpRecv,  udpStat,     udpGetArgs,
                        udpReply, udpFreeArgs, Service::DestroyUDPTransport};

}  // namespace detail

// ------------------------------------------------------------ Service

SVCXPRT* Service::CreateUDPService() {
  int s = osi::openUdp();
  if (s < 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "socket()",
               osi::errorText(errno).c_str()));
    return nullptr;
  }
  osi::Endpoint local;
  local.address = osi::anyAddress();
  local.port = m_udpPort;
  if (!osi::bindTo(s, local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "bind()",
               osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  // Reads the address back because binding to port 0 lets the system choose; xp_port then holds
  // the real port.
  if (!osi::localEndpoint(s, &local)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"), "getsockname()",
               osi::errorText(errno).c_str()));
    osi::closeSocket(s);
    return nullptr;
  }
  // A size of 0 keeps the system's default, and a size the system refuses costs only a warning.
  if (m_socketSendSize > 0 && !osi::setSendBufferSize(s, m_socketSendSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"),
               "Failed to set send buffer size", osi::errorText(errno).c_str()));
  if (m_socketRecvSize > 0 && !osi::setRecvBufferSize(s, m_socketRecvSize))
    ACE_ERROR((LM_WARNING, ACE_TEXT("%IRPC UDP Service Create: %s: %s\n"),
               "Failed to set recv buffer size", osi::errorText(errno).c_str()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket send buffer size: %d\n"),
             osi::sendBufferSize(s)));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Service: using socket rcv buffer size: %d\n"),
             osi::recvBufferSize(s)));
  osi::setNonBlocking(s, true);
  // One buffer serves both directions, so it takes the larger size, rounded up to XDR's unit of
  // four bytes: 8801 becomes 8804, 8800 stays.
  const int larger = m_sendSize > m_recvSize ? m_sendSize : m_recvSize;
  auto* u = new UdpRecord;
  u->bufferSize = static_cast<uint32_t>((larger + 3) & ~3);
  auto* xprt = new SVCXPRT;
  xprt->xp_sock = s;
  xprt->xp_port = local.port;
  xprt->xp_ops = &kUdpOps;
  xprt->xp_verf = _null_auth;
  xprt->xp_p1 = u;
  xprt->xp_p2 = std::calloc(1, u->bufferSize);
  xdrmem_create(&u->xdrs, xprt->xp_p2, u->bufferSize, XDR_DECODE);
  return xprt;
}

// Unregisters first, so that the service no longer knows the transport when its socket closes. A
// second call finds null and does nothing.
void Service::DestroyUDPService() {
  if (!m_udp) return;
  UnregisterTransport(m_udp);
  DestroyUDPTransport(m_udp);
  m_udp = nullptr;
}

void Service::DestroyUDPTransport(SVCXPRT* xprt) {
  if (!xprt) return;
  osi::closeSocket(xprt->xp_sock);
  std::free(xprt->xp_p2);
  delete udpOf(xprt);
  delete xprt;
}

}  // namespace KEL_RPC
