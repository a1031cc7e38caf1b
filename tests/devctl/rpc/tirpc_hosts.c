// Several libtirpc hosts of the host service (see TirpcHosts.h).
#include <netinet/in.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TirpcHosts.h"
#include "tirpc_common.h"

// Runs up to eight RPC hosts in one process, each on its own loopback port, and keeps what is
// posted to them for reading back. hosts_start opens the listeners and one thread that serves them
// all; dispatch finds the host by port, counts the post and logs its items, and hosts_counts and
// hosts_item read the figures under s_mutex. Start and stop take no lock, so they belong to one
// controlling thread. The hosts_bench functions are the sending side: they build a post once and
// can send it repeatedly.
#define MAX_HOSTS 8
// Log capacity of each host. Items past it still add to the items counter, so that counter can
// exceed logged.
#define MAX_ITEMS 20000

struct item {
  uint32_t hash;
  int32_t nodeType;
  uint32_t loop, address;
  int32_t type;
  uint32_t word;
};

struct host {
  SVCXPRT* listener;
  uint16_t port;
  int mute;
  uint32_t posts, messages, items;
  struct item* log;
  uint32_t logged;
};

static struct host s_hosts[MAX_HOSTS];
static int s_count;
// Neither hosts_start nor hosts_stop resets this, unlike the mute flags, which are wiped with
// s_hosts.
static int s_decodeOnly;
static pthread_t s_thread;
static _Atomic int s_running;
static pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;

// The host whose port the connection came in on.
static struct host* host_of(SVCXPRT* xprt) {
  struct sockaddr_in local;
  socklen_t len = sizeof local;
  // An accepted connection keeps its listener's local port, which is what tells the hosts apart
  // when they share one dispatch function.
  if (getsockname(xprt->xp_fd, (struct sockaddr*)&local, &len) != 0) return NULL;
  for (int i = 0; i < s_count; ++i)
    if (s_hosts[i].port == ntohs(local.sin_port)) return &s_hosts[i];
  return NULL;
}

// Reduces a value to 32 bits, so that the log can hold every type in one field.
static uint32_t word_of(const DeviceData* d) {
  switch (d->type) {
    case 1:
      return (uint32_t)d->DeviceData_u.boolean;
    case 2:
      // Going through unsigned char stops sign extension: the byte 0xFF gives 255, not 0xFFFFFFFF.
      return (uint32_t)(unsigned char)d->DeviceData_u.character;
    case 3:
      return d->DeviceData_u.ushort;
    case 4:
    case 10:
      // Sign-extended, so -2 is logged as 0xFFFFFFFE.
      return (uint32_t)(int32_t)d->DeviceData_u.sshort;
    case 5:
      return d->DeviceData_u.ulong;
    case 6:
      return (uint32_t)d->DeviceData_u.slong;
    case 121: {
      const DeviceEvent* e = d->DeviceData_u.event;
      if (!e) return 0;
      const unsigned char* t = (const unsigned char*)e->text;
      // Packs the first four text bytes, lowest first: "ABCD" gives 0x44434241. The cast keeps a
      // high fourth byte from being shifted into the sign bit of an int.
      return t[0] | (t[1] << 8) | (t[2] << 16) | ((uint32_t)t[3] << 24);
    }
    case 127:
      return d->DeviceData_u.diagnostics ? (uint32_t)d->DeviceData_u.diagnostics->value2 : 0;
    default:
      return d->DeviceData_u.bytes.bytes_len;
  }
}

