#ifndef DEVCTL_RPC_KELRPCCLIENT_H
#define DEVCTL_RPC_KELRPCCLIENT_H

// The client end of the library's ONC RPC layer: one TCP connection with
// record marking per client, synchronous calls, one at a time. A configured
// TCPClient hands out the ONC RPC client handle (CLIENT) whose operations
// the generated stubs and the call routines use.
//
// A client has no lock of its own: its users serialise calls (the device
// proxies under the device's recursive mutex, the host client under the
// host's client mutex, on the host's sender thread). A call waits at most
// the client's time-out in all, or its thread's wait where that is longer
// (SetThreadWait).
//
// Services close connections that stay silent, and a server that went away
// and came back has forgotten ours: before each call the handle looks at
// its connection, and when the peer closed or broke it (or the last call
// failed on it), opens a new one (asking the portmapper again when the port
// came from there) and sends the call there. A call whose request went out
// and got no reply is failed with its reason and never sent again. The
// replacement counts against the call's time-out: a call left with no time
// once its connection stands is not sent (RPC_CANTSEND, ETIMEDOUT).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <ace/Time_Value.h>

#include "KELRpcProtocol.h"

namespace KEL_RPC {

struct CLIENT;

struct timeval_rpc {
  long tv_sec = 0;
  long tv_usec = 0;
};

// The client operations in ONC RPC order.
struct clnt_ops {
  clnt_stat (*cl_call)(CLIENT*, uint32_t procedure, xdrproc_t encodeArgs, void* args,
                       xdrproc_t decodeResults, void* results, timeval_rpc timeout);
  void (*cl_abort)(CLIENT*);
  void (*cl_geterr)(CLIENT*, rpc_err*);
  bool_t (*cl_freeres)(CLIENT*, xdrproc_t, void*);
  void (*cl_destroy)(CLIENT*);
  bool_t (*cl_control)(CLIENT*, unsigned request, void* argument);
};

// Null authentication: flavor 0 credentials and verifier.
struct AUTH {
  opaque_auth ah_cred;
  opaque_auth ah_verf;
};
AUTH* authnone_create();

struct CLIENT {
  AUTH* cl_auth = nullptr;
  const clnt_ops* cl_ops = nullptr;
  void* cl_private = nullptr;
};

// Control requests.
constexpr unsigned CLSET_TIMEOUT = 1;
constexpr unsigned CLGET_TIMEOUT = 2;
constexpr unsigned CLGET_SERVER_ADDR = 3;

inline clnt_stat clnt_call(CLIENT* c, uint32_t procedure, xdrproc_t encodeArgs, void* args,
                           xdrproc_t decodeResults, void* results, timeval_rpc timeout) {
  return c->cl_ops->cl_call(c, procedure, encodeArgs, args, decodeResults, results, timeout);
}
inline void clnt_geterr(CLIENT* c, rpc_err* error) { c->cl_ops->cl_geterr(c, error); }
inline bool_t clnt_freeres(CLIENT* c, xdrproc_t routine, void* results) {
  return c->cl_ops->cl_freeres(c, routine, results);
}
inline bool_t clnt_control(CLIENT* c, unsigned request, void* argument) {
  return c->cl_ops->cl_control(c, request, argument);
}
// The least time the calls this thread makes wait for their answer, and
// the connections and port look-ups they open for theirs, whatever their
// client's own time-out (a one-way call stays one); zero leaves each its
// own. Returns the one it replaces.
std::chrono::milliseconds SetThreadWait(std::chrono::milliseconds wait);
std::chrono::milliseconds ThreadWait();

// "prefix: " and the text of the handle's last error, one line without its
// newline.
const char* clnt_sperror(CLIENT* c, const char* prefix);

class Client {
 public:
  enum ClientState { NotConfigured = 0, Configuring = 1, Connected = 2 };

  // address: IPv4 in network byte order.
  Client(unsigned int address, unsigned long program, unsigned long version);
  virtual ~Client();
  virtual bool Configure();

  bool Shutdown();
  // Port in network byte order; 0 asks the server's portmapper. A given
  // port is part of what the client's failures are counted by: two servers
  // of one program at one address (one gone, one started after it) each
  // have their own run.
  void SetServerPort(unsigned short port);
  void SetSocketSendBufferSize(int size) { m_socketSendSize = size; }
  void SetSocketRecvBufferSize(int size) { m_socketRecvSize = size; }
  void SetSendBufferSize(int size) { m_sendSize = size; }
  void SetRecvBufferSize(int size) { m_recvSize = size; }
  void SetTimeout(const ACE_Time_Value& timeout) { m_timeout = timeout; }
  // Largest reply record accepted (64 MiB).
  void SetMaxRecordSize(uint32_t bytes) { m_maxRecord = bytes; }
  // Told, on the calling thread, when replacing a connection finds the
  // server gone (connection refused, program no longer registered) or
  // restarted (registered on another port than before). With a watch set a
  // call that finds the server restarted is not sent (RPC_CANTSEND,
  // ECONNRESET): the new program has not been set up by its owner yet.
  using ServerWatch = std::function<void(const char* why)>;
  void SetServerWatch(ServerWatch watch) { m_watch = std::move(watch); }
  // The port (network order) the owner's last client of this server used:
  // with a watch, a first connection that rpcbind sends elsewhere finds the
  // server restarted too, and its first call is not sent; one refused
  // finds it gone, as a replaced connection does. 0: none known.
  void ExpectPort(unsigned short port) { m_expectedPort = port; }

