// A stand-in device serving the device service with libtirpc (see TirpcDevice.h).
#include <netinet/in.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KELInterface.h"
#include "TirpcDevice.h"

// Plays a device by serving the device service over loopback TCP from a background thread. Test
// code sets the answers, and the dispatcher records each call it accepts, then replies from those
// settings. Both sides share the static settings and records under one mutex. Starting creates the
// transport before the thread; stopping joins the thread before taking the transport down.
static pthread_t s_thread;
// Atomic because the serving thread polls it without taking the mutex.
static _Atomic int s_running;
static SVCXPRT* s_xprt;
static pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
static int s_status;
static char s_text[1024];
static char s_description[70000];
static uint32_t s_shortfall;
// When nonzero, requests are still decoded and recorded but get no reply, which leaves the client
// to time out.
static int s_mute;
// Starting and stopping do not reset these, so compare s_calls before and after a step.
static uint32_t s_lastProc, s_lastHash, s_calls;
static char s_lastText[1024];

static int muted(void) {
  pthread_mutex_lock(&s_mutex);
  int m = s_mute;
  pthread_mutex_unlock(&s_mutex);
  return m;
}

static uint32_t shortfall(void) {
  pthread_mutex_lock(&s_mutex);
  uint32_t n = s_shortfall;
  pthread_mutex_unlock(&s_mutex);
  return n;
}

// Copies the text, as the caller's string is freed with the request arguments. A call without text
// clears the previous one.
static void remember(uint32_t proc, uint32_t hash, const char* text) {
  pthread_mutex_lock(&s_mutex);
  s_lastProc = proc;
  s_lastHash = hash;
  ++s_calls;
  s_lastText[0] = 0;
  if (text) {
    strncpy(s_lastText, text, sizeof s_lastText - 1);
    s_lastText[sizeof s_lastText - 1] = 0;
  }
  pthread_mutex_unlock(&s_mutex);
}

// The description is sent only when asked for and the status is 0; otherwise the plain text goes
// out.
static void answer_result(SVCXPRT* xprt, int description) {
  RPCResult r;
  memset(&r, 0, sizeof r);
  // Held through the send because r.message points into the shared buffers, which a setter could
  // otherwise change during encoding. For the same reason s_mute is read directly: muted() would
  // lock this mutex again and hang.
  pthread_mutex_lock(&s_mutex);
  r.status = s_status;
  r.message = description && s_status == 0 ? s_description : s_text;
  int ok = s_mute;
  if (!ok) svc_sendreply(xprt, (xdrproc_t)xdr_RPCResult, (caddr_t)&r);
  pthread_mutex_unlock(&s_mutex);
}

// A request under 14 bytes gets an empty reply. Otherwise 15 bytes echo the first two bytes and
// the tag, and end in a 16-bit sum of the first 13, low byte first. With c[0]=1, c[1]=2, c[2]=5
// and a tag of four 0xFF bytes, the sum is 1031 (0x0407), sent as 07 04.
static void answer_loop(SVCXPRT* xprt, const KELLegacyLoopMessage* in) {
  unsigned char reply[15];
  KELLegacyLoopMessage out;
  memset(&out, 0, sizeof out);
  if (in->KELLegacyLoopMessage_len >= 14) {
    const unsigned char* c = (const unsigned char*)in->KELLegacyLoopMessage_val;
    reply[0] = c[0];
    reply[1] = c[1];
    reply[2] = 0x01;
    reply[3] = 0;
    memcpy(reply + 4, c + 4, 4);  // the tag
    reply[8] = 1;
    reply[9] = reply[10] = reply[11] = 0;
    reply[12] = (unsigned char)(c[2] + 1);
    unsigned sum = 0;
    for (int i = 0; i < 13; ++i) sum += reply[i];
    reply[13] = (unsigned char)sum;
    reply[14] = (unsigned char)(sum >> 8);
    out.KELLegacyLoopMessage_len = 15;
    out.KELLegacyLoopMessage_val = (char*)reply;
  }
  if (!muted()) svc_sendreply(xprt, (xdrproc_t)xdr_KELLegacyLoopMessage, (caddr_t)&out);
}

