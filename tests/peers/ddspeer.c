/* A second DDS participant for the tests: plain Cyclone C API over the same
 * generated types as the server. It joins the domain that CYCLONEDDS_URI
 * configures (optionally in one partition, the first argument), reads
 * commands on stdin, one per line, and answers on stdout, one line each:
 *
 *   channel NAME STATUS SEC NSEC UNITTEXT KIND VALUE  a Channel (KIND 1,2,4-9: scalars,
 *                                          A: VALUE is the rest of the line, Z: an
 *                                          unknown discriminator)
 *   allkinds PREFIX                        the table of every kind (see below)
 *   deep NAME LEVELS                       a Channel whose 'F' value nests LEVELS deep
 *   seq SEC NAME=FLOAT ...                 a Channel_seq (none: an empty one)
 *   flood COUNT [rec]                      COUNT Channel samples of about 100 bytes
 *   badqos                                 a best-effort writer on "Channel"
 *   badreader                              a reader on "Command" asking for transient-local
 *                                          durability, which no writer of the server offers
 *   echo on|off                            republish the items of each Command as Channel
 *   wait-readers TOPIC N [MS]              until TOPIC's writer has N readers (-1: not
 *                                          within MS milliseconds, default 30 s)
 *   batch N                                N Channels "bN", each but the last disposed or
 *                                          unregistered right after its write
 *   wait-writers command N                 until the Command reader has N writers
 *   quit
 *
 * Each received Command is printed as "command key=.. issuer=.. room=.. command=..
 * op=.. items=N" followed by one "item ..." line per item. One older by its source
 * time stamp than its writer's lifespan (the acknowledgement window: its writer
 * has refused it) is dropped, as a node acting on commands must, and printed as
 * "expired command age_ms=N items=N" and nothing more. Its age is judged on
 * Cyclone's thread as it arrives, not when the main loop gets to print it. */
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "channel_topic.h"
#include "command_topic.h"
#include "dds/dds.h"

/* Created once in main and used by the command functions; deleting the participant deletes the
   rest with it. */
static dds_entity_t participant, publisher, subscriber;
static dds_entity_t t_channel, t_channel_rec, t_seq, t_command;
/* w_bad stays 0 until the first "badqos" creates it. */
static dds_entity_t w_channel, w_channel_rec, w_seq, r_command, w_bad;
/* Set and read on the main thread only, so it needs no lock. */
static int echo = 0;

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#include <stdarg.h>
/* Prints one answer line and flushes it, so that a test reading a pipe sees it at once. Only the
   main thread calls it, which keeps lines whole and in order. */
static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

/* Reports on stderr, so that stdout carries nothing but answers, and ends with status 2. */
static void die(const char* what, dds_return_t rc) {
  fprintf(stderr, "ddspeer: %s: %s\n", what, dds_strretcode(rc));
  exit(2);
}

/* Compatible with the server's readers: reliable, keep-all, a lease of at
 * most 2 s and source time-stamp ordering. */
static dds_qos_t* writer_qos(int reliable) {
  /* A reliable write may block for up to 10 s before it fails with a time-out. The caller deletes
     the returned QoS. */
  dds_qos_t* q = dds_create_qos();
  if (reliable)
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  else
    dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
  dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, DDS_SECS(1));
  dds_qset_destination_order(q, DDS_DESTINATIONORDER_BY_SOURCE_TIMESTAMP);
  return q;
}

static dds_entity_t make_writer(dds_entity_t topic, int reliable) {
  dds_qos_t* q = writer_qos(reliable);
  dds_entity_t w = dds_create_writer(publisher, topic, q, NULL);
  /* The writer keeps its own copy of the QoS. */
  dds_delete_qos(q);
  if (w < 0) die("create_writer", w);
  return w;
}

/* Copies the strings into memory from the DDS allocator, because free_value releases each of them
   and the array with dds_free. With n at 0 the buffer is NULL. */
static void set_string(dds_sequence_string* s, int n, const char* const* items) {
  s->_length = s->_maximum = (uint32_t)n;
  s->_release = true;
  s->_buffer = n ? dds_sequence_string_allocbuf(n) : NULL;
  for (int i = 0; i < n; i++) s->_buffer[i] = dds_string_dup(items[i]);
}