  // What the client talks to, for its lines ("k93 device service"); by
  // default the program and version. Lines name the address and this.
  void SetPeer(const std::string& peer);
  const std::string& label() const { return m_label; }
  // What the connection is for ("its K93 commands"), told in the one line
  // its first connection to a program's port writes.
  void SetRole(const std::string& role) { m_role = role; }

  // Its time-out, or the thread's wait where that is longer.
  std::chrono::milliseconds Timeout() const;

  // Why the last Configure reached no server where its portmapper told
  // ("is not registered with rpcbind", "could not be looked up: rpcbind
  // does not answer"); empty when it connected, or when the server's own
  // port could not be reached.
  const std::string& unreachedWhy() const { return m_unreachedWhy; }

  ClientState state() const { return m_state; }
  CLIENT* client() const { return m_handle; }
  const char* name() const { return m_name; }
  unsigned int LocalIPAddress() const { return m_localAddress; }
  unsigned int ServerIPAddress() const { return m_address; }
  unsigned short ServerPort() const { return m_serverPort; }
  // Whether the connection stands for the next call: open, and no failed
  // call left its stream unknown. The caller holds what orders the calls.
  bool ConnectionStands() const;

 protected:
  uint32_t create_xid();
  // Opens the connection (TCPClient and PortmapClient); logs with `who`.
  bool Connect(const char* who, bool portmapper);
  // The socket of a new connection to the server (options set, local
  // address read), or an invalid handle with the reason logged.
  // connectBy bounds the connect (and the stop's grace).
  int OpenSocket(const char* who, bool portmapper, std::chrono::steady_clock::time_point connectBy);
  int OpenSocket(const char* who, bool portmapper);
  // The server's port again before a new connection, asked by `deadline`;
  // false when it has none.
  virtual bool RefreshPort(std::chrono::steady_clock::time_point) { return true; }

  unsigned int m_address;
  unsigned long m_program;
  unsigned long m_version;
  int m_socketSendSize = -1;
  int m_socketRecvSize = -1;
  int m_sendSize = 0x8000;
  int m_recvSize = 0x8000;
  ACE_Time_Value m_timeout{5, 0};
  unsigned short m_serverPort = 0;
  unsigned int m_localAddress = 0;
  ClientState m_state = NotConfigured;
  CLIENT* m_handle = nullptr;
  int m_xidSeedOwner = -1;
  char m_name[65] = {};
  std::string m_peer;
  std::string m_role;
  // "127.0.0.1 k93 device service": the address and the peer.
  std::string m_label;
  // Whose failing run holds the client's lines back: the server's address,
  // port where given, program and version (a portmapper lookup's, the
  // program looked up).
  std::string m_runKey;
  // The server as the client's lines name it (the run key without the port).
  std::string m_runName;
  // Whose run of failed attempts to reach the server the client's count in.
  std::string m_reachKey;
  uint32_t m_maxRecord = kDefaultMaxRecord;
  ServerWatch m_watch;
  unsigned short m_expectedPort = 0;
  int m_connectError = 0;  // of the last Connect that opened no socket
  std::string m_unreachedWhy;

 private:
  friend struct ClientAccess;
  // A new connection in place of the handle's broken one, made by
  // `deadline`; false (the old socket closed, the handle's error set) when
  // the server cannot be reached or, with a watch, restarted.
  bool Reopen(std::chrono::steady_clock::time_point deadline);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual bool operator==(const Client&) const { return false; }
};

class TCPClient : public Client {
 public:
  TCPClient(unsigned int address, unsigned long program, unsigned long version);
  // Failures to reach the server are logged when they start and when they
  // end, with their count, not at every attempt.
  bool Configure() override;

 private:
  bool ConfigureNow();
  bool RefreshPort(std::chrono::steady_clock::time_point deadline) override;
  // The server's port as its portmapper gives it; 0 (and why, in words)
  // when it gives none.
  unsigned short Portmap_GetPort(std::chrono::steady_clock::time_point deadline,
                                 std::string& why) const;

  // The port came from the server's portmapper: a restarted server may have
  // another one.
  bool m_portFromPortmap = false;
};

// A client of the portmapper (program 100000 version 2) on port 111.
class PortmapClient : public TCPClient {
 public:
  explicit PortmapClient(unsigned int address);
  bool Configure() override;
};

}  // namespace KEL_RPC

#endif
