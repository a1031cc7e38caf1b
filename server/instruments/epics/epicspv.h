#ifndef INTERPRETER_X5_EPICSPV_H
#define INTERPRETER_X5_EPICSPV_H

// The Channel Access process variable of one channel.
//
// Updates: while a client subscribes, channel updates become samples in a
// fixed pool of records, queue per PV and are posted to the library by one
// notify worker shared by all PVs, which holds samples back while the
// library has too many events outstanding. Without a subscriber an update is
// only kept for reads, on the updater's thread: nobody is woken for it, and
// a number is kept as it came, made a record only when a read asks for it.
// A channel in error reads as a communication alarm of invalid severity;
// each change of its error flag reaches subscribers as one event (with the
// next sample, with the value of the write that made it, or alone as an
// alarm event).
//
// Writes: a client's value is converted to the channel's type strictly, as
// an IOC converts it (makeWriteRecord), and copied to the write hand-over
// (writehandover.h): its dispatcher worker applies the writes of channels
// with no device behind them, and one worker per device lane those of that
// device, one at a time, outside the library's lock. Plain writes to a
// channel still waiting collapse into one. The value a write applied goes
// to the library from the worker that applied it, so every subscriber gets
// every value written (a subscriber's own queue coalesces only when full).
// A write's completion is answered once the channel took or refused the
// value and the operator's record holds what the write changed there (a
// kept channel's value, a device's set point or write in flight: its
// replacement of the file tried, see core/keptwrites.h), after that event
// and the samples the PV queued before it, or newer ones that took their
// place (so on every circuit the events of the write are queued first).
// Only the answer waits for the record, on the record's own threads: the
// write is applied and shown at once, and no worker waits for the disk.
// A plain write's completion answers nothing, waits for nothing, and lets
// the reads of the channel sent after it, on any circuit, go
// (casCircuit::readAfterWrite); a write whose answer waits lets them go once
// applied, not once answered.
// Input channels are offered read-only.
//
// The hold: a device answers a write on one connection and posts its values
// on others, so a post it made before applying the write may come after the
// answer. From the moment a write to a device's channel is sent, the
// device's posts of other values than the one sent are held back, the
// newest kept; its posts of that value pass. Once the device took the write
// the written value (or the wire's own answer) is shown; a post held since
// the write was sent, of another value than the device held before it, is
// not older than it (a device that posts what it took, rounded or clamped,
// before its answer) and stays held; the others held are dropped; the hold lasts
// holdLimit (1 s) more, then the newest post held, if any, is shown (a
// device that keeps another value than the one written). A refused write ends the
// hold at once, showing the newest post held. No event after a completed
// write carries an older value unless it reaches the server more than
// holdLimit after the answer.
//
// Metadata: units, limits (graphic and control) and precision come from the
// channel's description ("units", "limitLow" with "limitHigh", "precision");
// without them no units, equal limits (unset) and precision 4. Alarm limits
// are unset.
//
// Files, by concern: epicspv.cpp (making, configuring, the library's
// callbacks), epicspvconversion.cpp (client values to writes, channel
// values to records), epicspvhold.cpp (the hold), epicspvposting.cpp
// (samples, the notify worker, completion order, the change filter),
// epicspvwrites.cpp (applying and refusing writes), epicspvmetadata.cpp
// (alarm, units, limits, precision).
//
// Locks: core/lockorder.h orders them with every other lock of the server
// (the library's server lock 15, a PV's slot locks 17, its value lock 20
// and what is taken under it 21, the library's event lock 22). The
// hand-over's lock is released before its callbacks run; log lines
// (themselves channel updates) are written with no value lock held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KELToldAfter.h"
#include "core/PropertyChannel.h"
#include "communication/ca/casdef.h"
#include "communication/ca/fdManager.h"
#include "communication/ca/gddAppFuncTable.h"
#include "core/channels.h"
#include "core/dataqueue.h"
#include "core/interpreterchnhandler.h"
#include "instruments/epics/writehandover.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class epicscas;
class epicspv;
class keptwrites;