/* The table of every kind, mirrored by the C++ tests. */
static void kind_value(char k, VantorDDS_PropertyValue* v) {
  /* Zeroing makes a sequence that is not filled in an empty one with a NULL buffer; the 'G' case
     relies on this. */
  memset(v, 0, sizeof *v);
  v->_d = k;
  switch (k) {
    case '1':
      v->_u.booleanValue = true;
      break;
    case '2':
      v->_u.byteValue = 0xAB;
      break;
    case '3': {
      /* Holds 0 and 255, so that a reader which stops at a zero byte or takes bytes as signed
         gives a different result. */
      static const uint8_t b[] = {0, 1, 2, 255};
      v->_u.bytesValue._length = v->_u.bytesValue._maximum = 4;
      v->_u.bytesValue._release = true;
      /* The static table is copied to the DDS heap, since free_value will free the buffer. */
      v->_u.bytesValue._buffer = dds_sequence_octet_allocbuf(4);
      memcpy(v->_u.bytesValue._buffer, b, 4);
      break;
    }
    case '4':
      v->_u.charValue = 'q';
      break;
    case '5':
      v->_u.doubleValue = -1234.5678;
      break;
    case '6':
      v->_u.floatValue = 3.25f;
      break;
    case '7':
      v->_u.intValue = -123456;
      break;
    case '8':
      v->_u.longValue = -9000000000123LL;
      break;
    case '9':
      v->_u.shortValue = -1234;
      break;
    case 'A':
      strcpy(v->_u.stringValue, "hello, world");
      break;
    case 'B': {
      static const char* const s[] = {"", "alpha", "beta gamma"};
      set_string(&v->_u.stringValueSeq, 3, s);
      break;
    }
    case 'C': {
      /* 1e-300 is below the range of a float, so it would turn into 0 if a receiver narrowed it. */
      static const double d[] = {1.5, -2.25, 1e-300};
      v->_u.doubleValueSeq._length = v->_u.doubleValueSeq._maximum = 3;
      v->_u.doubleValueSeq._release = true;
      v->_u.doubleValueSeq._buffer = dds_sequence_double_allocbuf(3);
      memcpy(v->_u.doubleValueSeq._buffer, d, sizeof d);
      break;
    }
    case 'D': {
      /* Both ends of the 32-bit range. The lowest is written as a subtraction because 2147483648
         does not fit an int. */
      static const int32_t l[] = {-1, 0, 2147483647, -2147483647 - 1};
      v->_u.longValueSeq._length = v->_u.longValueSeq._maximum = 4;
      v->_u.longValueSeq._release = true;
      v->_u.longValueSeq._buffer = dds_sequence_long_allocbuf(4);
      memcpy(v->_u.longValueSeq._buffer, l, sizeof l);
      break;
    }
    case 'E': {
      /* at the bound: 4096 floats, i / 4 each */
      v->_u.floatValueSeq._length = v->_u.floatValueSeq._maximum = 4096;
      v->_u.floatValueSeq._release = true;
      v->_u.floatValueSeq._buffer = dds_sequence_float_allocbuf(4096);
      /* Quarters are exact in a float, so values can be compared for equality; the last is 4095 /
         4 = 1023.75. */
      for (int i = 0; i < 4096; i++) v->_u.floatValueSeq._buffer[i] = (float)i / 4.0f;
      break;
    }
    case 'F': {
      /* {7, "x", {1.0, {}}} */
      dds_sequence_VantorDDS_PropertyValue* s = &v->_u.propValueSeq;
      s->_length = s->_maximum = 3;
      s->_release = true;
      s->_buffer = dds_sequence_VantorDDS_PropertyValue_allocbuf(3);
      /* Zeroed so that each nested value starts without stray lengths or pointers, which
         free_value would follow. */
      memset(s->_buffer, 0, 3 * sizeof *s->_buffer);
      s->_buffer[0]._d = '7';
      s->_buffer[0]._u.intValue = 7;
      s->_buffer[1]._d = 'A';
      strcpy(s->_buffer[1]._u.stringValue, "x");
      VantorDDS_PropertyValue* inner = &s->_buffer[2];
      inner->_d = 'F';
      inner->_u.propValueSeq._length = inner->_u.propValueSeq._maximum = 2;
      inner->_u.propValueSeq._release = true;
      inner->_u.propValueSeq._buffer = dds_sequence_VantorDDS_PropertyValue_allocbuf(2);
      memset(inner->_u.propValueSeq._buffer, 0, 2 * sizeof *inner->_u.propValueSeq._buffer);
      inner->_u.propValueSeq._buffer[0]._d = '5';
      inner->_u.propValueSeq._buffer[0]._u.doubleValue = 1.0;
      inner->_u.propValueSeq._buffer[1]._d = 'F'; /* empty */
      break;
    }
    case 'G': /* an empty 'F' */
      v->_d = 'F';
      break;
    case 'Z': /* between '9' and 'A': no member */
      v->_d = ':';
      break;
    default:
      break;
  }
}

