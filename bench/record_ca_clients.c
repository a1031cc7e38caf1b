/* Channel Access clients of bench_record_vs_ioc, on the EPICS client library
 * (libca), the same for either server. Each client is a context of its own,
 * and so a circuit of its own. The server is the one EPICS_CA_ADDR_LIST and
 * EPICS_CA_SERVER_PORT name; EPICS_CA_REPEATER_PORT names a port for the
 * repeater this process runs for its contexts.
 *
 *   putcb SECONDS N PREFIX   N clients, each writing PREFIX<i> with
 *                            completion puts, one outstanding at a time
 *   plain N CHANNEL ROUNDS   N plain puts of CHANNEL, then a get
 *   frozen PREFIX            the writes and reads of a frozen disk, once
 *                            "go" is read on standard input
 *
 * Each prints "ready" once connected, then its results, one line each, as
 * key=value fields. */
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Debian ships libca without its headers: what these clients call, as the
 * library declares it. */
typedef void* chanId;
struct event_handler_args {
  void* usr;
  chanId chid;
  long type;
  long count;
  const void* dbr;
  int status;
};
typedef void caEventCallBackFunc(struct event_handler_args);
int ca_context_create(int preemptive);
void ca_context_destroy(void);
int ca_create_channel(const char* name, void* onConnection, void* user, unsigned priority,
                      chanId* channel);
int ca_array_put(long type, unsigned long count, chanId channel, const void* value);
int ca_array_put_callback(long type, unsigned long count, chanId channel, const void* value,
                          caEventCallBackFunc* done, void* user);
int ca_array_get(long type, unsigned long count, chanId channel, void* value);
int ca_pend_io(double seconds);
int ca_flush_io(void);
const char* ca_message(long status);
void caRepeaterThread(void* unused);
enum { ECA_NORMAL = 1, DBR_DOUBLE = 6, PREEMPTIVE_CALLBACKS = 1 };

static const double kBound = 60; /* seconds: a request that takes longer failed */

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* One context on the calling thread, its channels connected. */
static int connectChannels(const char* names[], int n, chanId channels[]) {
  if (ca_context_create(PREEMPTIVE_CALLBACKS) != ECA_NORMAL) return 0;
  for (int i = 0; i < n; ++i)
    if (ca_create_channel(names[i], NULL, NULL, 0, &channels[i]) != ECA_NORMAL) return 0;
  const int status = ca_pend_io(10);
  if (status != ECA_NORMAL) fprintf(stderr, "connect %s: %s\n", names[0], ca_message(status));
  return status == ECA_NORMAL;
}

/* A completion put that may be waited for later. */
struct completion {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int done, status;
};

static void completed(struct event_handler_args args) {
  struct completion* c = args.usr;
  pthread_mutex_lock(&c->lock);
  c->done = 1;
  c->status = args.status;
  pthread_cond_signal(&c->changed);
  pthread_mutex_unlock(&c->lock);
}

static int startPut(struct completion* c, chanId channel, double value) {
  c->done = 0;
  if (ca_array_put_callback(DBR_DOUBLE, 1, channel, &value, completed, c) != ECA_NORMAL) return 0;
  return ca_flush_io() == ECA_NORMAL;
}

/* The completion's status (ECA_NORMAL: done), 0 when none came within the
 * bound. */
static int awaitPut(struct completion* c) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)kBound;
  pthread_mutex_lock(&c->lock);
  while (!c->done)
    if (pthread_cond_timedwait(&c->changed, &c->lock, &until) != 0) break;
  const int status = c->done ? c->status : 0;
  pthread_mutex_unlock(&c->lock);
  return status;
}

/* ECA_NORMAL once the get returned, else the library's status. */
static int get(chanId channel, double* value) {
  const int status = ca_array_get(DBR_DOUBLE, 1, channel, value);
  return status == ECA_NORMAL ? ca_pend_io(kBound) : status;
}

/* ---- putcb ---- */

struct writer {
  pthread_t thread;
  char name[64];
  double seconds;
  pthread_barrier_t *start, *end;
  double* latencies; /* microseconds */
  size_t count, room;
  int failed, connected;
};

