#ifndef INTERPRETER_X5_WRITEHANDOVER_H
#define INTERPRETER_X5_WRITEHANDOVER_H

// The hand-over of client writes from the server's passes over the sockets
// to the workers that apply them, outside the library's lock.
//
// Lanes: a write that may wait on a device goes to that device's lane (the
// lane its job names, see KELServiceHandler::writeLane), a worker of its own
// that applies the lane's writes one at a time; the dispatching worker
// applies a write with no lane itself, at once. A device that answers slowly
// or not at all holds up only the writes of its own lane.
//
// Order: the dispatching worker takes writes in the order they were
// accepted, whoever accepted them, and a write keeps that order within its
// lane; the writes of one channel always share a lane, so they keep theirs,
// as do those of one device. A pass opens a batch on its thread: the writes
// it accepts are gathered there and handed over together, behind those
// handed over before, when it ends (and every `batchHandOver` on the way, so
// the dispatcher starts on a long pass's writes early). A write accepted
// outside a batch is handed over at once. One job of a worker takes every
// write queued until it finds none, so a burst costs one wake-up.
//
// Stop: from the moment stop() begins nothing more is accepted (a write
// offered after is turned away as refused), and the writes still waiting
// then are refused, not applied: those queued for the dispatcher or a lane,
// those a batch open on another thread holds (stop waits for that batch to
// end) and those of a batch open on the stopping thread. Every client write
// a refused job stands for is answered as refused. Only a
// write already being applied finishes: stop() waits for it, so for at most
// the time-out of the device it waits on (the lanes finish theirs side by
// side), and nothing is applied once stop() returned. Each job refused
// names itself (its own line, written by the refuse function); one line,
// written by report() once the owner takes no more writes, says how many
// client writes the stop refused or turned away and how many of them their
// clients were told of.
//
// Loss: a job may say why its write cannot reach its device now (its
// device was found lost). When a device is found lost (writequeues.h) the
// jobs waiting then, for the dispatcher or in a lane, that say so are
// refused at once, each with its reason, never applied; so is a job handed
// to a lane whose worker is busy (the write it applies may wait out the
// device's deadline). Those not waiting, or waiting for a lane that is free,
// go on: the device's own refusal answers them at once.
//
// Threads: the dispatcher (real-time while not kept busy where Rounds
// says so), and one worker for each lane that has had a write since the
// start (at most one per device, or per IDevice that writes through to
// devices), all ended by stop().
//
// Rounds: the dispatcher makes one for each run of writes it takes, and
// releases it after every batchHandOver of them: the Channel Access side
// holds the wake-ups of the server's thread in it, so that a run of writes
// applied together wakes that thread once.
//
// One per process: a thread's open batch is its own, whatever the instance.

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "core/realtimeshare.h"
#include "core/writequeues.h"

namespace interpreter_X5 {

// What a dispatcher does around the runs of writes it takes: here nothing.
struct plainrounds {
  // Its name as a thread, running real-time while not kept busy
  // (core/realtimeshare.h); null: time-sharing, named as its pool's.
  static constexpr const char* realTimeName = nullptr;
  // Made for each run; release() after every batchHandOver writes of it.
  void release() {}
};

template <class Job, class Rounds = plainrounds>
class writehandover : private writequeues::holder {
 public:
  // Applies the write and answers its completion, if any.
  typedef void (*applyfn)(Job& job);
  // The client writes a job refused at a stop stood for, and those of them
  // whose clients were told (the others' circuits had gone).
  struct refusal {
    long writes = 0;
    long told = 0;
  };
  // Refuses the job at a stop: its line, and its writes answered as refused.
  typedef refusal (*refusefn)(Job& job);
  // The job's lane; null: applied by the dispatcher.
  typedef const void* (*lanefn)(const Job& job);
  // Why the job's write cannot reach its device now; empty when it may.
  // Cheap and never waits (asked under the hand-over's lock).
  typedef std::string (*whyfn)(const Job& job);
  // Refuses the job with that reason, as its write would have been
  // refused: its line, and its completion answered as refused.
  typedef void (*lostfn)(Job& job, const std::string& why);

  // Writes a batch gathers before it hands them over.
  static constexpr size_t batchHandOver = 256;