/* Frees what a value owns, but not the value itself. Scalars and the inline string own nothing.
   The discriminator must still be the one the buffers were stored under, since it alone decides
   what is freed. */
static void free_value(VantorDDS_PropertyValue* v) {
  switch (v->_d) {
    case '3':
      dds_free(v->_u.bytesValue._buffer);
      break;
    case 'B':
      /* Each string is an allocation of its own and goes before the array that points to it. */
      for (uint32_t i = 0; i < v->_u.stringValueSeq._length; i++)
        dds_free(v->_u.stringValueSeq._buffer[i]);
      dds_free(v->_u.stringValueSeq._buffer);
      break;
    case 'C':
      dds_free(v->_u.doubleValueSeq._buffer);
      break;
    case 'D':
      dds_free(v->_u.longValueSeq._buffer);
      break;
    case 'E':
      dds_free(v->_u.floatValueSeq._buffer);
      break;
    case 'F':
      /* Nested values are released first, one call deeper for each level of nesting. */
      for (uint32_t i = 0; i < v->_u.propValueSeq._length; i++)
        free_value(&v->_u.propValueSeq._buffer[i]);
      dds_free(v->_u.propValueSeq._buffer);
      break;
    default:
      break;
  }
}

/* A failed write adds a line to the answers but does not stop the command, whose own closing line
   still follows. */
static void write_channel(dds_entity_t w, VantorDDS_Channel* c) {
  dds_return_t rc = dds_write(w, c);
  if (rc < 0) say("write failed %s", dds_strretcode(rc));
}

/* Returns a zeroed sample, so fields a command does not set go out as 0. A name that is too long
   is cut. The caller frees the sample, and before it any buffers its value owns. */
static VantorDDS_Channel* new_channel(const char* name) {
  VantorDDS_Channel* c = calloc(1, sizeof *c);
  snprintf(c->name, sizeof c->name, "%s", name);
  return c;
}

static void cmd_channel(char* args) {
  char name[2049], unit[2049], kind;
  int status, sec, nsec, used = 0;
  /* The widths leave room for the terminator, and %n does not count as a conversion, so six is a
     full match. The blank before %n skips to VALUE: for "ch 0 100 500 mm 7 42", used becomes 18
     and value points at "42". */
  if (sscanf(args, "%2048s %d %d %d %2048s %c %n", name, &status, &sec, &nsec, unit, &kind, &used) <
      6) {
    say("bad channel");
    return;
  }
  const char* value = args + used;
  VantorDDS_Channel* c = new_channel(name);
  c->dataStatus = (VantorDDS_DataError)status;
  c->timestamp.tv_sec = sec;
  c->timestamp.tv_nsec = nsec;
  c->data.unit = VantorDDS_U_DIMENSIONLESS;
  /* "-" stands for an empty unit text, since %s cannot read an empty word. */
  snprintf(c->data.name, sizeof c->data.name, "%s", strcmp(unit, "-") == 0 ? "" : unit);
  VantorDDS_PropertyValue* v = &c->data.value;
  v->_d = kind;
  switch (kind) {
    case '1':
      v->_u.booleanValue = atoi(value) != 0;
      break;
    case '2':
      v->_u.byteValue = (uint8_t)atoi(value);
      break;
    case '4':
      /* Without a VALUE this is the terminating zero. */
      v->_u.charValue = value[0];
      break;
    case '5':
      v->_u.doubleValue = strtod(value, NULL);
      break;
    case '6':
      v->_u.floatValue = strtof(value, NULL);
      break;
    case '7':
      v->_u.intValue = (int32_t)strtol(value, NULL, 10);
      break;
    case '8':
      v->_u.longValue = strtoll(value, NULL, 10);
      break;
    case '9':
      v->_u.shortValue = (int16_t)atoi(value);
      break;
    case 'A':
      /* Takes the rest of the line, blanks included, and cuts it at the size of the field. */
      snprintf(v->_u.stringValue, sizeof v->_u.stringValue, "%s", value);
      break;
    default:
      /* Kinds that need a buffer end up here too, as does 'Z'. No value built here owns memory, so
         a plain free of the sample is enough. */
      v->_d = ':';
      break;
  }
  write_channel(w_channel, c);
  free(c);
  say("sent %s", name);
}

