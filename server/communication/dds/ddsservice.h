// The engine of system type "dds": a node without hardware that mirrors the
// channels other nodes publish over DDS and forwards every local client write
// to them as a Command.
//
// It is the only service handler of every channel (initialize), so a client
// write becomes one Command sample; every Channel and Channel_seq sample a
// peer publishes is applied to the local channel of the same name (value in
// the channel's type, time stamp, unit, error); a watchdog on the engine
// worker flags, once, a channel whose samples stop for longer than the
// update time-out (0 turns it off). Commands other nodes send are only
// logged, and dropped once older than the acknowledgement window.
//
// Threads: samples arrive on the DDS application's dispatch thread, the
// watchdog runs on the engine worker, serviceSet on the writing client's
// thread (with that channel's handler mutex held). _lock serialises sample
// application and the watchdog per channel; serviceSet takes only
// _writtenLock, never _lock, so no path asks for _lock while holding a
// channel's lock, and no channel's update waits under _writtenLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SynchronizationLock.h"
#include "communication/dds/VantorDDS.h"
#include "communication/dds/interpreter_dds.h"
#include "core/engineX5.h"

namespace interpreter_X5 {

class ddsservice : public engineX5, public KELServiceHandler<channels::channel> {
 public:
  typedef interpreter_dds<ddsservice> application;

  static std::shared_ptr<engineX5> createservice();

  ddsservice();
  ~ddsservice() override;

  void setDomainId(int domainId) { _domainId = domainId; }
  void setPartitions(const std::vector<std::string>& partitions) { _partitions = partitions; }
  void setDDSFramework(ospl_dds::DDSFramework* framework) { _framework = framework; }

  void initialize() override;
  // Throws through logException when DDS cannot be set up.
  bool start() override;
  bool stop() override;

  void configure(const XMLNode& system) override;
  void serviceSet(channels::channel& c) override;
  // A command waits for the other nodes' acknowledgement: every mirrored
  // channel's writes share the mirror's lane.
  const void* writeLane(const channels::channel&) const override { return this; }

  static constexpr unsigned long kDefaultUpdateTimeoutMs = 5000;

  void update(VantorDDS::Channel* sample);
  void update(VantorDDS::Channel_seq* sample);
  void update(VantorDDS::Command* sample);
  // A command with the time its writer stamped it and the time it reached
  // this process (ns since the epoch): one that came older than the
  // acknowledgement window is dropped with a line.
  void update(VantorDDS::Command* sample, int64_t sentNs, int64_t arrivedNs);

  int state() const { return _state.load(); }
  // The application made by the last start, or null.
  std::shared_ptr<application> app() const { return std::atomic_load(&_ddsApp); }

 protected:
  void processTimer() override;
  unsigned long defaultUpdateTimeout() const override { return kDefaultUpdateTimeoutMs; }

 private:
  void updateChannel(const channelPtr& c, const VantorDDS::Channel& sample);
  // A valid sample the channel cannot show: in alarm, one line for its kind.
  void misfit(const channelPtr& c, VantorDDS::ValueKind kind, const std::string& why);
  // After a write a node acknowledged: a channel no node has given a value
  // yet shows the value written, as an output record does after a put,
  // until a node publishes it.
  void keepWritten(channels::channel& c);
  bool writtenOnly(const std::string& name);
  void startClientAdapters();
  void stopClientAdapters();

  // Replaced by start while client writes may read it.
  std::shared_ptr<application> _ddsApp;
  int _domainId = 0;
  std::vector<std::string> _partitions;
  ospl_dds::DDSFramework* _framework = nullptr;  // not owned
  SynchronizationLock _lock;
  bool _logSamples = false;
  // Under _lock, by channel name: the channels the watchdog found silent,
  // those a sample brought back since its last tick, those it found without
  // a value yet, and those whose last samples they could not show, with the
  // kinds of those samples.
  std::set<std::string> _silent;
  std::vector<std::string> _back;
  std::set<std::string> _unheard;
  std::map<std::string, std::set<VantorDDS::ValueKind>> _misfits;
  // When the watchdog last ticked; its worker's alone.
  std::chrono::steady_clock::time_point _lastTick{};
  // The channels valued only by a write, by name. Its own lock, not _lock:
  // serviceSet runs with the channel's write under way and takes no lock
  // that sample application holds around a channel's update. A write shows
  // its value under it (in the channel's service loop, where an update never
  // waits); sample application takes it only after its update.
  std::mutex _writtenLock;
  std::set<std::string> _written;
  std::atomic<bool> _anyWritten{false};  // none written so far: no lookup per sample
};

// Nothing in the system makes one; it exists for outside code that links
// against the DDS service.
class ddswire {
 public:
  ddswire() = default;
  ddswire(const ddswire&) = default;
  ddswire& operator=(const ddswire&) = default;
  virtual ~ddswire();
};

}  // namespace interpreter_X5
