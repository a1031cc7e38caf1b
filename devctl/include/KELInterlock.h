#ifndef DEVCTL_KELINTERLOCK_H
#define DEVCTL_KELINTERLOCK_H

// Software interlocks: each watches one channel and answers whether the
// equipment is safe. A digital interlock compares the channel's bit with the
// value that means safe; an analog one compares the value in user units with
// a threshold. With the interlock timer enabled an unsafe condition is
// tolerated for a grace period before the interlock trips. No lock of their
// own: one thread uses an interlock at a time.

#include <cstdint>

#include "KELTimer.h"
#include "XMLNode.h"

class KELChannel;

class KELInterlock {
 public:
  static constexpr unsigned long kDefaultTimerPeriodMs = 2000;

  enum TimerState : uint32_t {
    TimerIdle = 0,
    TimerTiming = 1,  // unsafe, within the grace period
    TimerTripped = 2,
  };

  KELInterlock(bool activeValue, KELChannel* channel);
  // Safe while the channel's bit is set.
  explicit KELInterlock(KELChannel* channel);
  // Without a channel an active interlock answers unsafe.
  KELInterlock();
  // A copy has its own timer and its own copy of the XML element; the
  // channel is shared (never owned).
  KELInterlock(const KELInterlock& other);
  KELInterlock& operator=(const KELInterlock& other);
  virtual ~KELInterlock();

  virtual bool Safe();

  // The grace period applied to one reading (the reading itself when the
  // timer is disabled).
  bool ProcessInterlockState(bool safe);
  void EnableInterlockTimer(bool enable) { m_timerEnabled = enable; }
  void SetInterlockTimer(unsigned long ms) { m_timer.ResetTimerExpiration(ms); }
  uint32_t GetTimerState() const { return m_timerState; }

  bool GetActive() const { return m_active; }
  void SetActive(bool active) { m_active = active; }
  unsigned GetActiveValue() const { return m_activeValue != 0 ? 1 : 0; }
  KELChannel* GetChannel() const { return m_channel; }

  // A handle to the stored element (empty unless set).
  XMLNode GetXMLRepresentation() const { return m_xml; }
  void SetXMLRepresentation(XMLNode element) { m_xml = element; }

 protected:
  KELChannel* m_channel = nullptr;
  bool m_active = true;
  unsigned char m_activeValue = 1;
  KELTimer m_timer{kDefaultTimerPeriodMs};
  uint32_t m_timerState = TimerIdle;
  bool m_timerEnabled = false;
  XMLNode m_xml;
};

class KELAnalogInterlock : public KELInterlock {
 public:
  KELAnalogInterlock(bool safeBelow, float threshold, KELChannel* channel);
  // Safe below 0.0.
  explicit KELAnalogInterlock(KELChannel* channel);
  KELAnalogInterlock(const KELAnalogInterlock&) = default;
  KELAnalogInterlock& operator=(const KELAnalogInterlock&) = default;

  // Safe strictly below (safeBelow) or strictly above the threshold; a
  // reading equal to it is unsafe.
  bool Safe() override;
  void SetThreshold(bool safeBelow, float threshold) {
    m_safeBelow = safeBelow;
    m_threshold = threshold;
  }
  bool GetSafeBelow() const { return m_safeBelow; }
  float GetThreshold() const { return m_threshold; }

 private:
  bool m_safeBelow = true;
  float m_threshold = 0.0f;
};

#endif