/* Sends one Channel for each kind, named PREFIX plus the kind's letter. */
static void cmd_allkinds(const char* prefix) {
  static const char kinds[] = "123456789ABCDEFGZ";
  for (const char* k = kinds; *k; k++) {
    char name[64];
    snprintf(name, sizeof name, "%s%c", prefix, *k);
    VantorDDS_Channel* c = new_channel(name);
    /* The seconds tell the kinds apart by their place in the list: '1' gets 1000, 'A' 1009 and 'Z'
       1016. Reordering the list changes them. */
    c->timestamp.tv_sec = 1000 + (int)(k - kinds);
    c->timestamp.tv_nsec = 500;
    c->data.unit = VantorDDS_U_COUNT;
    snprintf(c->data.name, sizeof c->data.name, "unit-%c", *k);
    kind_value(*k, &c->data.value);
    write_channel(w_channel, c);
    /* dds_write has taken its copy by now. The value lies inside the sample, so its buffers must
       go first. */
    free_value(&c->data.value);
    free(c);
  }
  say("sent allkinds");
}

/* Wraps an int in LEVELS - 1 sequences of one element each. With LEVELS at 3, two 'F' values
   surround the int 3; with 1 or less the value is the plain int. */
static void cmd_deep(const char* name, int levels) {
  VantorDDS_Channel* c = new_channel(name);
  VantorDDS_PropertyValue* v = &c->data.value;
  /* chain moves inwards while v stays at the outermost value, where the write and the release
     start. */
  VantorDDS_PropertyValue* chain = v;
  for (int i = 1; i < levels; i++) {
    chain->_d = 'F';
    chain->_u.propValueSeq._length = chain->_u.propValueSeq._maximum = 1;
    chain->_u.propValueSeq._release = true;
    chain->_u.propValueSeq._buffer = dds_sequence_VantorDDS_PropertyValue_allocbuf(1);
    /* The new element must be zeroed before it becomes the next link or the innermost int. */
    memset(chain->_u.propValueSeq._buffer, 0, sizeof *chain->_u.propValueSeq._buffer);
    chain = chain->_u.propValueSeq._buffer;
  }
  chain->_d = '7';
  chain->_u.intValue = levels;
  write_channel(w_channel, c);
  free_value(v);
  free(c);
  say("sent %s", name);
}

/* Sends its NAME=FLOAT words as one sample, all with the same SEC: "5 a=1 b=2.5" gives two
   channels stamped 5. */