static void dispatch(struct svc_req* rq, SVCXPRT* xprt) {
  if (rq->rq_proc == 0) {
    svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
    return;
  }
  if (rq->rq_proc != 2) {
    svcerr_noproc(xprt);
    return;
  }
  postupdate_3_argument args;
  // XDR decoding allocates memory where it finds a null pointer, so the arguments must start
  // zeroed.
  memset(&args, 0, sizeof args);
  if (!svc_getargs(xprt, (xdrproc_t)xdr_postupdate_3_argument, (caddr_t)&args)) {
    svcerr_decode(xprt);
    return;
  }
  pthread_mutex_lock(&s_mutex);
  struct host* h = host_of(xprt);
  // Copied under the lock so the reply can be sent after unlocking. A connection that matches no
  // host is treated as mute.
  int mute = h ? h->mute : 1;
  if (h) {
    ++h->posts;
    h->messages += args.arg2.HostUpdateMessage_len;
    for (u_int i = 0; i < args.arg2.HostUpdateMessage_len; ++i) {
      DeviceMessage* m = &args.arg2.HostUpdateMessage_val[i];
      h->items += m->data.data_len;
      // Decode-only mode keeps the counters running but skips the log.
      if (s_decodeOnly) continue;
      for (u_int j = 0; j < m->data.data_len && h->logged < MAX_ITEMS; ++j) {
        struct item* it = &h->log[h->logged++];
        it->hash = m->header.deviceIDHash;
        it->nodeType = m->id.type;
        it->loop = m->id.loopNumber;
        it->address = m->id.address;
        it->type = m->data.data_val[j].type;
        it->word = word_of(&m->data.data_val[j]);
      }
    }
  }
  pthread_mutex_unlock(&s_mutex);
  // A mute host has counted the post but sends nothing back, so the caller waits until its own
  // timeout.
  if (!mute) {
    RPCResult result;
    memset(&result, 0, sizeof result);
    result.message = "";
    svc_sendreply(xprt, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
  }
  // Releases what svc_getargs allocated; the log holds copied numbers, so nothing in it points
  // into args.
  svc_freeargs(xprt, (xdrproc_t)xdr_postupdate_3_argument, (caddr_t)&args);
}

static void* serve(void* arg) {
  (void)arg;
  while (s_running) {
    // select overwrites the set it is given, so each round works on a copy of svc_fdset.
    fd_set fds = svc_fdset;
    // The 20 ms limit lets the loop notice a cleared s_running when no traffic arrives.
    struct timeval tv = {0, 20000};
    int n = select(FD_SETSIZE, &fds, NULL, NULL, &tv);
    if (n > 0) svc_getreqset(&fds);
  }
  return NULL;
}

int hosts_start(int n, uint16_t* ports) {
  if (n < 1 || n > MAX_HOSTS || s_running) return 0;
  memset(s_hosts, 0, sizeof s_hosts);
  s_count = 0;
  for (int i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then reads it back.
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr*)&a, &len);
    listen(s, 16);
    SVCXPRT* x = svctcp_create(s, 0, 0);
    // Protocol 0 registers the dispatcher in this process only, without telling the port mapper.
    if (!x || !svc_register(x, 20000002, 3, dispatch, 0)) return 0;
    s_hosts[i].listener = x;
    s_hosts[i].port = ntohs(a.sin_port);
    s_hosts[i].log = calloc(MAX_ITEMS, sizeof(struct item));
    ports[i] = s_hosts[i].port;
    ++s_count;
  }
  // Set before the thread exists, since serve would otherwise see 0 and return at once.
  s_running = 1;
  pthread_create(&s_thread, NULL, serve, NULL);
  return 1;
}

void hosts_stop(void) {
  if (!s_running) return;
  s_running = 0;
  // The serving thread must be gone before its transports and logs are released below.
  pthread_join(s_thread, NULL);
  // One call is enough, as all hosts share the same program and version.
  svc_unregister(20000002, 3);
  for (int i = 0; i < s_count; ++i) {
    svc_destroy(s_hosts[i].listener);
    free(s_hosts[i].log);
  }
  memset(s_hosts, 0, sizeof s_hosts);
  s_count = 0;
}

void hosts_set_mute(int host, int mute) {
  pthread_mutex_lock(&s_mutex);
  if (host >= 0 && host < s_count) s_hosts[host].mute = mute;
  pthread_mutex_unlock(&s_mutex);
}

void hosts_set_decode_only(int decodeOnly) {
  pthread_mutex_lock(&s_mutex);
  s_decodeOnly = decodeOnly;
  pthread_mutex_unlock(&s_mutex);
}

