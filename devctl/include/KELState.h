/*
 * Abstract base whose concrete subclasses must supply Enter, Process and Exit, with sleep
 * intervals they can read and change directly.
 */
#ifndef DEVCTL_KELSTATE_H
#define DEVCTL_KELSTATE_H

#include <chrono>

// Holder of the five standard sleep intervals of a state.
class KELState {
 public:
  KELState();
  KELState(const KELState& other);
  KELState& operator=(const KELState& other);
  virtual ~KELState();

  virtual void Enter() = 0;
  virtual void Process() = 0;
  virtual void Exit() = 0;

 protected:
  // None of these durations has an initialiser here, so a constructor that omits one leaves its
  // value indeterminate.
  std::chrono::milliseconds m_sleepMillisecond;
  std::chrono::milliseconds m_sleep10Millisecond;
  std::chrono::milliseconds m_sleep100Millisecond;
  std::chrono::milliseconds m_sleep200Millisecond;
  std::chrono::milliseconds m_sleep500Millisecond;
};

#endif
