#ifndef INTERPRETER_X5_PIDCONTROL_H
#define INTERPRETER_X5_PIDCONTROL_H

// One software control loop: watches a process-value channel, compares it with
// a set point and makes a clamped PID output a client write on an output
// channel, at a fixed period checked by a 10 ms tick on a worker of its own.
// Set point, gains and the enable flag are five channels of its own; a client
// write on a gain or on the enable flag takes effect at once and is saved into
// the system description, so tuning survives a restart.
//
// Threads: the pv channel's updater writes pv, client writers write the set
// point, gains and enable flag, the own worker runs the law. Every field of the
// loop record is atomic; a step may see a mix of old and new gains.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KELTimer.h"
#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

// The loop record. period is in milliseconds as read from the description and
// in seconds once the loop is initialised.
struct pidstate {
  std::atomic<float> setpoint{0.0f};
  std::atomic<float> pv{0.0f};
  std::atomic<float> error{0.0f};
  std::atomic<float> integral{0.0f};
  std::atomic<float> derivative{0.0f};
  std::atomic<float> previousError{0.0f};
  std::atomic<float> Kp{1000.0f};
  std::atomic<float> Ki{0.01f};
  std::atomic<float> Kd{0.0f};
  std::atomic<float> period{100.0f};
  std::atomic<float> output{0.0f};
  // The smallest positive normal float, not the most negative one.
  std::atomic<float> outputMin{1.17549435e-38f};
  std::atomic<float> outputMax{3.40282347e+38f};
  std::atomic<uint32_t> enabled{1};

  pidstate() = default;
  pidstate(const pidstate& other) { *this = other; }
  pidstate& operator=(const pidstate& other);

  // One step of the law; false (nothing changed) when the error is not a
  // number, so that one bad reading does not poison the integral for good.
  bool update();
};

class pidcontrol : public interpreterdevice {
 public:
  typedef channels::channelPtr channelPtr;

  // Reads pvChannel and outputChannel (from channels), then period, Kp, Ki,
  // Kd (required), outputMin, outputMax and enabled (optional).
  static ideviceptr createpidcontrol(channels::channelTable& channels, const std::string& name,
                                     const XMLNode& node);

  pidcontrol(const std::string& name, const channelPtr& pv, const channelPtr& output,
             const pidstate& state);
  // A sub-wire of owner; it has no worker of its own.
  pidcontrol(KELChannelDataType type, KELChannelDataDirection direction, pidcontrol* owner);
  ~pidcontrol() override;

  void serviceSetConst(const channels::channel& c) override;
  // The set point a client left is kept through a restart; the gains and
  // the enable flag are kept in the description instead.
  bool keepsClientWrites(const channels::channel& c) const override;
  void clientUpdateConst(const channels::channel& c) override;
  // Sets the period timer, converts the period to seconds and schedules the
  // tick (once).
  bool initialize() override;
  // Restarts the timer, starts the worker and publishes the tuning.
  bool start() override;
  // Ends the tick and lets the worker go; a later start runs the loop again.
  bool stop() override;

  // Writes set point, gains and enable flag into their sub-wires.
  void publishValues();

  const pidstate& loop() const { return m_owner->m_state; }

 private:
  void processTimer();
  void scheduleTick();
  void writeParameter(const std::string& attribute, float value);
  void writeParameter(const std::string& attribute, uint32_t value);
  void saveParameter(const std::string& attribute, const std::string& text);

  pidcontrol* m_owner;
  pidstate m_state;
  std::unique_ptr<vantor::active_object> m_worker;
  KELTimer m_timer;  // touched by the worker only once it runs
  channelPtr m_pv;
  channelPtr m_output;
  bool m_initialized = false;
  bool m_started = false;
  bool m_stopped = false;  // the worker has ended; a start makes a new one
};

}  // namespace interpreter_X5

#endif
