// The output ramp shared by the Y2 and Y8 boards.

#include "RampCallback.h"

RampState::RampState(unsigned channels) : m_channels(channels) {}

RampState::~RampState() {
  std::set<KELCallback*> left;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the swap runs under the lock. Deleting a step leads back to Forget, which takes the
    // same non-recursive mutex and would deadlock here.
    left.swap(m_steps);
  }
  for (KELCallback* step : left) delete step;  // Forget finds nothing left to erase
}

void RampState::SetRate(unsigned channel, float rate) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (channel >= m_channels.size()) return;
  m_channels[channel].rate = rate;
  // One accepted rate, even 0, sets this, and nothing here clears it. From then on SetAnalog with
  // a plain callback goes through the ramp.
  m_ratesSet = true;
}

float RampState::Rate(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return channel < m_channels.size() ? m_channels[channel].rate : 0.0f;
}

float RampState::Target(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return channel < m_channels.size() ? m_channels[channel].target : 0.0f;
}

int RampState::StateOf(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return channel < m_channels.size() ? m_channels[channel].state : kIdle;
}

int16_t RampState::LastError(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return channel < m_channels.size() ? m_channels[channel].lastError : 0;
}

bool RampState::RatesSet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_ratesSet;
}

void RampState::Kill() {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (Channel& c : m_channels) c.state = kIdle;
}

void RampState::Cancel(unsigned channel) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (channel < m_channels.size()) m_channels[channel].state = kIdle;
}

// Records a new target over whatever the channel was doing. True means a ramp has started from
// `current`. False means a bad channel or an unknown output; in the second case `current` is
// ignored and the request is kept as kWaiting.
bool RampState::Request(unsigned channel, float target, KELMessagePriority priority,
                        void (*callback)(KEL_Return), bool known, float current) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (channel >= m_channels.size()) return false;
  Channel& c = m_channels[channel];
  c.priority = priority;
  c.callback = callback;
  c.target = target;
  if (!known) {
    c.state = kWaiting;
    return false;
  }
  CalculateRampMap(c, current);
  return true;
}

void RampState::CalculateRampMap(Channel& c, float current) {
  // Rate 0 gives a step of 0, which ends at once with the target.
  c.step = c.rate / 10.0f;
  if (current > c.target) c.step = -c.step;
  c.value = current;
  c.more = true;
  c.state = kRamping;
}

void RampState::Response(const KEL_Return& reply, unsigned channel) {
  void (*callback)(KEL_Return) = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (channel >= m_channels.size()) return;
    Channel& c = m_channels[channel];
    if (c.state == kIdle) return;  // killed or replaced by a direct write
    if (reply.Status != None) {
      c.state = kFailed;
      c.lastError = static_cast<int16_t>(reply.Status);
      callback = c.callback;
    } else {
      // A good reply with more steps to follow reports nothing, so the requester hears only of the
      // last step or of a failure.
      c.state = c.more ? kRamping : kIdle;
      if (c.state == kIdle) callback = c.callback;
    }
  }
  // Called with the lock released, so that the callback may itself make a new request.
  if (callback) callback(reply);
}

// Turns an unsent step into a failed reply: unless the channel is idle by then, it ends in kFailed
// with KEL_Busy as its last error and the requester is told.
void RampState::Refused(unsigned channel) {
  KEL_Return refused(nullptr, KEL_DataNone, KEL_Busy);
  refused.Message = "Ramp step not sent";
  Response(refused, channel);
}

void RampState::Track(KELCallback* step) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_steps.insert(step);
}

void RampState::Forget(KELCallback* step) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_steps.erase(step);
}