static void cmd_seq(char* args) {
  int sec = 0, used = 0;
  if (sscanf(args, "%d %n", &sec, &used) < 1) {
    say("bad seq");
    return;
  }
  VantorDDS_Channel_seq s;
  memset(&s, 0, sizeof s);
  s.timestamp.tv_sec = sec;
  /* Room for 64 channels; the loop stops there and ignores further words. */
  VantorDDS_Channel* items = calloc(64, sizeof *items);
  uint32_t n = 0;
  char* save = NULL;
  for (char* tok = strtok_r(args + used, " \n", &save); tok && n < 64;
       tok = strtok_r(NULL, " \n", &save)) {
    char* eq = strchr(tok, '=');
    /* A word without '=' is skipped and does not use up a place. */
    if (!eq) continue;
    *eq = 0;
    snprintf(items[n].name, sizeof items[n].name, "%s", tok);
    items[n].timestamp.tv_sec = sec;
    items[n].data.value._d = '6';
    items[n].data.value._u.floatValue = strtof(eq + 1, NULL);
    n++;
  }
  s.channels._length = s.channels._maximum = n;
  /* _release stays false from the memset, as the items are ordinary heap memory owned by this
     function. */
  s.channels._buffer = n ? items : NULL;
  dds_return_t rc = dds_write(w_seq, &s);
  /* Freed after the write, also when n is 0 and the sample never pointed at them. */
  free(items);
  if (rc < 0) say("write failed %s", dds_strretcode(rc));
  say("sent seq %u", n);
}

static void cmd_flood(long count, int rec) {
  VantorDDS_Channel* c = new_channel("bench");
  c->data.unit = VantorDDS_U_VOLTS;
  c->data.value._d = 'A';
  /* with the rest, about 100 bytes on the wire */
  strcpy(c->data.value._u.stringValue, "0123456789012345678901234567890123456789");
  /* The rec topic has a best-effort writer, so its samples may be lost; the other one is reliable
     and may block while readers catch up. */
  dds_entity_t w = rec ? w_channel_rec : w_channel;
  for (long i = 0; i < count; i++) {
    /* The running number travels in two fields, so a receiver can recognise each sample. */
    c->reserved = (int32_t)i;
    c->timestamp.tv_sec = (int32_t)i;
    /* Stops at the first write that fails, for instance on a time-out. */
    if (dds_write(w, c) < 0) break;
  }
  free(c);
  say("flooded %ld", count);
}

/* Leaves instances in three states. With N at 5, b0 and b2 are disposed, b1 and b3 unregistered,
   and b4 stays alive as the mark that the batch is through. */
static void cmd_batch(int n) {
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "b%d", i);
    VantorDDS_Channel* c = new_channel(name);
    c->data.value._d = '7';
    c->data.value._u.intValue = i;
    dds_instance_handle_t ih = 0;
    /* Registering yields the handle by which the instance is disposed or unregistered below. */
    dds_register_instance(w_channel, &ih, c);
    write_channel(w_channel, c);
    if (i + 1 < n) {
      if (i % 2 == 0)
        dds_dispose_ih(w_channel, ih);
      else
        dds_unregister_instance_ih(w_channel, ih);
    }
    free(c);
  }
  say("sent batch %d", n);
}

/* Checks the match count every 10 ms and returns it once it reaches n, which may be more than n,
   or -1 when time is up. With ms at 0 it still checks once. The main loop stands still meanwhile,
   but commands keep arriving through the listener. */
static int wait_matched(dds_entity_t entity, int writer_side, uint32_t n, int ms) {
  for (int i = 0; i <= ms / 10; i++) {
    uint32_t cur;
    if (writer_side) {
      dds_publication_matched_status_t st;
      dds_get_publication_matched_status(entity, &st);
      cur = st.current_count;
    } else {
      dds_subscription_matched_status_t st;
      dds_get_subscription_matched_status(entity, &st);
      cur = st.current_count;
    }
    if (cur >= n) return (int)cur;
    dds_sleepfor(DDS_MSECS(10));
  }
  return -1;
}

/* Writes 17 and 9 significant digits, enough to read back the same double and float. Kinds without
   a case, such as sequences, print as "-". */
static void print_value(const VantorDDS_PropertyValue* v, char* out, size_t size) {
  switch (v->_d) {
    case '1':
      snprintf(out, size, "%d", v->_u.booleanValue ? 1 : 0);
      break;
    case '5':
      snprintf(out, size, "%.17g", v->_u.doubleValue);
      break;
    case '6':
      snprintf(out, size, "%.9g", (double)v->_u.floatValue);
      break;
    case '7':
      snprintf(out, size, "%d", v->_u.intValue);
      break;
    case 'A':
      snprintf(out, size, "%s", v->_u.stringValue);
      break;
    default:
      snprintf(out, size, "-");
      break;
  }
}

