// libtirpc peers on loopback (see TirpcNet.h).
#include <netinet/in.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TirpcNet.h"
#include "tirpc_common.h"

// Provides both ends of an RPC conversation on loopback: a small server run by a background
// thread, and clients that post to or call any port. The server's dispatch answers by procedure
// number, including deliberate silence and a dropped connection, and records posts under s_mutex
// for peer_server_received. There is one transport and one thread handle, so a server has to be
// stopped before the next is started. The client functions open and destroy their own handle,
// except the bench trio, which shares one between calls.
static pthread_t s_thread;
static _Atomic int s_running; /* read by the serving thread, cleared by the stopper */
static SVCXPRT* s_xprt;
static uint32_t s_prog, s_vers;
static pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
static int s_status;
// The first three are running totals that nothing here resets, so they carry over from one server
// to the next. s_hash and s_first, like s_type, are overwritten by later messages.
static uint32_t s_posts, s_messages, s_items, s_hash, s_first;
static int32_t s_type;

static void dispatch(struct svc_req* rq, SVCXPRT* xprt) {
  RPCResult result;
  memset(&result, 0, sizeof result);
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
      return;
    case 1:
      // A fixed, recognisable answer: status 7 with the text "peer".
      result.status = 7;
      result.message = "peer";
      svc_sendreply(xprt, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
      return;
    case 2: {
      postupdate_3_argument args;
      // Zeroed so that XDR allocates the arrays itself; svc_freeargs gives them back below.
      memset(&args, 0, sizeof args);
      if (!svc_getargs(xprt, (xdrproc_t)xdr_postupdate_3_argument, (caddr_t)&args)) {
        svcerr_decode(xprt);
        return;
      }
      pthread_mutex_lock(&s_mutex);
      ++s_posts;
      s_messages += args.arg2.HostUpdateMessage_len;
      for (u_int i = 0; i < args.arg2.HostUpdateMessage_len; ++i) {
        DeviceMessage* m = &args.arg2.HostUpdateMessage_val[i];
        s_items += m->data.data_len;
        s_hash = m->header.deviceIDHash;
        s_type = m->id.type;
        // An empty message leaves the earlier value in place. The value is read as ulong whatever
        // the item's type, so it suits items of type 5, as peer_post sends.
        if (m->data.data_len) s_first = m->data.data_val[0].DeviceData_u.ulong;
      }
      // Read under the lock, because peer_server_set_status may change it from another thread.
      result.status = s_status;
      pthread_mutex_unlock(&s_mutex);
      result.message = "";
      svc_sendreply(xprt, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
      svc_freeargs(xprt, (xdrproc_t)xdr_postupdate_3_argument, (caddr_t)&args);
      return;
    }
    // No reply at all, so the caller runs into its timeout.
    case 9:
      return;
    case 10:
      // Cuts the connection in both directions without a reply, so the caller sees it break
      // instead of timing out. The transport itself is left for the RPC library to clean up.
      shutdown(xprt->xp_fd, SHUT_RDWR);
      return;
    default:
      svcerr_noproc(xprt);
      return;
  }
}

static void* serve(void* arg) {
  (void)arg;
  while (s_running) {
    // A copy, because select changes the set; the short timeout bounds how long peer_server_stop
    // waits in its join.
    fd_set fds = svc_fdset;
    struct timeval tv = {0, 20000};
    int n = select(FD_SETSIZE, &fds, NULL, NULL, &tv);
    if (n > 0) svc_getreqset(&fds);
  }
  return NULL;
}

// Returns the port in host byte order, or 0 on failure. Port 0 in the bind asks the system for a
// free one.
uint16_t peer_server_start(uint32_t prog, uint32_t vers) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &len);
  listen(s, 16);
  s_xprt = svctcp_create(s, 0, 0);
  if (!s_xprt || !svc_register(s_xprt, prog, vers, dispatch, 0)) return 0;
  s_prog = prog;
  s_vers = vers;
  // Has to precede the thread, whose loop ends as soon as it reads 0.
  s_running = 1;
  pthread_create(&s_thread, NULL, serve, NULL);
  return ntohs(a.sin_port);
}

void peer_server_stop(void) {
  if (!s_running) return;
  s_running = 0;
  // After the join nobody else uses the transport, so it can be destroyed.
  pthread_join(s_thread, NULL);
  svc_unregister(s_prog, s_vers);
  svc_destroy(s_xprt);
  s_xprt = NULL;
}

void peer_server_set_status(int status) {
  pthread_mutex_lock(&s_mutex);
  s_status = status;
  pthread_mutex_unlock(&s_mutex);
}

