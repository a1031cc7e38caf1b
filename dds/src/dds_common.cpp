#include "dds_common.h"

namespace ospl_dds {

const std::string retcode_names[13] = {
    "DDS_RETCODE_OK",
    "DDS_RETCODE_ERROR",
    "DDS_RETCODE_UNSUPPORTED",
    "DDS_RETCODE_BAD_PARAMETER",
    "DDS_RETCODE_PRECONDITION_NOT_MET",
    "DDS_RETCODE_OUT_OF_RESOURCES",
    "DDS_RETCODE_NOT_ENABLED",
    "DDS_RETCODE_IMMUTABLE_POLICY",
    "DDS_RETCODE_INCONSISTENT_POLICY",
    "DDS_RETCODE_ALREADY_DELETED",
    "DDS_RETCODE_TIMEOUT",
    "DDS_RETCODE_NO_DATA",
    "DDS_RETCODE_ILLEGAL_OPERATION",
};

const char* shipped_config() {
  return "<CycloneDDS><Domain Id=\"any\"><Internal>"
         "<HeartbeatInterval minsched=\"1ms\">1ms</HeartbeatInterval>"
         "</Internal></Domain></CycloneDDS>";
}

const char* domain_config(const char* uri) {
  return uri == nullptr || *uri == '\0' ? shipped_config() : nullptr;
}

std::string retcode_name(int code) {
  if (code < 0 || code > 12) return "DDS_RETCODE_UNKNOWN";
  return retcode_names[code];
}

std::string retcode_text(int code) {
  return retcode_name(code) + " (" + std::to_string(code) + ")";
}

SampleDispatcher::SampleDispatcher(size_t bound) : m_bound(bound), m_thread([this] { run(); }) {}

SampleDispatcher::~SampleDispatcher() { close(); }

bool SampleDispatcher::post(std::function<void()> job, size_t weight) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // An empty queue takes any batch, so one large batch cannot wait for ever.
  const auto room = [&] { return m_closed || m_weight == 0 || m_weight + weight <= m_bound; };
  if (!room()) {
    m_roomWaiters.fetch_add(1, std::memory_order_relaxed);
    m_room.wait(lock, room);
    m_roomWaiters.fetch_sub(1, std::memory_order_relaxed);
  }
  if (m_closed) return false;
  m_queue.push_back(Entry{std::move(job), weight});
  m_weight += weight;
  // A busy thread finds the job when it comes back for the next batch.
  if (m_sleeping) m_ready.notify_one();
  return true;
}

void SampleDispatcher::close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_queue.clear();
    m_weight = 0;
  }
  m_ready.notify_all();
  m_room.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

size_t SampleDispatcher::pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_weight;
}

void SampleDispatcher::run() {
  std::vector<Entry> batch;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (!m_closed && m_queue.empty()) {
      m_sleeping = true;
      m_ready.wait(lock, [&] { return m_closed || !m_queue.empty(); });
      m_sleeping = false;
    }
    if (m_closed) return;
    batch.swap(m_queue);  // m_queue gets the emptied vector of the last batch
    lock.unlock();
    size_t done = 0;  // weight run and not yet given back
    for (Entry& entry : batch) {
      // close drops what has not run, also of a batch already taken.
      if (m_closed.load(std::memory_order_relaxed)) break;
      entry.job();
      entry.job = nullptr;  // what the job holds goes before the room is given back
      done += entry.weight;
      // A poster held back gets its room job by job, not at the batch's end.
      if (m_roomWaiters.load(std::memory_order_relaxed) != 0) {
        lock.lock();
        if (!m_closed) m_weight -= done;
        done = 0;
        m_room.notify_all();
        lock.unlock();
      }
    }
    batch.clear();
    lock.lock();
    if (!m_closed) m_weight -= done;
    if (m_roomWaiters.load(std::memory_order_relaxed) != 0) m_room.notify_all();
  }
}

}  // namespace ospl_dds
