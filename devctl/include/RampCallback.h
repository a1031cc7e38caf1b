#ifndef DEVCTL_RAMPCALLBACK_H
#define DEVCTL_RAMPCALLBACK_H

// The software output ramp of the analog output boards (Y2, Y8): a ramp
// request sets out set points one tenth of the ramp rate apart, and the
// board's messaging thread sends one of them every 100 ms per channel, each
// step's reply moving the channel on. Each set point is summed when it is
// due, so a ramp of any length takes the same few bytes. RampState holds the
// ramp of every channel of one board; RampCallback carries one step's reply
// back to its board.
//
// Threads: requests, KillRamp and cancellations come from any thread; the
// stepping and the step replies run on the board's messaging thread. Every
// state change is made under the ramp's lock; the caller's completion
// callback is called outside it.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "KELLoopMessage.h"
#include "KEL_Return.h"

class RampState {
 public:
  enum State : int {
    kWaiting = 0,  // the output value is not known yet
    kIdle = 2,
    kRamping = 3,
    kStepInFlight = 4,
    kFailed = 5,
  };
  static constexpr uint32_t kStepPeriod = 100;  // ms between two steps of a channel

  explicit RampState(unsigned channels);
  RampState(const RampState&) = delete;
  RampState& operator=(const RampState&) = delete;
  // Frees the step callbacks whose reply never came (the board stopped first).
  ~RampState();

  unsigned channels() const { return static_cast<unsigned>(m_channels.size()); }

  // Channels outside the board's range are ignored (0 for the getters).
  void SetRate(unsigned channel, float rate);
  float Rate(unsigned channel) const;
  float Target(unsigned channel) const;
  int StateOf(unsigned channel) const;
  int16_t LastError(unsigned channel) const;
  bool Ramping(unsigned channel) const { return StateOf(channel) != kIdle; }
  bool RatesSet() const;
  // Every channel idle.
  void Kill();
  // One channel idle (a direct write replaces its ramp).
  void Cancel(unsigned channel);

  // A ramp request: stores the step priority, the caller's callback and the
  // target, then starts the set points from `current`. When the output
  // is not `known` the channel waits (state 0) and the answer is false: the
  // board then asks for its output record.
  bool Request(unsigned channel, float target, KELMessagePriority priority,
               void (*callback)(KEL_Return), bool known, float current);

  // One pass of the messaging thread at `now` (ms of CurrentTimeMilliseconds):
  // each ramping channel whose last step is more than the step period ago
  // sends its next set point through `send(channel, value, priority)`, which
  // answers whether the step went out; a failed channel becomes idle.
  template <class Send>
  void Step(uint32_t now, Send send) {
    struct Due {
      unsigned channel;
      float value;
      KELMessagePriority priority;
    };
    std::vector<Due> due;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      for (unsigned channel = 0; channel < m_channels.size(); ++channel) {
        Channel& c = m_channels[channel];
        if (c.state == kRamping && static_cast<uint32_t>(now - c.lastStep) > kStepPeriod &&
            c.more) {
          due.push_back(Due{channel, NextSetPoint(c), c.priority});
          c.state = kStepInFlight;
          c.lastStep = now;
        } else if (c.state == kFailed) {
          c.state = kIdle;
        }
      }
    }
    for (const Due& d : due)
      if (!send(d.channel, d.value, d.priority)) Refused(d.channel);
  }

  // Milliseconds from `now` until Step has something to do: a ramping
  // channel's next step, or a failed channel to set idle; `none` when no
  // channel needs a step (a request, a reply or a kill changes that).
  uint32_t NextStepIn(uint32_t now, uint32_t none) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    uint32_t due = none;
    for (const Channel& c : m_channels) {
      if (c.state == kFailed) return 0;
      if (c.state != kRamping || !c.more) continue;
      const uint32_t since = now - c.lastStep;
      const uint32_t wait = since > kStepPeriod ? 0 : kStepPeriod - since + 1;
      if (wait < due) due = wait;
    }
    return due;
  }

  // The reply of one step (called through RampCallback on the board's thread).
  void Response(const KEL_Return& reply, unsigned channel);

  // Step callbacks in flight, so that none outlives the board.
  void Track(KELCallback* step);
  void Forget(KELCallback* step);

 private:
  struct Channel {
    int state = kIdle;
    int16_t lastError = 0;
    uint32_t lastStep = 0;
    float target = 0;
    float rate = 0;
    // The ramp in progress: the last set point summed, the step, and
    // whether a set point (at the end, the target) is still to go.
    float value = 0;
    float step = 0;
    bool more = false;
    void (*callback)(KEL_Return) = nullptr;
    KELMessagePriority priority = KEL_PriorityHigh;
  };

  // A step the loop did not take: the ramp fails as on an error reply.
  void Refused(unsigned channel);
  // Under the lock: a ramp from `current` to the target, none of it summed yet.
  void CalculateRampMap(Channel& c, float current);
  // Under the lock: the channel's next set point. The steps are summed in
  // single precision, as the board's own ramps do, while the sum stays
  // short of the target and a step still changes it; then the target, last.
  static float NextSetPoint(Channel& c) {
    const float next = c.value + c.step;
    if (next != c.value && ((c.step > 0 && next < c.target) || (c.step <= 0 && next > c.target))) {
      c.value = next;
      return next;
    }
    c.more = false;
    return c.target;
  }

  mutable std::mutex m_mutex;
  std::vector<Channel> m_channels;
  bool m_ratesSet = false;
  std::set<KELCallback*> m_steps;
};

// Hands the reply of one ramp step to its board and deletes itself. The
// board exposes ProcessRampResponse(reply, channel) and its RampState as
// Ramp().
template <class Board>
class RampCallback : public KELCallback {
 public:
  RampCallback(Board* board, unsigned char channel) : m_board(board), m_channel(channel) {
    m_board->Ramp().Track(this);
  }
  ~RampCallback() override { m_board->Ramp().Forget(this); }

  void ProcessReply(KELLoopInMessage*, KEL_Return result) override {
    m_board->ProcessRampResponse(result, m_channel);
    delete this;
  }

 private:
  Board* m_board;
  unsigned char m_channel;
};

#endif