// The first switch picks the decoder and the second reads the union member it filled, so the two
// must agree. A new procedure with its own argument type needs a case in both.
static void dispatch(struct svc_req* rq, SVCXPRT* xprt) {
  union {
    announce_4_argument text;
    getregistercontents_4_argument registers;
    setipconfiguration_4_argument ip;
    loopmessage_4_argument loop;
    addhosttoupdatelist_4_argument add;
    RPCDeviceHeader header;
  } a;
  // Decoders allocate strings and arrays only where they find null pointers.
  memset(&a, 0, sizeof a);
  xdrproc_t decode = (xdrproc_t)xdr_RPCDeviceHeader;
  switch (rq->rq_proc) {
    case 0:
      // Procedure 0 is the customary RPC ping: answered even when muted, and not recorded.
      svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
      return;
    case 241: case 251: decode = (xdrproc_t)xdr_announce_4_argument; break;
    case 243: decode = (xdrproc_t)xdr_getregistercontents_4_argument; break;
    case 244: decode = (xdrproc_t)xdr_setipconfiguration_4_argument; break;
    case 256: decode = (xdrproc_t)xdr_loopmessage_4_argument; break;
    case 259: decode = (xdrproc_t)xdr_addhosttoupdatelist_4_argument; break;
    // These keep the header-only decoder chosen above; listing them keeps them out of the default
    // branch.
    case 245: case 249: case 250: case 253: case 255: case 257: break;
    default:
      // Procedures whose argument the stand-in does not look at.
      remember(rq->rq_proc, 0, NULL);
      answer_result(xprt, 0);
      return;
  }
  // Arguments that do not decode get an RPC error and leave the record of calls unchanged.
  if (!svc_getargs(xprt, decode, (caddr_t)&a)) {
    svcerr_decode(xprt);
    return;
  }
  switch (rq->rq_proc) {
    case 241: case 251:
      remember(rq->rq_proc, a.text.arg1.deviceIDHash, a.text.arg2);
      answer_result(xprt, rq->rq_proc == 241);
      break;
    case 243: {
      remember(243, a.registers.arg1.deviceIDHash, NULL);
      // A shallow copy: the array is shared with the arguments, but shortening this length leaves
      // theirs intact for svc_freeargs.
      RegisterContents out = a.registers.arg2;
      const uint32_t fewer = shortfall();
      // With five registers asked and a shortfall of 2, three are answered. A shortfall of 6
      // exceeds the request, so all five are.
      if (out.RegisterContents_len >= fewer) out.RegisterContents_len -= fewer;
      // Each value is three times its register number, so register 7 reads 21.
      for (u_int i = 0; i < out.RegisterContents_len; ++i)
        out.RegisterContents_val[i].value = out.RegisterContents_val[i].reg * 3;
      if (!muted()) svc_sendreply(xprt, (xdrproc_t)xdr_RegisterContents, (caddr_t)&out);
      break;
    }
    case 244:
      remember(244, a.ip.arg1.deviceIDHash, a.ip.arg2.name);
      answer_result(xprt, 0);
      break;
    case 256:
      remember(256, a.loop.arg1.deviceIDHash, NULL);
      answer_loop(xprt, &a.loop.arg2);
      break;
    case 259:
      remember(259, a.add.arg1.deviceIDHash, a.add.arg2.name);
      answer_result(xprt, 0);
      break;
    default:
      remember(rq->rq_proc, a.header.deviceIDHash, NULL);
      answer_result(xprt, rq->rq_proc == 257);
      break;
  }
  // Comes after the reply, which may still use the decoded array.
  svc_freeargs(xprt, decode, (caddr_t)&a);
}

static void* serve(void* arg) {
  (void)arg;
  while (s_running) {
    // select overwrites its set, so it gets a copy of the library's.
    fd_set fds = svc_fdset;
    // Wakes every 20 ms when idle, so a stop request is noticed promptly.
    struct timeval tv = {0, 20000};
    int n = select(FD_SETSIZE, &fds, NULL, NULL, &tv);
    if (n > 0) svc_getreqset(&fds);
  }
  return NULL;
}

// Returns the port the system picked, or 0 if already running or if setup fails at a checked step.
uint16_t devsrv_start(void) {
  if (s_running) return 0;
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
  // svc_register also enters the service with the port mapper, where an earlier mapping could make
  // it fail, so that one is removed first.
  pmap_unset(DEVICE_SERVICE, DEVICE_SERVICE_V4);
  if (!s_xprt || !svc_register(s_xprt, DEVICE_SERVICE, DEVICE_SERVICE_V4, dispatch, IPPROTO_TCP))
    return 0;
  // Set before the thread starts, or serve could see 0 and leave at once.
  s_running = 1;
  pthread_create(&s_thread, NULL, serve, NULL);
  return ntohs(a.sin_port);
}

void devsrv_stop(void) {
  if (!s_running) return;
  s_running = 0;
  // The thread must be out of its loop before the transport it reads from is destroyed.
  pthread_join(s_thread, NULL);
  svc_unregister(DEVICE_SERVICE, DEVICE_SERVICE_V4);
  svc_destroy(s_xprt);
  s_xprt = NULL;
}

void devsrv_set_answer(int status, const char* text) {
  pthread_mutex_lock(&s_mutex);
  s_status = status;
  // The copy never reaches the last byte, which stays 0 from static initialisation, so long text
  // is cut but still terminated. NULL counts as empty.
  strncpy(s_text, text ? text : "", sizeof s_text - 1);
  pthread_mutex_unlock(&s_mutex);
}

void devsrv_set_description(const char* xml) {
  pthread_mutex_lock(&s_mutex);
  strncpy(s_description, xml ? xml : "", sizeof s_description - 1);
  pthread_mutex_unlock(&s_mutex);
}

void devsrv_set_shortfall(uint32_t shortfall) {
  pthread_mutex_lock(&s_mutex);
  s_shortfall = shortfall;
  pthread_mutex_unlock(&s_mutex);
}

void devsrv_set_mute(int mute) {
  pthread_mutex_lock(&s_mutex);
  s_mute = mute;
  pthread_mutex_unlock(&s_mutex);
}

// All three values are read under one lock, so they belong to the same call. Text is skipped when
// it is NULL or cap is 0, and cut to fit otherwise.
void devsrv_last(uint32_t* proc, uint32_t* hash, char* text, uint32_t cap) {
  pthread_mutex_lock(&s_mutex);
  *proc = s_lastProc;
  *hash = s_lastHash;
  if (text && cap) {
    strncpy(text, s_lastText, cap - 1);
    text[cap - 1] = 0;
  }
  pthread_mutex_unlock(&s_mutex);
}

uint32_t devsrv_calls(void) {
  pthread_mutex_lock(&s_mutex);
  uint32_t n = s_calls;
  pthread_mutex_unlock(&s_mutex);
  return n;
}