// What a PV keeps between updates and posts.
struct epicspvstate {
  epicspv* owner = nullptr;
  // The value a read of "value" answers: a copy of the last sample posted or
  // kept (the empty record made at construction until then). Guarded by the
  // PV's value lock.
  gdd current;
  epicscas* server = nullptr;
  // Touched only by clientUpdate, which the channel serialises.
  bool haveSourceStamp = false;
  timespec sourceStamp{};
  aitTimeStamp epicsStamp;
  // Whether subscribers were last shown the channel in error; guarded by
  // the value lock.
  bool shownInError = false;
  // When the flag last changed (value lock).
  aitTimeStamp errorChangeStamp;
  // The time of the last event posted to subscribers (server and value
  // locks): the next is stamped no earlier, so that a monitor's time never
  // goes back, whichever of two updates stamped on their way took the lock
  // first.
  aitTimeStamp lastEventStamp;
  // The change filter's last value made current; guarded by the value lock.
  bool havePosted = false;
  int32_t lastInt = 0;
  float lastFloat = 0.0f;
};

class epicspv : public casPV, public interpreterchnhandler {
 public:
  // Longest name handed to the library.
  static constexpr size_t nameLength = 40;
  // Longest text a client write carries to the channel.
  static constexpr size_t writeTextSize = 500;
  // Longest array a variant carries (the float-sequence bound of the value).
  static constexpr uint32_t variantLimit = 4096;
  // Back-pressure: waits of 1 ms before the library counts as saturated, and
  // the pause after each reset request while it stays so.
  static constexpr unsigned saturationWaits = 5000;
  static constexpr unsigned resetPauseMs = 5000;
  // The longest a written value is shown over updates of another value
  // from the device, and how often a hold whose time is up is looked for.
  static constexpr std::chrono::milliseconds holdLimit{1000};
  static constexpr std::chrono::milliseconds holdTick{100};

  epicspv(epicscas& server, KELChannelDataType type, uint32_t aMax, bool monitorOnlyChange,
          int arraySize);
  ~epicspv() override;

  // After the handler side is bound to its channel: the channel's own aMax and
  // monitorOnlyChange, the queues' limits and the record pool.
  void configureFromChannel();

  static void initFunctionTable();
  // Refuses the writes still waiting, lets those being applied finish, and
  // ends the workers; writes offered from now on are turned away.
  static void stopWorkers();
  // The stop's one line of the writes it refused and turned away, once the
  // server reads no more requests.
  static void reportStoppedWrites();
  // False from the moment a stop of the writes has begun.
  static bool acceptsWrites() { return s_writes.accepting(); }
  static void bMax(uint32_t value) { s_bMax.store(value); }
  static uint32_t bMax() { return s_bMax.load(); }

  // While one lives, the writes clients make on this thread are handed to
  // the write worker together (writehandover.h).
  class writebatch;

  // --- casPV ---------------------------------------------------------------
  // The first subscription came / the last one went: updates are posted to
  // the library from now on / only kept for reads.
  caStatus interestRegister() override;
  void interestDelete() override;
  caStatus read(const casCtx& ctx, gdd& prototype) override;
  caStatus write(const casCtx& ctx, const gdd& value) override;
  // Completed after the write worker applied the value: success when the
  // channel took it, a refusal when it did not.
  caStatus writeNotify(const casCtx& ctx, const gdd& value) override;
  // A number or text is converted here, strictly (makeWriteRecord).
  bool takesClientType() const override { return true; }
  casChannel* createChannel(const casCtx& ctx, const char* const pUserName,
                            const char* const pHostName) override;
  aitEnum bestExternalType() const override;
  unsigned maxDimension() const override;
  aitIndex maxBound(unsigned dimension) const override;
  void destroy() override;
  const char* getName() const override;

  // --- channel client ------------------------------------------------------
  void clientUpdate(channel_t& c) override;
  // The alarm the error flag gives changed: subscribers are told once, as
  // an IOC tells them of a record's new severity and status (an alarm
  // event, stamped with the time of the change, carrying the value they
  // have); a read answers the new alarm at once.
  void clientErrorChange(channel_t& c) override;

