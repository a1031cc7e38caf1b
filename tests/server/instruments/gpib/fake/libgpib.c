/* A stand-in for the Linux GPIB library, built by the tests as
 * libgpib.so.0: it records every call (board, address, bytes, end mode) and
 * answers each with the next status of a script, kept per thread as the real
 * library keeps ThreadIbsta. The tests reach the transcript and the script
 * through the fakegpib_ functions. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define ERR 0x8000
#define CMPL 0x0100
#define MAX_ENTRIES 256
#define MAX_TEXT 512
#define MAX_SCRIPT 64

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char entries[MAX_ENTRIES][MAX_TEXT];
static int entry_count;
static int script[MAX_SCRIPT];
static int script_count;
static __thread int thread_status = CMPL;

/* The next scripted status, or success once the script is used up. */
static int next_status(void) {
  int status = CMPL;
  if (script_count > 0) {
    status = script[0];
    memmove(script, script + 1, (size_t)(script_count - 1) * sizeof script[0]);
    --script_count;
  }
  return status;
}

static void record(const char* text) {
  pthread_mutex_lock(&lock);
  if (entry_count < MAX_ENTRIES) {
    snprintf(entries[entry_count], MAX_TEXT, "%s", text);
    ++entry_count;
  }
  thread_status = next_status();
  pthread_mutex_unlock(&lock);
}

void SendIFC(int board) {
  char text[64];
  snprintf(text, sizeof text, "IFC %d", board);
  record(text);
}

void SendLLO(int board) {
  char text[64];
  snprintf(text, sizeof text, "LLO %d", board);
  record(text);
}

void Send(int board, unsigned short address, const void* buffer, long count, int eot_mode) {
  char text[MAX_TEXT];
  int n = snprintf(text, sizeof text, "Send %d %u ", board, (unsigned)address);
  if (count < 0) count = 0;
  if (count > MAX_TEXT - n - 16) count = MAX_TEXT - n - 16;
  memcpy(text + n, buffer, (size_t)count);
  snprintf(text + n + count, sizeof text - (size_t)(n + count), " %d", eot_mode);
  record(text);
}

int ThreadIbsta(void) { return thread_status; }

int fakegpib_count(void) {
  pthread_mutex_lock(&lock);
  int n = entry_count;
  pthread_mutex_unlock(&lock);
  return n;
}

/* Copies entry i into out (at most size bytes); 0 when there is none. */
int fakegpib_entry(int i, char* out, int size) {
  pthread_mutex_lock(&lock);
  int found = i >= 0 && i < entry_count;
  if (found) snprintf(out, (size_t)size, "%s", entries[i]);
  pthread_mutex_unlock(&lock);
  return found;
}

void fakegpib_clear(void) {
  pthread_mutex_lock(&lock);
  entry_count = 0;
  script_count = 0;
  pthread_mutex_unlock(&lock);
}

/* The statuses of the next calls, in order. */
void fakegpib_script(const int* statuses, int count) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < count && script_count < MAX_SCRIPT; ++i) script[script_count++] = statuses[i];
  pthread_mutex_unlock(&lock);
}
