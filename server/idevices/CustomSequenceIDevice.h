#ifndef INTERPRETER_X5_CUSTOMSEQUENCEIDEVICE_H
#define INTERPRETER_X5_CUSTOMSEQUENCEIDEVICE_H

// Turns one requested number (`int_out_sequence_number`) into a timed series
// of digital outputs. Every sequence IDevice of the process is stepped every
// 10 ms, one after the other, on one shared worker started by the first
// `initialize`; a completed series sets the number back to 0.
//
// Threads: the shared worker runs every step under the list lock, so a
// sequence that is being destroyed (it leaves the list first) is never
// stepped. Wire handlers run on the writers' threads; the members they share
// with the step are atomic. The shared worker is stopped and joined when the
// IDevices stop; a later `initialize` makes it anew.

#include <atomic>

#include "KELTimer.h"
#include "idevices/XMLAOIDevice.h"
#include "idevices/passworker.h"

namespace interpreter_X5 {

class CustomSequenceIDevice : public XMLAOIDevice {
 public:
  explicit CustomSequenceIDevice(const XMLNode& node);
  ~CustomSequenceIDevice() override;

  // Starts the shared worker when it does not run; connects no pipes.
  bool initialize() override;
  // Also stops and joins the shared worker.
  bool stop() override;

  // One step of the kind's machine; true when the series is complete.
  virtual bool runSequence();

  // Steps every sequence IDevice (the shared worker's periodic command).
  static void processTimer();
  // The shared worker runs.
  static bool sequencesRunning();

  int sequenceNumber() const { return m_sequenceNumber.load(); }
  int functionalState() const { return m_functionalState.load(); }
  bool paused() const { return m_pause.load() != 0; }

 protected:
  void step();
  // Every kind's destructor leaves the list first, so that no step reaches a
  // half-destroyed IDevice.
  void leaveSequenceList();
  // A device property in whole milliseconds, or the default.
  int propertyMilliseconds(const std::string& property, int defaultValue) const;

  std::atomic<int> m_pause{0};
  std::atomic<int> m_functionalState{0};
  std::atomic<int> m_sequenceNumber{0};
  KELTimer m_timer;  // the shared worker's only

 private:
  // Set once construction is over (initialize): a pass of a worker already
  // running never calls into a half-built IDevice.
  std::atomic<bool> m_ready{false};
};

}  // namespace interpreter_X5

#endif