  // Delivers the queued sample, or an alarm change, on the notify worker.
  static void postSamples(epicspv* pv);
  // Notify jobs queued and not yet begun, for all PVs.
  static long notifyJobsPending() { return s_notifyJobs.load(); }
  // At a stop, once the notify worker has ended: the completions still
  // waiting for samples to be posted are answered.
  void answerWaiting();

  uint32_t aMax() const { return m_aMax; }
  size_t poolSize() const { return m_records.size(); }
  uint32_t poolAvailable() { return m_pool.size(); }
  uint32_t queuedSamples() { return m_samples.size(); }
  // Completions waiting for their samples to be posted.
  size_t answersWaiting() {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    return m_answers.size();
  }

  // A copy of what a read of "value" answers.
  gdd currentValue();

 private:
  struct scalarsample;
  // A client write, copied out of the library's value.
  struct writerecord {
    KELChannelDataType type = KEL_ChannelNoType;
    int32_t integer = 0;
    float real = 0.0f;
    std::string text;
    std::vector<double> values;
  };

  // The value of plain writes still waiting: a newer one replaces it until
  // a worker begins to apply it.
  struct plainslot {
    std::mutex lock;
    writerecord record;
    long writes = 1;  // the client writes it stands for
    bool begun = false;
    // Their completions: a read each client sends after its write waits
    // for them.
    std::vector<casAsyncWriteIO> done;
  };

  // A run of writes the dispatcher applies together: it runs real-time while
  // not kept busy, as the server's thread does, and the run wakes that
  // thread once, not once for each write's completion or event.
  struct writerounds {
    static constexpr const char* realTimeName = "ca-writes";
    fdManager::heldwakes held{fileDescriptorManager};
    void release() { held.release(); }
  };

  // A client write waiting for a worker: a plain one names its slot; one
  // whose completion the client awaits carries its value and the completion.
  struct writejob {
    epicspv* pv = nullptr;
    writerecord record;
    std::shared_ptr<plainslot> slot;
    std::optional<casAsyncWriteIO> completion;
  };

