// What the DDS wrappers share: the names of the return codes, the
// type-support traits that tie a sample type to its generated C type, and
// the dispatch thread through which received samples reach an application.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dds/dds.h"

namespace ospl_dds {

// Cyclone's codes are negative; the server names them by their absolute
// value (0 OK ... 12 ILLEGAL_OPERATION).
inline int retcode(dds_return_t rc) { return rc < 0 ? -rc : rc; }

// The Cyclone configuration the server ships. Cyclone's reliable writer asks
// its readers to acknowledge only with a heartbeat, scheduled 100 ms after a
// write by default; 1 ms (and no lower bound above it) lets a command's
// acknowledgement come within about a millisecond. Nothing else departs from
// Cyclone's defaults.
const char* shipped_config();
// What a domain of this process is made with: the shipped configuration when
// uri (the value of CYCLONEDDS_URI) is null or empty; otherwise null, and
// Cyclone reads the user's configuration, theirs alone.
const char* domain_config(const char* uri);

// The names of the DDS standard's return codes in its order, indexed by code
// (0 DDS_RETCODE_OK ... 12 DDS_RETCODE_ILLEGAL_OPERATION).
extern const std::string retcode_names[13];

// The name of a code; codes outside the table get "DDS_RETCODE_UNKNOWN".
std::string retcode_name(int code);
// name + " (" + code + ")", the ending of every error line about a DDS call.
std::string retcode_text(int code);

// Specialised for each sample type next to its converters:
//   typedef ... c_type;                                   the generated C type
//   static const dds_topic_descriptor_t* descriptor();
//   static void to_c(const T&, c_type&, std::string& note); note: what was trimmed
//   static bool from_c(const c_type&, T&, std::string& why); false: refused
//   static void free_c(c_type&);
template <typename T>
struct TypeSupport;

// One thread that runs the jobs of an application in the order they were
// posted. Reader listeners run on Cyclone's threads, which must not do the
// application's work; they copy their samples out and post them here. The
// thread takes every queued job at each wake-up and runs them in order; a
// poster wakes it only when it sleeps. The queue is bounded in samples,
// counting those taken and not yet run: a full queue holds the posting
// listener back (and through it the reliable protocol) instead of growing
// without end.
class SampleDispatcher {
 public:
  explicit SampleDispatcher(size_t bound = 65536);
  ~SampleDispatcher();
  SampleDispatcher(const SampleDispatcher&) = delete;
  SampleDispatcher& operator=(const SampleDispatcher&) = delete;

  // Queues a job that carries `weight` samples. False, and the job dropped,
  // once closed.
  bool post(std::function<void()> job, size_t weight);
  // Refuses further jobs, drops those not yet run, wakes any poster and
  // joins the thread. Not to be called from a job.
  void close();
  // Samples queued and not yet run.
  size_t pending() const;

 private:
  void run();

  struct Entry {
    std::function<void()> job;
    size_t weight;
  };
  const size_t m_bound;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;  // a job was queued, or closing
  std::condition_variable m_room;   // weight left the queue, or closing
  std::vector<Entry> m_queue;
  size_t m_weight = 0;
  std::atomic<bool> m_closed{false};  // set under m_mutex; also read between the jobs of a batch
  bool m_sleeping = false;               // the thread waits on m_ready
  std::atomic<size_t> m_roomWaiters{0};  // posters waiting on m_room; changed under m_mutex
  std::thread m_thread;
};

}  // namespace ospl_dds
