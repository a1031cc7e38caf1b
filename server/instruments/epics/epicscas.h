#ifndef INTERPRETER_X5_EPICSCAS_H
#define INTERPRETER_X5_EPICSCAS_H

// The IDevice that publishes every channel of the engine as a Channel Access
// process variable of the same name. It answers the library's searches and
// attaches from its PV table and pumps the library on a worker of its own,
// under a lock that also guards every event a PV posts. The pump waits for
// work outside that lock (a client's socket ready, an event posted, a write
// completed, a beacon due) and then runs one pass under it, so a request is
// answered as soon as it arrives. The stop makes the last pass itself,
// after any pass of the pump under way. At most one exists per system.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SynchronizationLock.h"
#include "XMLNode.h"
#include "communication/ca/casdef.h"
#include "core/channels.h"
#include "core/interpreterdevice.h"
#include "core/interruptible_pause.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class epicspv;

class epicscas : public caServer, public interpreterdevice {
 public:
  static const char* const epicsVersion;  // "2_6_7"
  // The longest a stop serves the clients' last requests and answers: a
  // client that keeps sending does not hold the stop up.
  static constexpr std::chrono::milliseconds kClosingBound{1000};

  // From the `epicscas` element: aMax (0), bMax (10), monitorOnlyChange (false).
  static ideviceptr createepicscas(const std::string& name, const XMLNode& node);

  epicscas(const std::string& name, uint32_t aMax, uint32_t bMax, bool monitorOnlyChange);
  ~epicscas() override;

  // --- caServer ------------------------------------------------------------
  pvExistReturn pvExistTest(const casCtx& ctx, const caNetAddr& clientAddress,
                            const char* pPVAliasName) override;
  pvExistReturn pvExistTest(const casCtx& ctx, const char* pPVAliasName) override;
  pvAttachReturn pvAttach(const casCtx& ctx, const char* pPVAliasName) override;
  // While samples wait for the notify worker.
  bool eventsComing() const override;

  // --- interpreterdevice ---------------------------------------------------
  bool initialize() override;
  bool start() override;
  bool stop() override;

  // One non-blocking pass of the library, under the server lock.
  void processTimer();
  // The server worker's loop until stop: waits for work, then a pass.
  void pump();
  // The channel's PV; the channel lists it as a client at initialize.
  void createPV(const channels::channelPtr& channel);

  // Held around each pump and each event a PV posts.
  SynchronizationLock& serverLock() { return m_lock; }
  // Sleeps up to ms milliseconds; false (at once) when the server stopped.
  bool pause(unsigned ms);
  // Passes of the library so far.
  uint64_t passes() const { return m_passes.load(); }
  // Like pause, but also ends once a pass after the `seen`th has run; spin
  // when that pass is likely to come within microseconds.
  bool awaitPass(uint64_t seen, unsigned ms, bool spin);
  bool stopped() const { return m_pause.stopped(); }

  uint32_t aMax() const { return m_aMax; }
  uint32_t bMax() const { return m_bMax; }
  bool monitorOnlyChange() const { return m_monitorOnlyChange; }
  // The PV of a channel, null when there is none.
  std::shared_ptr<epicspv> pv(const std::string& channelName) const;

 private:
  SynchronizationLock m_lock;
  std::shared_ptr<vantor::active_object> m_worker;
  std::map<std::string, std::shared_ptr<epicspv>> m_pvs;
  uint32_t m_aMax;
  uint32_t m_bMax;
  bool m_monitorOnlyChange;

  // Held around each pass of the library, inside the server lock; the stop
  // takes it alone to make the last pass.
  std::mutex m_passGate;
  bool m_closed = false;  // the last pass was made (pass gate)
  vantor::interruptible_pause m_pause;  // stopped once the server stops
  std::atomic<uint64_t> m_passes{0};    // changed through m_pause
  bool m_ownsWorkers = false;
  bool m_holdsCreated = false;  // made by createepicscas: clears s_created as it goes

  static std::atomic<bool> s_created;
};

}  // namespace interpreter_X5

#endif