/* A sample outlives its writer's lifespan counted, as the DDS standard has it,
 * from its source time stamp. Cyclone counts from reception, so a sample held
 * up on the way (a paused process) is checked here. */
static int expired(dds_entity_t reader, const dds_sample_info_t* info, dds_time_t now) {
  dds_builtintopic_endpoint_t* w =
      dds_get_matched_publication_data(reader, info->publication_handle);
  /* A writer that is no longer matched has no QoS to look up, so its sample counts as not expired. */
  if (w == NULL) return 0;
  dds_duration_t lifespan = DDS_INFINITY;
  /* The lifespan is copied out here, because the endpoint data is freed before the comparison. */
  const int has = w->qos != NULL && dds_qget_lifespan(w->qos, &lifespan);
  dds_builtintopic_free_endpoint(w);
  /* An infinite lifespan never expires. Both sides of the comparison are in nanoseconds, and an
     age equal to the lifespan still passes. */
  return has && lifespan != DDS_INFINITY && now - info->source_timestamp > lifespan;
}

/* Commands taken on Cyclone's thread, judged as they arrived, waiting for the
 * main loop to print and echo them (a write from the listener could block
 * Cyclone's receive thread). Each owns its sample. */
struct arrival {
  struct arrival* next;
  VantorDDS_Command* command;
  int expired;
  int64_t age_ms;
};
static pthread_mutex_t arrivals_lock = PTHREAD_MUTEX_INITIALIZER;
/* arrivals_tail points at the link to fill next: the head when the list is empty, else the last
   entry's next. Appending therefore needs no special case. Both are guarded by arrivals_lock. */
static struct arrival *arrivals_head, **arrivals_tail = &arrivals_head;

/* Runs on Cyclone's thread. It takes samples one at a time until none is left, because one call
   may stand for several. */
static void on_command(dds_entity_t reader, void* arg) {
  (void)arg;
  for (;;) {
    /* Passing a buffer of our own makes dds_take copy into it instead of lending one, so the
       sample can outlive this call. */
    void* sample = dds_alloc(sizeof(VantorDDS_Command));
    dds_sample_info_t info;
    if (dds_take(reader, &sample, &info, 1, 1) <= 0) {
      dds_sample_free(sample, &VantorDDS_Command_desc, DDS_FREE_ALL);
      return;
    }
    /* Such a sample only tells of a change of state, such as a dispose, and carries no command to
       act on. */
    if (!info.valid_data) {
      dds_sample_free(sample, &VantorDDS_Command_desc, DDS_FREE_ALL);
      continue;
    }
    /* Read once, so that the verdict and the printed age rest on the same moment. */
    const dds_time_t now = dds_time();
    struct arrival* a = calloc(1, sizeof *a);
    /* The entry now owns the sample; poll_commands frees both. */
    a->command = sample;
    a->expired = expired(reader, &info, now);
    /* Whole milliseconds, rounded towards zero: 1500000 ns gives 1. */
    a->age_ms = (now - info.source_timestamp) / DDS_MSECS(1);
    /* The lock covers only the linking, so neither thread waits for the other's slower work. */
    pthread_mutex_lock(&arrivals_lock);
    *arrivals_tail = a;
    arrivals_tail = &a->next;
    pthread_mutex_unlock(&arrivals_lock);
  }
}

static void print_command(const VantorDDS_Command* c) {
  say("command key=%d issuer=%d room=%d command=%d op=%d items=%u", c->key, (int)c->issuer_id,
      c->room_id, (int)c->command, (int)c->op, c->items._length);
  for (uint32_t j = 0; j < c->items._length; j++) {
    const VantorDDS_Property* p = &c->items._buffer[j];
    /* Longer text is cut by snprintf in print_value. */
    char text[2100];
    print_value(&p->value, text, sizeof text);
    /* A discriminator of zero is shown as '0', since %c would put a NUL byte into the line. */
    say("item name=%s unit=%d kind=%c value=%s", p->name, (int)p->unit,
        p->value._d ? p->value._d : '0', text);
    if (echo) {
      VantorDDS_Channel* e = new_channel(p->name);
      e->timestamp.tv_sec = 77;
      e->data = *p; /* shares the command's buffers until written */
      write_channel(w_channel, e);
      /* Only the sample is freed: the buffers in its value belong to the command, which
         poll_commands releases. */
      free(e);
    }
  }
  if (echo) say("echoed %u", c->items._length);
}