  // The client's value converted to the channel's type as an IOC converts
  // it: a text must be a number (a whole one for a digital or integer
  // channel), and a number for a digital or integer channel must lie within
  // its limits (a NaN or an infinity never does). False when refused (the
  // refusal logged with its reason).
  bool makeWriteRecord(const gdd& value, writerecord& record) const;
  // The completion of a write this PV applied: answered once the samples
  // queued before it have been posted, so that a client hears of its put
  // after the events the put made; what `told` tells of it (its refusal's
  // line) is told once the answer is posted.
  void answerAfterQueued(casAsyncWriteIO&& io, caStatus status,
                         std::vector<KELToldAfter::telling> told = {});
  // The same once the operator's record holds what the write collected in
  // `kept` changed (on one of the record's threads then), or at once when
  // it changed nothing there.
  void answerWhenKept(const keptwrites& kept, casAsyncWriteIO&& io, caStatus status,
                      std::vector<KELToldAfter::telling> told);
  // Returns once no completion waits for the record any more.
  static void awaitKeptAnswers();
  // Value lock held: the completions whose samples have all been posted,
  // moved to `due` (answered by the caller, any lock may be held).
  struct waitinganswer {
    uint64_t after;  // the last sample queued before it
    casAsyncWriteIO io;
    caStatus status;
    std::vector<KELToldAfter::telling> told;  // once answered
  };
  void takeDueAnswers(std::vector<waitinganswer>& due);
  static void answer(std::vector<waitinganswer>& due);
  // True when the channel took the value.
  static bool applyWrite(epicspv* pv, const writerecord& record);
  // applyWrite, and a taken write shown at once (see applyShown in the .cpp).
  bool applyShown(const writerecord& record);
  // The value written as a record of the channel's type; null for a type
  // that is not shown.
  std::unique_ptr<gdd> writtenRecord(const writerecord& record) const;
  // Value lock held: from the moment a write is sent, the device's posts of
  // other values are held back (see holdsBack), with no end until its
  // answer.
  // before: what the channel showed of the device then, if anything.
  void holdFromSend(const gdd& sent, const gdd* before);
  // Server lock and value lock held: the written value made what a read
  // answers and posted (postWritten), and updates from the device held
  // back for holdLimit.
  void showWritten(const gdd& record);
  // The channel's value now made what a read answers, and queued for
  // subscribers.
  void showChannel();
  // Value lock held: an update made while a write of this PV runs is noted;
  // true when the write itself made it, on its own thread.
  bool noteWhileWriting(const scalarsample* scalar, const gdd* record);
  // Value lock held: true when an update of the device must not be shown,
  // being older than the write last shown (kept as the newest held).
  bool holdsBack(scalarsample* scalar, gdd* record);
  // Value lock held: a hold whose time is up ends, the newest update it
  // held made current. True while it lasts.
  bool settleHold();
  // Value lock held: the record becomes what a read answers; subscribers
  // get it after anything queued before.
  void makeCurrent(const gdd& record);
  // Value lock held, subscribed: the record becomes what a read answers;
  // the samples queued, and the one being posted, are older and dropped.
  void replaceQueued(const gdd& record);
  // Server lock and value lock held: the current record to the library,
  // for value and archive subscribers when it changed, for alarm ones when
  // its alarm did.
  void postCurrent(bool change, bool alarm);
  // The current record stamped no earlier than the last event posted, and
  // its time the last from now on; server and value locks held.
  static void stampForward(epicspvstate& st);
  // Server lock and value lock held: the value a write applied becomes what
  // a read answers and goes to the library at once, ahead of the samples
  // queued before it (older, dropped), which it stands for: no later
  // update takes its place in a queue, so every subscriber gets every
  // value written.
  void postWritten(const gdd& record);
  void endHold();
  // The notify worker's tick: holds whose time is up end.
  static void settleHolds();
  static bool sameValue(const gdd& a, const gdd& b);
  bool sameScalar(const scalarsample& a, const scalarsample& b) const;
  scalarsample toScalar(const gdd& record) const;
  // On a write worker: the write, then its completion.
  static void applyJob(writejob& job);
  // At a stop: the job's line, and every client write it stood for
  // answered as refused.
  using refusal = writehandover<writejob, writerounds>::refusal;
  static refusal refuseJob(writejob& job);
  // The value of a write as its refusal's line shows it.
  static std::string describe(const writerecord& record);
  // The lane of the PV's channel.
  static const void* laneOf(const writejob& job);
  // Why the job's write cannot reach the channel's device now (found
  // lost), and its refusal for that reason: the write's line, and its
  // completion answered as refused.
  static std::string unreachableOf(const writejob& job);
  static void refuseUnreachable(writejob& job, const std::string& why);
  static std::shared_ptr<vantor::active_object> notifyWorker();
  // False when the server stopped while waiting.
  static bool waitForLibrary(epicscas& server);
  // Queues postSamples unless a job of this PV is already waiting.
  void scheduleNotify();

  // A digital, analog or integer update as it came: the number in the
  // record's type and its time stamp.
  struct scalarsample {
    union {
      aitUint32 digital;
      aitFloat32 analog;
      aitInt32 integer;
    };
    aitTimeStamp stamp;
  };

