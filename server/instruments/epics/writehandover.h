#ifndef INTERPRETER_X5_WRITEHANDOVER_H
#define INTERPRETER_X5_WRITEHANDOVER_H

// The hand-over of client writes from the server's passes over the sockets
// to the one write worker that applies them, outside the library's lock.
//
// Order: writes are applied one at a time, in the order they were accepted,
// whoever accepted them. A pass opens a batch on its thread: the writes it
// accepts are gathered there and handed over together, behind those handed
// over before, when it ends (and every `batchHandOver` on the way, so the
// worker starts on a long pass's writes early). A write accepted outside a
// batch is handed over at once. One job of the worker takes every write
// queued until it finds none, so a burst costs the worker one wake-up.
//
// Stop: from the moment stop() begins nothing more is accepted. Every write
// accepted before is still applied, in order, before stop() returns: those
// the worker has yet to take, those a batch open on another thread holds
// (stop waits for that batch to end; a batch open on the stopping thread
// hands its writes over when it ends, and they are applied there), and those
// handed over while the worker was being taken out. Whoever applies them
// (the worker, a batch that outlived it, the stop) holds the apply lock
// throughout, so no later write overtakes an earlier one.
//
// One per process: a thread's open batch is its own, whatever the instance.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "core/active_object.h"

namespace interpreter_X5 {

template <class Job>
class writehandover {
 public:
  typedef void (*applyfn)(Job& job);

  // Writes a batch gathers before it hands them over.
  static constexpr size_t batchHandOver = 256;

  explicit writehandover(applyfn apply) : m_apply(apply) {}
  writehandover(const writehandover&) = delete;
  writehandover& operator=(const writehandover&) = delete;

  // Makes and starts the worker unless one runs; writes are accepted from
  // now on.
  void start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_worker) return;
    m_worker = std::make_shared<vantor::active_object>(1);
    m_worker->start();
    m_open = true;
  }

  // The stop above; a later start makes a fresh worker.
  void stop() {
    std::shared_ptr<vantor::active_object> worker;
    {
      // Taken out first, so no new job reaches the worker being drained.
      std::lock_guard<std::mutex> guard(m_lock);
      worker.swap(m_worker);
      m_open = false;
    }
    if (!worker) return;
    worker->releaseWork();
    worker->join();
    if (!t_open) {
      std::lock_guard<std::mutex> wait(m_batchLock);
    }
    // Handed over after the worker's last job: nothing will take them.
    apply();
  }

  // Hands the job over as the order above says; false (nothing kept) once
  // a stop has begun.
  bool accept(Job&& job) {
    if (!m_open.load()) return false;
    t_batch.push_back(std::move(job));
    if (!t_open || t_batch.size() >= batchHandOver) handOver(t_batch);
    return true;
  }

  // While one lives, this thread's writes form one batch; nested ones add
  // nothing.
  class batch {
   public:
    explicit batch(writehandover& owner) : m_owner(owner), m_outer(!t_open) {
      if (!m_outer) return;
      m_owner.m_batchLock.lock();
      t_open = true;
    }
    ~batch() {
      if (!m_outer) return;
      t_open = false;
      m_owner.handOver(t_batch);
      m_owner.m_batchLock.unlock();
    }
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;

   private:
    writehandover& m_owner;
    bool m_outer;
  };

 private:
  void handOver(std::vector<Job>& jobs) {
    if (jobs.empty()) return;
    std::shared_ptr<vantor::active_object> worker;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_queued.empty()) {
        m_queued.swap(jobs);  // each vector keeps its room for the next round
      } else {
        std::move(jobs.begin(), jobs.end(), std::back_inserter(m_queued));
        jobs.clear();
      }
      if (m_worker) {
        if (m_taken) return;
        m_taken = true;
        worker = m_worker;
      }
    }
    if (worker) {
      worker->post([this] { apply(); });
      return;
    }
    // The worker stopped since these were accepted: applied here, after
    // those queued before them.
    apply();
  }

  // Applies the queued writes in order until none is left.
  void apply() {
    std::lock_guard<std::mutex> applying(m_applyLock);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_queued.empty()) {
          m_taken = false;
          return;
        }
        m_applying.swap(m_queued);
      }
      for (Job& job : m_applying) m_apply(job);
      m_applying.clear();
    }
  }

  const applyfn m_apply;
  // Guards the worker, the queued writes and whether a job of the worker
  // will take them.
  std::mutex m_lock;
  std::shared_ptr<vantor::active_object> m_worker;
  std::atomic<bool> m_open{false};  // set and cleared under m_lock
  std::vector<Job> m_queued;
  bool m_taken = false;
  std::mutex m_applyLock;
  std::vector<Job> m_applying;  // under the apply lock, kept for its room
  // Held by a thread's outermost batch while it is open.
  std::mutex m_batchLock;
  static thread_local bool t_open;
  // What this thread's open batch accepted and has not handed over yet.
  static thread_local std::vector<Job> t_batch;
};

template <class Job>
thread_local bool writehandover<Job>::t_open = false;
template <class Job>
thread_local std::vector<Job> writehandover<Job>::t_batch;

}  // namespace interpreter_X5

#endif
