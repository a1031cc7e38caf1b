#ifndef INTERPRETER_X5_KOLLMORGENTELNET_H
#define INTERPRETER_X5_KOLLMORGENTELNET_H

// A servo drive commanded in its text language through the channels of
// another IDevice, as a rule an asciiclient: commands are client writes of
// the write channel, answers are read back from the read channel, and the
// transport's status and error channels are mirrored on sub-wires of this
// IDevice, each value with its alarm in one event.
//
// Threads: the poll (commanded velocity and feedback position, about once a
// second) and the stop loop run on the IDevice's own one-thread worker; every
// other client write runs its exchanges on the writer's thread. The exchange
// lock makes single command/answer exchanges one at a time; sequences (a
// command and its "MT.SET", the steps of a move) are not atomic. A stop write
// cuts the poll's pause short and the poll begins no exchange while a stop
// waits, so the stop follows at most the exchange under way; the stop loop
// runs the poll's queries between its attempts meanwhile. A start after a
// stop runs the poll again on a new worker.
//
// An ASCII client as transport is asked directly (the exchange waits on its
// connection, and the drive's poll is what probes a lost link); any other
// transport through its channels, the answer awaited as an update of the
// read channel. An exchange that gets no answer puts every channel of the drive
// in error, with one line, until an exchange is answered again (one more line);
// on an ASCII client these are the link's lines, which name the drive, and a
// command the link refused before its start loses nothing; each polled channel
// then leaves the error with its own next value, in one event, and is posted
// only when its value or alarm changes. A poll answered "Error" or with no
// number (anything but one finite number, blanks and a unit) is a fault of that
// query's channel alone, with one line, until it answers a number; the link and
// the other channel go on. A client write the drive did not answer is refused
// as one it may still apply, one it refused with its answer; one made while the
// link is lost is refused at once, without being sent. A write of several
// commands stops at the first not taken. A stop is retried every 100 ms until
// the drive takes it: one line when it is not taken, one when it is. From the
// server's stop's beginning neither the poll nor the stop's retries make a
// call.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SynchronizationLock.h"
#include "core/interpreterdevice.h"
#include "core/interruptible_pause.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class asciiclient;

class kollmorgentelnet : public interpreterdevice {
 public:
  // Attribute names of the transport's channels: write, read, status, error.
  static const char* const inputchnlabels[4];
  static const int numinputchannels;  // 4

  static ideviceptr createkollmorgen(const std::string& name, const XMLNode& node);

  kollmorgentelnet(const std::string& name, const std::vector<std::string>& inputchannels);
  // One sub-wire of owner.
  kollmorgentelnet(KELChannelDataType type, KELChannelDataDirection direction,
                   kollmorgentelnet* owner);
  ~kollmorgentelnet() override;

  void serviceSetConst(const channels::channel& c) override;
  void clientUpdateConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;
  // Neither the poll nor a stop loop makes a call from here on.
  void beginStop() override;

  // One command/answer exchange: false when no answer came within 2000 ms.
  bool kollSendReceive(const std::string& command, std::string& response);
  // One command the drive must accept, optionally confirmed by "MT.SET".
  bool setKoll(std::string command, bool set);
  // The same, saying why when the drive did not accept it.
  bool setKoll(const std::string& command, bool set, std::string& why);
  // One query whose number (scanned with format) goes to the target sub-wire.
  void kollQuery(const std::string& command, const std::string& target, const char* format);
  // One poll cycle.
  void processTimerEvent();

 private:
  void schedulePoll();
  // A command of a client write: refused (with why) when the drive did not
  // accept it.
  bool commandOrRefuse(const std::string& command);
  // False, with why, at the first step the drive did not accept.
  bool moveSequence(std::string& why);
  void requestStop();
  void stopLoop();
  // An exchange, false with why when unanswered. One that yields to a stop
  // begins nothing while a stop waits; a probe goes out while the link is
  // lost.
  bool exchange(const std::string& command, std::string& response, bool yieldToStop, bool probe,
                std::string& why, bool* sent = nullptr);
  bool exchangeOnce(const std::string& command, std::string& response, bool yieldToStop,
                    bool probe, std::string& why, bool& sent);
  // sent: the transport took the command.
  bool channelExchange(const std::string& command, std::string& response, bool& sent);
  // kollQuery; false when it yielded to a stop.
  bool query(const std::string& command, const std::string& target, bool yieldToStop);
  // The poll's pause; false once the IDevice stops or a stop waits.
  bool pollPause();

 public:
  // Lost since an exchange went unanswered, until one is answered again.
  bool lost() const { return m_source->isLost(); }

 private:
  kollmorgentelnet* m_owner = nullptr;
  std::vector<std::string> m_inputnames;
  std::mutex m_workerMutex;  // the worker pointer and the two flags below
  std::unique_ptr<vantor::active_object> m_worker;
  bool m_initialized = false;
  bool m_stopped = false;  // the worker has ended; a start makes a new one
  SynchronizationLock m_exchangeLock;

  // Motion-task parameters, written by clients on any thread and read by the
  // move sequence.
  std::atomic<int> m_task{0};
  std::atomic<float> m_position{0.0f};
  std::atomic<int> m_profile{0};
  std::atomic<int> m_table{0};

  vantor::interruptible_pause m_pause;  // stopped as the server's stop begins
  std::atomic<int> m_stopsPending{0};   // stop loops asked for and not ended
  std::unique_ptr<sourcestate> m_source;  // null in a sub-wire
  std::shared_ptr<asciiclient> m_link;    // the transport, when an ASCII client
  // An answer through channels: updates of the read channel.
  std::mutex m_answerMutex;
  std::condition_variable m_answerCondition;
};

}  // namespace interpreter_X5

#endif