  gdd* makeRecord() const;
  void fillRecord(gdd& record, channel_t& c);
  // The channel's value in the record; false when it is not published.
  bool fillValue(gdd& record, channel_t& c);
  void putScalar(gdd& record, const scalarsample& sample) const;
  aitTimeStamp takeStamp(channel_t& c);
  // m_fresh from the channel's value and time stamp; false when the value is
  // not published.
  bool takeSample(channel_t& c);
  // The same for a number; false when the value is not published.
  bool takeScalar(channel_t& c, scalarsample& sample);
  // Value lock held. Without a subscriber: m_fresh becomes the current
  // value, and samples still queued or being posted are dropped. False when
  // subscribed (nothing done).
  bool keepUnsubscribed();
  // The same for a number, kept as it came; value lock held.
  bool keepScalar(const scalarsample& sample);
  // Value lock held, not subscribed: samples queued for subscribers that have
  // gone are older than what is kept now.
  void dropQueuedForGone();
  // Value lock held: a kept number becomes the current record.
  void settleKept() const;
  // The change filter (value lock held): false for a sample equal to the
  // last one made current; otherwise it becomes the last.
  bool changed(const gdd& sample);
  // The same for a number, against the last one kept in `last`.
  template <class V>
  bool changedTo(V v, V epicspvstate::*last);
  void queueFresh() { queueSample(m_fresh); }
  // A sample past the queue's limit is dropped and counted; the lines are
  // written by reportDropped, outside the value lock (a log line is itself
  // a channel update, whose handlers must not wait on this PV).
  void queueSample(const gdd& sample);
  void reportDropped();

  gddAppFuncTableStatus readValue(gdd& value);
  static constexpr aitInt16 kCommAlarm = 9;
  static constexpr aitInt16 kUndefinedAlarm = 17;
  static constexpr aitInt16 kInvalidSeverity = 3;
  static void markAlarm(gdd& record, const channel_t* c);
  static void markAlarm(gdd& record, bool error);
  static bool inError(const gdd& record);
  // Whether a read of the channel now shows an alarm (in error, or no value yet).
  static bool alarmed(const channel_t* c);
  // On the notify worker, with no sample queued: tells subscribers of a
  // change of the error flag that no sample carried to them.
  void postErrorChange();
  // Value lock held: a change of the error flag at `when`; true when
  // subscribers are to be told (postErrorChange), else a read has it now.
  bool errorChangeLocked(const channel_t& c, bool error, const aitTimeStamp& when);
  // The channel's description gives its metadata (configureFromChannel).
  gddAppFuncTableStatus readPrecision(gdd& value);
  gddAppFuncTableStatus readHigh(gdd& value);
  gddAppFuncTableStatus readLow(gdd& value);
  gddAppFuncTableStatus readNoLimit(gdd& value);
  gddAppFuncTableStatus readUnits(gdd& value);
  gddAppFuncTableStatus readEnums(gdd& value);

  // What an update without a subscriber touches, in one cache line: with a
  // thousand PVs updated in turn every line an update reaches is a miss.
  struct alignas(64) hotstate {
    // The value lock. Guards what a read answers and whether anyone
    // subscribes: the current value, the change filter, and the kept number
    // with the five flags that follow it. Taken after the server lock where
    // both are held.
    std::mutex lock;
    scalarsample kept{};
    // A write was sent to the device, or answered done and shown: the
    // device's updates of other values are held back (m_write says until
    // when).
    bool holding = false;
    // The kept number is newer than the current record.
    bool keptPending = false;
    bool interested = false;
    // Samples may have been queued since the last value kept.
    bool mayBeQueued = false;
    // A write of this PV is being applied (m_write.writer says on which
    // thread): an update between writes need not reach m_write's lines.
    bool writing = false;
    // The alarm state the last update or change of the flag was told with;
    // a change an update carried already is not told again. Not under the
    // lock: updates and changes of the flag are serialised by the channel.
    bool toldAlarm = false;
    // Set while configuring, before any update; read without the lock.
    bool isLog = false;
    bool scalar = false;
    bool monitorOnlyChange = false;
    // m_type, for the switches of an update.
    uint8_t type = KEL_ChannelNoType;
  };
  static_assert(sizeof(hotstate) == 64, "one cache line");

  mutable hotstate m_hot;
  std::unique_ptr<epicspvstate> m_state;
  uint32_t m_aMax;
  dataqueue<gdd*> m_samples;
  dataqueue<gdd*> m_pool;
  char m_name[nameLength + 1] = {};