void hosts_counts(int host, uint32_t* posts, uint32_t* messages, uint32_t* items) {
  pthread_mutex_lock(&s_mutex);
  struct host* h = host >= 0 && host < s_count ? &s_hosts[host] : NULL;
  *posts = h ? h->posts : 0;
  *messages = h ? h->messages : 0;
  *items = h ? h->items : 0;
  pthread_mutex_unlock(&s_mutex);
}

// Returns 0 and leaves the outputs untouched when the host or index is out of range.
int hosts_item(int host, uint32_t index, uint32_t* hash, int32_t* nodeType, uint32_t* loop,
               uint32_t* address, int32_t* itemType, uint32_t* word) {
  int found = 0;
  pthread_mutex_lock(&s_mutex);
  if (host >= 0 && host < s_count && index < s_hosts[host].logged) {
    const struct item* it = &s_hosts[host].log[index];
    *hash = it->hash;
    *nodeType = it->nodeType;
    *loop = it->loop;
    *address = it->address;
    *itemType = it->type;
    *word = it->word;
    found = 1;
  }
  pthread_mutex_unlock(&s_mutex);
  return found;
}

void hosts_clear(void) {
  pthread_mutex_lock(&s_mutex);
  for (int i = 0; i < s_count; ++i) {
    s_hosts[i].posts = s_hosts[i].messages = s_hosts[i].items = 0;
    // Old entries stay in memory but are out of reach, and new posts overwrite them from index 0.
    s_hosts[i].logged = 0;
  }
  pthread_mutex_unlock(&s_mutex);
}

struct bench_poster {
  CLIENT* client;
  HostUpdateMessage post;
  DeviceMessage* messages;
  DeviceData* items;
};

void* hosts_bench_poster(uint16_t port, uint32_t items) {
  struct bench_poster* p = calloc(1, sizeof *p);
  p->client = tirpc_client(port, HOST_SERVICE, HOST_SERVICE_V3, 0, 0);
  if (!p->client) {
    free(p);
    return NULL;
  }
  // 15 messages of 7 u32 items, as a device with 15 subscribed boards posts.
  const uint32_t perMessage = 7;
  // Rounds up: 100 items give 106 / 7 = 15 messages.
  const uint32_t count = (items + perMessage - 1) / perMessage;
  p->messages = calloc(count, sizeof(DeviceMessage));
  p->items = calloc(items, sizeof(DeviceData));
  for (uint32_t i = 0; i < items; ++i) {
    p->items[i].type = 5;
    p->items[i].DeviceData_u.ulong = i;
  }
  for (uint32_t m = 0; m < count; ++m) {
    DeviceMessage* message = &p->messages[m];
    message->header.deviceIDHash = 1;
    message->id.type = 1;
    message->id.loopNumber = 1;
    message->id.address = m;
    message->data.data_val = &p->items[m * perMessage];
    // The last message takes the remainder: with 100 items, 100 - 14 * 7 = 2.
    message->data.data_len = m + 1 < count ? perMessage : items - m * perMessage;
  }
  p->post.HostUpdateMessage_len = count;
  p->post.HostUpdateMessage_val = p->messages;
  return p;
}

int hosts_bench_post(void* poster) {
  struct bench_poster* p = (struct bench_poster*)poster;
  RPCDeviceHeader header;
  memset(&header, 0, sizeof header);
  RPCResult result;
  memset(&result, 0, sizeof result);
  enum clnt_stat stat = postupdate_3(header, p->post, &result, p->client);
  // Frees what decoding the reply allocated, so repeated posts do not pile up memory.
  if (stat == RPC_SUCCESS) clnt_freeres(p->client, (xdrproc_t)xdr_RPCResult, (caddr_t)&result);
  return stat;
}

// Needs a non-null poster; the messages only point into the items array, so each array is freed
// once.
void hosts_bench_close(void* poster) {
  struct bench_poster* p = (struct bench_poster*)poster;
  clnt_destroy(p->client);
  free(p->messages);
  free(p->items);
  free(p);
}