static void* writes(void* arg) {
  struct writer* w = arg;
  chanId channel;
  const char* names[] = {w->name};
  w->connected = connectChannels(names, 1, &channel);
  struct completion c = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
  pthread_barrier_wait(w->start);
  const double until = now() + w->seconds;
  double value = 0;
  while (w->connected && now() < until) {
    const double began = now();
    if (!startPut(&c, channel, value += 1) || awaitPut(&c) != ECA_NORMAL) {
      ++w->failed;
      break;
    }
    if (w->count == w->room) {
      w->room = w->room ? 2 * w->room : 4096;
      w->latencies = realloc(w->latencies, w->room * sizeof *w->latencies);
      if (!w->latencies) abort();
    }
    w->latencies[w->count++] = (now() - began) * 1e6;
  }
  pthread_barrier_wait(w->end);
  ca_context_destroy();
  return NULL;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int putcb(double seconds, int n, const char* prefix) {
  struct writer* w = calloc((size_t)n, sizeof *w);
  pthread_barrier_t start, end;
  pthread_barrier_init(&start, NULL, (unsigned)n + 1);
  pthread_barrier_init(&end, NULL, (unsigned)n + 1);
  for (int i = 0; i < n; ++i) {
    snprintf(w[i].name, sizeof w[i].name, "%s%d", prefix, i);
    w[i].seconds = seconds;
    w[i].start = &start;
    w[i].end = &end;
    pthread_create(&w[i].thread, NULL, writes, &w[i]);
  }
  int connected = 1;
  /* Every context is made and connected before the window opens. */
  pthread_barrier_wait(&start);
  for (int i = 0; i < n; ++i) connected = connected && w[i].connected;
  printf("ready\n");
  fflush(stdout);
  const double began = now();
  pthread_barrier_wait(&end);
  const double took = now() - began;
  size_t total = 0;
  int failed = !connected;
  for (int i = 0; i < n; ++i) total += w[i].count, failed += w[i].failed;
  double* all = malloc((total + 1) * sizeof *all);
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    pthread_join(w[i].thread, NULL);
    memcpy(all + at, w[i].latencies, w[i].count * sizeof *all);
    at += w[i].count;
    free(w[i].latencies);
  }
  qsort(all, total, sizeof *all, byValue);
  printf("putcb clients=%d puts=%zu seconds=%.3f p50_us=%.1f p99_us=%.1f max_us=%.1f failed=%d\n",
         n, total, took, total ? all[total / 2] : 0, total ? all[total * 99 / 100] : 0,
         total ? all[total - 1] : 0, failed);
  free(all);
  free(w);
  return failed != 0;
}

/* ---- plain ---- */

static int plain(int n, const char* name, int rounds) {
  chanId channel;
  const char* names[] = {name};
  if (!connectChannels(names, 1, &channel)) return 1;
  printf("ready\n");
  fflush(stdout);
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    const double base = 1e6 * (r + 1);
    const double began = now();
    int ok = 1;
    for (int i = 1; i <= n && ok; ++i) {
      const double value = base + i;
      ok = ca_array_put(DBR_DOUBLE, 1, channel, &value) == ECA_NORMAL;
    }
    double got = -1;
    ok = ok && get(channel, &got) == ECA_NORMAL;
    const double took = now() - began;
    failed += !ok || got != base + n;
    printf("plain puts=%d ms=%.1f got_last=%d\n", n, took * 1e3, ok && got == base + n);
    fflush(stdout);
  }
  ca_context_destroy();
  return failed != 0;
}

/* ---- frozen ---- */

/* What each client does while the disk is frozen, every step timed from the
 * moment "go" is read. */
struct actor {
  pthread_t thread;
  int role;
  const char* prefix;
  pthread_barrier_t *connected, *go;
  double go_at;
  int ok;
  char report[512];
};

/* A step's line: how long it took from began, and what went wrong. */
static void step(struct actor* a, const char* what, double began, const char* wrong) {
  const size_t used = strlen(a->report);
  snprintf(a->report + used, sizeof a->report - used, "op %s ms=%.1f ok=%d %s\n", what,
           (now() - began) * 1e3, !*wrong, wrong);
}

/* A completion put's step. */
static void putStep(struct actor* a, const char* what, double began, int sent,
                    struct completion* c) {
  const int status = sent ? awaitPut(c) : -1;
  char wrong[128] = "";
  if (status != ECA_NORMAL)
    snprintf(wrong, sizeof wrong, "(%s)",
             status == -1  ? "not sent"
             : status == 0 ? "no completion"
                           : ca_message(status));
  step(a, what, began, wrong);
}

/* A get's step: it fails when the get does or reads another value. */
static void getStep(struct actor* a, const char* what, double began, chanId channel,
                    double expected) {
  double got = -1;
  const int status = get(channel, &got);
  char wrong[128] = "";
  if (status != ECA_NORMAL)
    snprintf(wrong, sizeof wrong, "(%s)", ca_message(status));
  else if (got != expected)
    snprintf(wrong, sizeof wrong, "(read %g, not %g)", got, expected);
  step(a, what, began, wrong);
}