void peer_server_received(uint32_t* posts, uint32_t* messages, uint32_t* items, uint32_t* hash,
                          int32_t* type, uint32_t* firstValue) {
  pthread_mutex_lock(&s_mutex);
  *posts = s_posts;
  *messages = s_messages;
  *items = s_items;
  *hash = s_hash;
  *type = s_type;
  *firstValue = s_first;
  pthread_mutex_unlock(&s_mutex);
}

// An unnumbered post: number and run are both sent as 0.
int peer_post(uint16_t port, uint32_t prog, const struct peer_message* messages, uint32_t count,
              int authSys, unsigned sendSize, int* status) {
  return peer_post_numbered(port, prog, messages, count, 0, 0, authSys, sendSize, status);
}

// Sends one post with one item per message and returns the RPC status. status is written only when
// that is RPC_SUCCESS.
int peer_post_numbered(uint16_t port, uint32_t prog, const struct peer_message* messages,
                       uint32_t count, uint32_t number, uint32_t run, int authSys,
                       unsigned sendSize, int* status) {
  CLIENT* c = tirpc_client(port, prog, 3, 0, sendSize);
  if (!c) return RPC_FAILED;
  if (authSys) {
    // The handle's initial auth is replaced, so it is destroyed first.
    auth_destroy(c->cl_auth);
    c->cl_auth = authunix_create_default();
  }
  struct timeval wait = {5, 0};
  // A timeout set on the handle takes precedence over the one the generated stub passes to
  // clnt_call.
  clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  RPCDeviceHeader header;
  memset(&header, 0, sizeof header);
  HostUpdateMessage post;
  post.HostUpdateMessage_len = count;
  // At least one element is requested, since calloc may return NULL for a size of zero.
  post.HostUpdateMessage_val = calloc(count ? count : 1, sizeof(DeviceMessage));
  DeviceData* items = calloc(count ? count : 1, sizeof(DeviceData));
  for (uint32_t i = 0; i < count; ++i) {
    DeviceMessage* m = &post.HostUpdateMessage_val[i];
    m->header.deviceIDHash = messages[i].hash;
    m->header.postNumber = number;
    m->header.postRun = run;
    m->id.type = messages[i].type;
    m->id.loopNumber = messages[i].loop;
    m->id.address = messages[i].address;
    m->status.status = 0x1;
    items[i].type = 5;
    items[i].DeviceData_u.ulong = messages[i].value;
    m->data.data_len = 1;
    // Message i points at items[i], so both arrays must live until the call has returned.
    m->data.data_val = &items[i];
  }
  RPCResult result;
  memset(&result, 0, sizeof result);
  enum clnt_stat stat = postupdate_3(header, post, &result, c);
  if (stat == RPC_SUCCESS) {
    *status = result.status;
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
  }
  free(items);
  free(post.HostUpdateMessage_val);
  if (authSys) {
    auth_destroy(c->cl_auth);
    // Leaves the handle with a valid auth in place of the destroyed one before clnt_destroy runs.
    c->cl_auth = authnone_create();
  }
  clnt_destroy(c);
  return stat;
}

// Calls any procedure without arguments. Procedure 0 expects an empty reply, every other one an
// RPCResult whose content is dropped.
int peer_call(uint16_t port, int udp, uint32_t prog, uint32_t vers, uint32_t proc, int authSys,
              uint32_t* low, uint32_t* high) {
  CLIENT* c = tirpc_client(port, prog, vers, udp, 0);
  if (!c) return RPC_FAILED;
  if (authSys) {
    auth_destroy(c->cl_auth);
    c->cl_auth = authunix_create_default();
  }
  struct timeval wait = {3, 0};
  enum clnt_stat stat;
  if (proc == 0) {
    stat = clnt_call(c, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait);
  } else {
    RPCResult result;
    memset(&result, 0, sizeof result);
    stat = clnt_call(c, proc, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_RPCResult, (caddr_t)&result,
                     wait);
    if (stat == RPC_SUCCESS) clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
  }
  struct rpc_err e;
  // The error details belong to the handle, so they are fetched before it is destroyed. low and
  // high are the supported version range and mean something only after a version mismatch; either
  // pointer may be null.
  clnt_geterr(c, &e);
  if (low) *low = e.re_vers.low;
  if (high) *high = e.re_vers.high;
  if (authSys) {
    auth_destroy(c->cl_auth);
    c->cl_auth = authnone_create();
  }
  clnt_destroy(c);
  return stat;
}

void* peer_bench_open(uint16_t port, uint32_t prog, uint32_t vers) {
  return tirpc_client(port, prog, vers, 0, 0);
}

// Returns the RPC status, so 0 means success.
int peer_bench_null(void* client) {
  struct timeval wait = {5, 0};
  return clnt_call((CLIENT*)client, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait);
}

void peer_bench_close(void* client) { clnt_destroy((CLIENT*)client); }