/* Detaches the whole list under the lock and prints it afterwards, so that a blocking echo does
   not hold up the listener. Entries come out in order of arrival. */
static void poll_commands(void) {
  pthread_mutex_lock(&arrivals_lock);
  struct arrival* a = arrivals_head;
  arrivals_head = NULL;
  /* Without this reset the tail would keep pointing into an entry that is freed below. */
  arrivals_tail = &arrivals_head;
  pthread_mutex_unlock(&arrivals_lock);
  while (a != NULL) {
    if (a->expired)
      say("expired command age_ms=%" PRId64 " items=%u", a->age_ms, a->command->items._length);
    else
      print_command(a->command);
    /* Read before the entry is freed. */
    struct arrival* next = a->next;
    dds_sample_free(a->command, &VantorDDS_Command_desc, DDS_FREE_ALL);
    free(a);
    a = next;
  }
}

/* Returns the writer that serves a topic, not the topic itself, as match counts are asked of the
   writer. Names are in lower case; an unknown one gives 0, which the caller rejects. */
static dds_entity_t topic_named(const char* name) {
  if (strcmp(name, "channel") == 0) return w_channel;
  if (strcmp(name, "channelrec") == 0) return w_channel_rec;
  if (strcmp(name, "seq") == 0) return w_seq;
  return 0;
}