  KELChannelDataType m_type;
  int m_arraySize;
  // Owns the pool's records; the queues only point at them.
  std::vector<std::unique_ptr<gdd>> m_records;
  // Guards the content of the pool's records: a record may be refilled while
  // the notify worker copies it out when updates outrun the posts.
  std::mutex m_recordLock;
  // Keeps the channel alive until this handler has left its list.
  channels::channelPtr m_channelRef;
  // Set while a notify job of this PV is queued: one job at a time per PV, so
  // updates that outrun the library cannot pile jobs up without bound.
  std::atomic<bool> m_notifyQueued{false};
  // The error flag changed while subscribed; the notify worker compares it
  // with what subscribers were shown.
  std::atomic<bool> m_errorChanged{false};
  std::atomic<long> m_dropped{0};
  // The sample being posted, copied out of its record (notify worker only).
  gdd m_posting;
  // The newest update, filled on the updater's thread (clientUpdate only).
  gdd m_fresh;
  // A write of this PV under way, and the hold (see the top) from its
  // sending until holdLimit after its answer; value lock.
  struct writewatch {
    std::thread::id writer;         // the thread applying a write; none between writes
    bool answeredOnWriter = false;  // the write itself updated the channel
    bool postedMeanwhile = false;   // an update came from elsewhere meanwhile
    scalarsample ownScalar{};       // the last of each
    gdd ownRecord;
    scalarsample lastScalar{};
    gdd lastRecord;
    scalarsample writtenScalar{};
    gdd writtenRecord;
    bool haveHeld = false;
    // The post held came after the write was sent with another value than
    // the device held before it: what the device took, not older than it.
    bool heldSinceSend = false;
    bool haveBefore = false;
    scalarsample beforeScalar{};
    gdd beforeRecord;
    scalarsample heldScalar{};
    gdd heldRecord;
    std::chrono::steady_clock::time_point until;
    // The write changed the error flag on its way, at alarmStamp.
    bool alarmMeanwhile = false;
    aitTimeStamp alarmStamp;
  };
  writewatch m_write;
  // Values kept without a subscriber after samples were queued (value
  // lock): a sample taken from the queue before one of them is older than
  // the current value and never posted.
  uint64_t m_kept = 0;
  // Samples queued so far; value lock. The queue drops its oldest first, so
  // it holds the last size() queued.
  uint64_t m_samplesQueued = 0;
  // Every sample up to this number was posted, or replaced by a newer one
  // posted since (value lock): a sample that left the queue because a newer
  // took its place is not out until that newer one is.
  uint64_t m_samplesOut = 0;
  // Completions waiting for samples queued before them (value lock).
  std::deque<waitinganswer> m_answers;
  // From the channel's description, set while configuring: units, the
  // limits (equal: none given) and the precision.
  std::string m_units;
  double m_lowLimit = 0;
  double m_highLimit = 0;
  int16_t m_precision = 4;

  static gddAppFuncTable<epicspv> s_funcTable;
  static std::atomic<uint32_t> s_bMax;
  static unsigned s_waitCounter;  // notify worker only
  static std::atomic<long> s_notifyJobs;
  static writehandover<writejob, writerounds> s_writes;
  // The slot plain writes collapse into, until a worker begins it or a
  // completion put comes between (pass thread, under m_slotLock).
  std::mutex m_slotLock;
  std::shared_ptr<plainslot> m_openSlot;
  // PVs that hold a written value, for the notify worker's tick. Never
  // destroyed: the server's PVs may be destroyed after this file's statics
  // at exit, and each takes itself out of the set.
  struct holdset {
    std::mutex lock;
    std::set<epicspv*> pvs;
  };
  static holdset& holds();
  // Guards the notify worker.
  static std::mutex s_notifyLock;
  static std::shared_ptr<vantor::active_object> s_notifyWorker;

  friend class epicscas;
};

class epicspv::writebatch {
 public:
  writebatch() : m_batch(s_writes) {}

 private:
  writehandover<writejob, writerounds>::batch m_batch;
};

}  // namespace interpreter_X5

#endif