  writehandover(applyfn apply, refusefn refuse, lanefn lane, whyfn why = nullptr,
                lostfn lost = nullptr)
      : m_apply(apply), m_refuse(refuse), m_lane(lane), m_why(why), m_lost(lost) {}
  writehandover(const writehandover&) = delete;
  writehandover& operator=(const writehandover&) = delete;

  // Makes and starts the dispatcher unless one runs; writes are accepted
  // from now on.
  void start() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_main.worker) return;
      m_main.worker = std::make_shared<vantor::active_object>(1);
      m_main.worker->start();
      // Ready for the first write as for the others.
      m_main.worker->post([] { turn(); });
      m_stopping = false;
      m_open = true;
    }
    // Outside this lock: a loss being told holds the registry's lock and
    // then takes this one.
    if (m_why && m_lost) writequeues::join(this);
  }

  // The stop above; a later start makes fresh workers.
  void stop() {
    std::vector<std::shared_ptr<vantor::active_object>> workers;
    std::vector<Job> waiting;
    // Not asked once the stop refuses what waits (before its lock: a loss
    // being told holds the registry's lock and then takes this one).
    writequeues::leave(this);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_main.worker) return;
      m_open = false;
      m_stopping = true;
      workers.push_back(std::move(m_main.worker));
      takeAll(m_main.jobs, waiting);
      for (auto& lane : m_lanes) {
        workers.push_back(std::move(lane.second->worker));
        takeAll(lane.second->jobs, waiting);
      }
    }
    // A batch open on another thread hands its writes over (refused) first;
    // this thread's own is refused here, so that the stop counts it.
    if (!t_open) {
      std::lock_guard<std::mutex> wait(m_batchLock);
    } else {
      takeAll(t_batch, waiting);
    }
    refuseAll(waiting);
    // The write each worker is applying finishes; the rest it took is refused.
    for (auto& w : workers) w->releaseWork();
    for (auto& w : workers) w->join();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_lanes.clear();
      m_main.taken = false;
    }
  }

  // The stop's one line: what it refused and turned away since it began (or
  // since the last report); nothing when it found no write.
  void report() {
    const long refused = m_refused.exchange(0);
    const long told = m_told.exchange(0);
    if (refused > 0)
      logMessage("EPICS writes stopped: " + std::to_string(refused) + " client writes refused, " +
                 std::to_string(told) + " of them told to their clients");
  }

  // Hands the job over as the order above says; false once a stop has
  // begun: the job is refused (and counted) at once.
  bool accept(Job&& job) {
    if (!m_open.load()) {
      refuse(job);
      return false;
    }
    t_batch.push_back(std::move(job));
    if (!t_open || t_batch.size() >= batchHandOver) handOver(t_batch);
    return true;
  }

  // Until a stop begins.
  bool accepting() const { return m_open.load(); }

  // The loss above: the waiting jobs that cannot reach their device are
  // refused now. Any thread.
  void refuseUnreachable() override {
    if (!m_why || !m_lost) return;
    std::vector<std::pair<Job, std::string>> refused;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopping) return;
      takeUnreachable(m_main.jobs, refused);
      for (auto& lane : m_lanes) takeUnreachable(lane.second->jobs, refused);
    }
    for (auto& entry : refused) m_lost(entry.first, entry.second);
  }

  // Lanes that have a worker.
  size_t lanes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lanes.size();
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
  // Jobs waiting for one worker, and whether a job of that worker will take
  // them.
  struct queue {
    std::shared_ptr<vantor::active_object> worker;
    std::deque<Job> jobs;
    bool taken = false;
  };

  template <class From>
  static void takeAll(From& from, std::vector<Job>& to) {
    std::move(from.begin(), from.end(), std::back_inserter(to));
    from.clear();
  }

  // m_lock held: the jobs that say why they cannot reach their device
  // now, with the reason, out of `from`; the others keep their order.
  void takeUnreachable(std::deque<Job>& from, std::vector<std::pair<Job, std::string>>& to) {
    std::deque<Job> kept;
    for (Job& job : from) {
      std::string why = m_why(job);
      if (why.empty())
        kept.push_back(std::move(job));
      else
        to.emplace_back(std::move(job), std::move(why));
    }
    from.swap(kept);
  }

  void refuse(Job& job) {
    const refusal r = m_refuse(job);
    m_refused.fetch_add(r.writes);
    m_told.fetch_add(r.told);
  }

  void refuseAll(std::vector<Job>& jobs) {
    for (Job& job : jobs) refuse(job);
    jobs.clear();
  }

  void handOver(std::vector<Job>& jobs) {
    if (jobs.empty()) return;
    std::shared_ptr<vantor::active_object> worker;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_stopping) {
        std::move(jobs.begin(), jobs.end(), std::back_inserter(m_main.jobs));
        jobs.clear();
        if (m_main.taken || !m_main.worker) return;
        m_main.taken = true;
        worker = m_main.worker;
      }
    }
    if (worker) {
      worker->post([this] { dispatch(); });
      return;
    }
    // Accepted before a stop that has begun since: refused.
    refuseAll(jobs);
  }

  // The dispatcher: applies the writes with no lane, passes on the others,
  // until none is queued; each run it takes is one of Rounds.
  void dispatch() {
    std::vector<Job> taken;
    for (;;) {
      turn();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_main.jobs.empty() || m_stopping) {
          m_main.taken = false;
          return;
        }
        takeAll(m_main.jobs, taken);
      }
      Rounds round;
      for (size_t i = 0; i < taken.size(); ++i) {
        if (m_stopping.load()) {
          std::vector<Job> rest(std::make_move_iterator(taken.begin() + i),
                                std::make_move_iterator(taken.end()));
          refuseAll(rest);
          break;
        }
        // A long run is its share's business too, and its wakes go out
        // as its batches would have.
        if (i % kTurnEvery == kTurnEvery - 1) turn();
        if (i % batchHandOver == batchHandOver - 1) round.release();
        const void* lane = m_lane(taken[i]);
        if (lane == nullptr)
          m_apply(taken[i]);
        else
          toLane(lane, std::move(taken[i]));
      }
      taken.clear();
    }
  }

  static void turn() {
    if (Rounds::realTimeName != nullptr) realtimeshare::turn(Rounds::realTimeName);
  }

  void toLane(const void* key, Job&& job) {
    std::shared_ptr<vantor::active_object> worker;
    queue* lane = nullptr;
    std::string lost;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_stopping) {
        std::unique_ptr<queue>& slot = m_lanes[key];
        if (!slot) {
          slot = std::make_unique<queue>();
          slot->worker = std::make_shared<vantor::active_object>(1);
          slot->worker->start();
        }
        lane = slot.get();
        // Behind a write that may wait out the deadline of a device found
        // lost: refused now, not when its turn comes.
        if (lane->taken && m_why && m_lost) lost = m_why(job);
        if (lost.empty()) {
          lane->jobs.push_back(std::move(job));
          if (lane->taken) return;
          lane->taken = true;
          worker = lane->worker;
        }
      }
    }
    if (!lost.empty()) {
      m_lost(job, lost);
      return;
    }
    if (!worker) {
      refuse(job);
      return;
    }
    worker->post([this, lane] { runLane(*lane); });
  }

  // A lane's worker: its writes one at a time, so that a stop finds those
  // not begun still queued.
  void runLane(queue& lane) {
    for (;;) {
      Job job;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (lane.jobs.empty() || m_stopping) {
          lane.taken = false;
          return;
        }
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
      }
      m_apply(job);
    }
  }

  // Writes the dispatcher applies between two looks at its share.
  static constexpr size_t kTurnEvery = 64;

  const applyfn m_apply;
  const refusefn m_refuse;
  const lanefn m_lane;
  const whyfn m_why;
  const lostfn m_lost;
  // Guards the queues, the workers and the lane table.
  std::mutex m_lock;
  queue m_main;
  std::map<const void*, std::unique_ptr<queue>> m_lanes;
  std::atomic<bool> m_open{false};      // set and cleared under m_lock
  std::atomic<bool> m_stopping{false};  // set and cleared under m_lock
  // Client writes refused by the stop under way, and those told so.
  std::atomic<long> m_refused{0};
  std::atomic<long> m_told{0};
  // Held by a thread's outermost batch while it is open.
  std::mutex m_batchLock;
  static thread_local bool t_open;
  // What this thread's open batch accepted and has not handed over yet.
  static thread_local std::vector<Job> t_batch;
};

template <class Job, class Rounds>
thread_local bool writehandover<Job, Rounds>::t_open = false;
template <class Job, class Rounds>
thread_local std::vector<Job> writehandover<Job, Rounds>::t_batch;

}  // namespace interpreter_X5

#endif