int main(int argc, char** argv) {
  /* Set before the first output, as setvbuf requires. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  participant = dds_create_participant(DDS_DOMAIN_DEFAULT, NULL, NULL);
  if (participant < 0) die("create_participant", participant);
  dds_qos_t* pq = dds_create_qos();
  /* The partition applies to publisher and subscriber alike, so both directions need a counterpart
     in it. An empty argument counts as none. */
  if (argc > 1 && argv[1][0]) dds_qset_partition1(pq, argv[1]);
  publisher = dds_create_publisher(participant, pq, NULL);
  subscriber = dds_create_subscriber(participant, pq, NULL);
  dds_delete_qos(pq);
  t_channel = dds_create_topic(participant, &VantorDDS_Channel_desc, "Channel", NULL, NULL);
  /* The same type as Channel under a second name, so that it can have a best-effort writer. */
  t_channel_rec = dds_create_topic(participant, &VantorDDS_Channel_desc, "Channel_rec", NULL, NULL);
  t_seq = dds_create_topic(participant, &VantorDDS_Channel_seq_desc, "Channel_seq", NULL, NULL);
  t_command = dds_create_topic(participant, &VantorDDS_Command_desc, "Command", NULL, NULL);
  if (t_channel < 0 || t_channel_rec < 0 || t_seq < 0 || t_command < 0) die("create_topic", -1);
  w_channel = make_writer(t_channel, 1);
  w_channel_rec = make_writer(t_channel_rec, 0);
  w_seq = make_writer(t_seq, 1);
  dds_qos_t* rq = dds_create_qos();
  dds_qset_reliability(rq, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_history(rq, DDS_HISTORY_KEEP_ALL, 0);
  /* A writer that offers a latency budget above 20 ms would not match this reader. */
  dds_qset_latency_budget(rq, DDS_MSECS(20));
  dds_listener_t* listener = dds_create_listener(NULL);
  dds_lset_data_available(listener, on_command);
  /* The listener is attached at creation, so no command can come in before it. The reader keeps a
     copy, which is why the listener can be deleted next. */
  r_command = dds_create_reader(subscriber, t_command, rq, listener);
  dds_delete_listener(listener);
  dds_delete_qos(rq);
  if (r_command < 0) die("create_reader", r_command);
  /* Tells the test that every entity exists and commands may be sent; matching with other
     participants may still take a while, hence the wait commands. */
  say("ready");

  char line[8192];
  /* Number of bytes in line that are not processed yet, which may end in the middle of a command. */
  size_t have = 0;
  for (;;) {
    struct pollfd pfd = {0, POLLIN, 0};
    /* The 5 ms limit keeps received Commands flowing to stdout while stdin is quiet. */
    int pr = poll(&pfd, 1, 5);
    /* Comes before stdin is read, so Commands already queued are printed ahead of the next answer. */
    poll_commands();
    if (pr <= 0) continue;
    /* One byte is kept for the terminator. A command line must fit into the rest: once the buffer
       is full without a newline, read is asked for 0 bytes, and the loop ends as at end of input. */
    ssize_t got = read(0, line + have, sizeof line - 1 - have);
    if (got <= 0) break;
    have += (size_t)got;
    line[have] = 0;
    char* nl;
    /* One read may bring several commands; each is run in turn before more input is read. */
    while ((nl = strchr(line, '\n')) != NULL) {
      *nl = 0;
      char cmd[32] = "";
      int used = 0;
      /* On a blank line cmd stays empty and used stays 0, and the line passes without an answer. */
      sscanf(line, "%31s %n", cmd, &used);
      char* args = line + used;
      if (strcmp(cmd, "channel") == 0) {
        cmd_channel(args);
      } else if (strcmp(cmd, "allkinds") == 0) {
        cmd_allkinds(args);
      } else if (strcmp(cmd, "deep") == 0) {
        char name[256];
        int levels = 0;
        if (sscanf(args, "%255s %d", name, &levels) == 2) cmd_deep(name, levels);
      } else if (strcmp(cmd, "seq") == 0) {
        cmd_seq(args);
      } else if (strcmp(cmd, "flood") == 0) {
        cmd_flood(atol(args), strstr(args, "rec") != NULL);
      } else if (strcmp(cmd, "batch") == 0) {
        cmd_batch(atoi(args));
      } else if (strcmp(cmd, "badqos") == 0) {
        /* Repeating the command keeps the first writer and only answers again. */
        if (w_bad <= 0) w_bad = make_writer(t_channel, 0);
        say("badqos ready");
      } else if (strcmp(cmd, "badreader") == 0) {
        dds_qos_t* q = dds_create_qos();
        dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
        /* The handle is not kept, so the reader lives until the participant is deleted. */
        dds_entity_t r = dds_create_reader(subscriber, t_command, q, NULL);
        dds_delete_qos(q);
        if (r < 0) die("create_reader", r);
        say("badreader ready");
      } else if (strcmp(cmd, "echo") == 0) {
        echo = strncmp(args, "on", 2) == 0;
        say("echo %d", echo);
      } else if (strcmp(cmd, "wait-readers") == 0) {
        char topic[32];
        unsigned n = 0;
        int ms = 30000;
        /* MS is optional: two conversions are enough, and ms then keeps its 30 s. */
        if (sscanf(args, "%31s %u %d", topic, &n, &ms) >= 2 && topic_named(topic) > 0)
          say("readers %s %d", topic, wait_matched(topic_named(topic), 1, n, ms));
        else
          say("bad wait-readers");
      } else if (strcmp(cmd, "wait-writers") == 0) {
        unsigned n = 0;
        char topic[32];
        if (sscanf(args, "%31s %u", topic, &n) == 2)
          say("writers %s %d", topic, wait_matched(r_command, 0, n, 30000));
        else
          say("bad wait-writers");
      } else if (strcmp(cmd, "quit") == 0) {
        dds_delete(participant);
        say("bye");
        return 0;
      } else if (cmd[0]) {
        say("unknown %s", cmd);
      }
      /* What follows the newline moves to the front. With "echo on\nba" in the buffer, have is 10
         and the newline is at 7, so 2 bytes remain. The move must wait until the command has run,
         as args points into this buffer. */
      size_t rest = have - (size_t)(nl + 1 - line);
      memmove(line, nl + 1, rest);
      have = rest;
      /* Terminated again, so that the next strchr stops at the end of the remaining bytes. */
      line[have] = 0;
    }
  }
  /* Reached when stdin closes or fails: the peer leaves without "bye", which only "quit" prints. */
  dds_delete(participant);
  return 0;
}