static void* act(void* arg) {
  struct actor* a = arg;
  char names[2][64];
  const char* pointers[2] = {names[0], names[1]};
  /* Client 0 writes channel 0 with a completion, then reads it and writes
   * and reads channel 3 with its completion still out; client 1 writes
   * channel 1 with a completion; client 2 writes channel 2 plainly and reads
   * it; client 3 reads channel 0 once client 0's write was sent. */
  static const int channelsOf[4][2] = {{0, 3}, {1, -1}, {2, -1}, {0, -1}};
  int n = 0;
  for (; n < 2 && channelsOf[a->role][n] >= 0; ++n)
    snprintf(names[n], sizeof names[n], "%s%d", a->prefix, channelsOf[a->role][n]);
  chanId channels[2];
  a->ok = connectChannels(pointers, n, channels);
  pthread_barrier_wait(a->connected);
  pthread_barrier_wait(a->go);
  struct completion c = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
  const double written = 7000 + a->role;
  if (!a->ok) return NULL;
  const double began = now();
  switch (a->role) {
    case 0: {
      const int sent = startPut(&c, channels[0], written);
      getStep(a, "own_get_behind_own_completion_put", began, channels[0], written);
      const double other = 7100, putAt = now();
      if (ca_array_put(DBR_DOUBLE, 1, channels[1], &other) == ECA_NORMAL)
        getStep(a, "own_plain_put_then_get_other_channel", putAt, channels[1], other);
      putStep(a, "completion_put", began, sent, &c);
      break;
    }
    case 1:
      putStep(a, "completion_put_other_client", began, startPut(&c, channels[0], written), &c);
      break;
    case 2:
      if (ca_array_put(DBR_DOUBLE, 1, channels[0], &written) == ECA_NORMAL)
        getStep(a, "plain_put_then_get_other_client", began, channels[0], written);
      break;
    case 3: {
      /* Sent once client 0's write has reached the server. */
      const struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, NULL);
      getStep(a, "get_other_client_of_written_channel", now(), channels[0], 7000);
      break;
    }
  }
  ca_context_destroy();
  return NULL;
}

static int frozen(const char* prefix) {
  enum { kActors = 4 };
  struct actor actors[kActors];
  pthread_barrier_t connected, go;
  pthread_barrier_init(&connected, NULL, kActors + 1);
  pthread_barrier_init(&go, NULL, kActors + 1);
  memset(actors, 0, sizeof actors);
  for (int i = 0; i < kActors; ++i) {
    actors[i].role = i;
    actors[i].prefix = prefix;
    actors[i].connected = &connected;
    actors[i].go = &go;
    pthread_create(&actors[i].thread, NULL, act, &actors[i]);
  }
  pthread_barrier_wait(&connected);
  int ok = 1;
  for (int i = 0; i < kActors; ++i) ok = ok && actors[i].ok;
  printf(ok ? "ready\n" : "not connected\n");
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) ok = 0;
  const double goAt = now();
  for (int i = 0; i < kActors; ++i) actors[i].go_at = goAt;
  pthread_barrier_wait(&go);
  for (int i = 0; i < kActors; ++i) {
    pthread_join(actors[i].thread, NULL);
    fputs(actors[i].report, stdout);
  }
  printf("done\n");
  return !ok;
}

static void* repeater(void* unused) {
  caRepeaterThread(unused);
  return NULL;
}

/* Whether the repeater's port is taken (by the repeater: the port is free
 * for this process's own). */
static int repeaterListens(void) {
  const char* port = getenv("EPICS_CA_REPEATER_PORT");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)(port ? atoi(port) : 5065));
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int taken = bind(s, (struct sockaddr*)&address, sizeof address) != 0 && errno == EADDRINUSE;
  close(s);
  return taken;
}

int main(int argc, char** argv) {
  /* Each context looks for a repeater and, finding none, would start one as a
   * program: this process runs its own. */
  pthread_t r;
  pthread_create(&r, NULL, repeater, NULL);
  pthread_detach(r);
  for (int i = 0; i < 400 && !repeaterListens(); ++i) {
    const struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (argc == 5 && !strcmp(argv[1], "putcb")) return putcb(atof(argv[2]), atoi(argv[3]), argv[4]);
  if (argc == 5 && !strcmp(argv[1], "plain")) return plain(atoi(argv[2]), argv[3], atoi(argv[4]));
  if (argc == 3 && !strcmp(argv[1], "frozen")) return frozen(argv[2]);
  fprintf(stderr, "usage: %s putcb SECONDS N PREFIX | plain N CHANNEL ROUNDS | frozen PREFIX\n",
          argv[0]);
  return 2;
}
