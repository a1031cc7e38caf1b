// The free network operations of the socket module: the broadcast address list
// and the broadcast poll.

#include <ace/Time_Value.h>

#include <cstdio>
#include <vector>

#include "KELSocket.h"
#include "KEL_Return.h"
#include "LogStamp.h"
#include "osi/osiInterfaces.h"
#include "osi/osiSocket.h"

namespace osi = devctl::osi;

namespace {

// Longer payloads are refused before a socket is made.
const unsigned int kMaxBroadcastLength = 1400;

void printError(const char* what, int error) {
  devctl::WriteStampedFormat(stderr, "%s: %s", what, osi::errorText(error).c_str());
}

void closeAll(std::vector<int>& sockets) {
  for (int& s : sockets) osi::closeSocket(s);
  sockets.clear();
}

}  // namespace

// Lists pairs of local address and broadcast address. The loopback, all-zero and all-ones
// addresses are left out. A failed listing is treated like an empty one.
KELNetworkList getbroadcastnets() {
  KELNetworkList nets;
  std::vector<osi::InterfaceAddress> interfaces;
  int error = 0;
  if (!osi::listIPv4Interfaces(&interfaces, &error)) {
    devctl::WriteStampedFormat(stderr, "Error %d getting adapter information.", error);
    interfaces.clear();
  }
  uint32_t none = 0, all = 0xFFFFFFFFu, loopback = osi::loopbackAddress();
  for (const auto& i : interfaces) {
    if (i.address == all || i.address == none || i.address == loopback) continue;
    // Setting the host bits gives the subnet's broadcast address: with netmask 0xFFFFFF00, a host
    // whose last byte is 5 gets 255 there.
    nets.emplace_back(i.address, i.address | ~i.netmask);
  }
  // With no usable interface, one entry remains that binds to the zero address and sends to all
  // ones, so the list is never empty.
  if (nets.empty()) nets.emplace_back(none, all);
  return nets;
}

// Sends the data once per network, each time from a socket of its own, then, if there is a
// callback, collects replies until a whole time-out passes in silence. Without a callback it
// returns 0 as soon as the packets are sent. One failure while sending gives up the whole poll.
int broadcastpoll(unsigned short port, const char* data, unsigned int length, KEL_Return* reply,
                  int bufferSize, void (*callback)(KEL_Return), const ACE_Time_Value* timeout) {
  if (length > kMaxBroadcastLength) return -1;
  // Replies are read into the caller's record; without room for them, or
  // without a time-out to end the wait, there is nothing to poll for.
  if (callback && (!reply || !reply->Data || bufferSize <= 0 || !timeout)) return -1;

  std::vector<int> sockets;
  for (const KELNetwork& net : getbroadcastnets()) {
    int s = osi::openUdp();
    if (s == osi::kInvalidSocket) {
      printError("Cannot create socket for broadcast rpc", osi::lastError());
      closeAll(sockets);
      return -1;
    }
    // Stored before it is configured, so closeAll also covers this socket on the error paths
    // below.
    sockets.push_back(s);
    if (!osi::setBroadcast(s)) {
      printError("Cannot set socket option SO_BROADCAST", osi::lastError());
      closeAll(sockets);
      return -1;
    }
    // Port 0 lets the system choose a free port; replies sent back to that port arrive on this
    // socket.
    if (!osi::bindTo(s, osi::Endpoint{net.first, 0})) {
      printError("Cannot bind broadcast socket", osi::lastError());
      closeAll(sockets);
      return -1;
    }
    if (osi::sendDatagramTo(s, data, length, osi::Endpoint{net.second, port}) !=
        static_cast<int>(length)) {
      printError("Cannot send broadcast packet", osi::lastError());
      closeAll(sockets);
      return -1;
    }
  }

  int result = 0;
  if (callback) {
    // Seconds and microseconds are joined: 2 s and 500000 us give 2500000. A negative sum becomes
    // 0.
    long timeoutUs = static_cast<long>(timeout->sec()) * 1000000L + timeout->usec();
    if (timeoutUs < 0) timeoutUs = 0;
    for (;;) {
      // The full time-out is passed on each turn, so it measures the silence since the last
      // arrival, not the length of the poll. A result of 0 or more is an index into sockets.
      int ready = osi::waitAnyReadable(sockets, timeoutUs);
      if (ready == -3) continue;  // interrupted: wait again
      if (ready == -2) break;     // quiet for the whole time-out: done
      if (ready < 0) {
        printError("Broadcast poll problem", osi::lastError());
        result = -1;
        break;
      }
      osi::Endpoint from;
      int n =
          osi::receive(sockets[ready], reply->Data, static_cast<unsigned>(bufferSize), 0, &from);
      if (n < 0) {
        printError("Cannot receive reply to broadcast", osi::lastError());
        result = -1;
        break;
      }
      // Replies under 4 bytes are dropped without a callback, and the wait begins again.
      if (n < 4) continue;
      // Callers read the sender as the platform's IPv4 socket address.
      osi::PlatformAddress sender = osi::platformAddress(from);
      // Source points into the local sender, which is gone after this pass. A callback must not
      // keep the pointer, and it is cleared in the caller's record afterwards.
      reply->Source = reinterpret_cast<KELHardware*>(sender.bytes);
      callback(*reply);
      reply->Source = nullptr;
    }
  }
  closeAll(sockets);
  return result;
}
