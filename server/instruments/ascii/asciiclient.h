#ifndef INTERPRETER_X5_ASCIICLIENT_H
#define INTERPRETER_X5_ASCIICLIENT_H

// A request/answer text link to one outside device over TCP or UDP. A client
// write of a text to "string_out_message" sends it, waits for one answer and
// publishes the answer (or the failure) on the three input sub-wires.
//
// Over TCP an answer is one line, ended by the description's line end (CR LF
// unless "lineend" says otherwise; an empty line end takes what one receive
// brings). A line that comes in pieces is put together across reads. One
// connection serves the link: an exchange that gets no answer in time does
// not close it, its answer is owed, and whatever arrives first on the
// connection is that owed answer, dropped, never taken for a later command's.
// While answers are owed the link is lost and nothing is sent on it: writes
// are refused at once, and a probe only reads what has arrived. A connection
// the peer closed, or that cannot be made, is made again at most every
// kReconnectPaceMs, by a probe. Answers owed for kOwedGiveUpMs end the
// connection (a peer that swallowed a command would hold the link forever).
// Late answers do not bring the link back: only an answer in time does, so
// a peer that answers just after the time-out is lost once, not once per
// exchange.
// Over UDP each datagram is an answer; datagrams that arrived late are
// dropped before the next send.
//
// Probes: a link with a poll on it (a text-link drive, which calls
// setProbed) is probed by that poll alone, and a client write while it is
// lost is refused without being sent; on a plain link every write probes.
//
// The exchange runs on the writer's thread (an EPICS lane, a script, another
// IDevice); the exchange lock keeps request and answer of concurrent writers
// from interleaving. Channel updates are made after the lock is released.
// The same class serves as the IDevice and as its sub-wires, which only
// point back at their owner.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "KELSocket.h"
#include "SynchronizationLock.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class asciiclient : public interpreterdevice {
 public:
  static constexpr unsigned int kDefaultTimeout = 200;         // ms
  static constexpr unsigned int kDefaultBufferSize = 5000000;  // bytes
  static constexpr unsigned int kAnswerCapacity = 1499;        // bytes of one answer
  static constexpr long kReconnectPaceMs = 100;
  static constexpr long kOwedGiveUpMs = 10000;

  static ideviceptr createasciiclient(const std::string& name, const XMLNode& node);

  asciiclient(const std::string& name, const std::string& ip, unsigned short port,
              unsigned int buffersize, unsigned int timeout, bool tcp,
              const std::string& lineEnd = "\r\n");
  // One sub-wire of owner.
  asciiclient(KELChannelDataType type, KELChannelDataDirection direction, asciiclient* owner);
  ~asciiclient() override;

  void serviceSetConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;

  // One exchange and the channel updates that report it: true with the
  // answer (its line end included), or false with why. A write that is no
  // probe is refused at once while the link is lost. sent, when given, says
  // whether the text went out (an unanswered one may still be applied).
  bool exchange(const std::string& text, bool probe, std::string& answer, std::string& why,
                bool* sent = nullptr);
  // A poll of user (the name its lines begin with) probes this link: client
  // writes no longer do. The link's lines of loss and return name the user,
  // which tells none of its own: one line each way for both. Before start.
  void setProbed(const std::string& user);

  std::shared_ptr<KELSocket> socket() const { return m_socket; }
  const std::string& lineEnd() const { return m_lineEnd; }
  // Lost since an exchange went unanswered or the connection failed, until
  // an answer comes again.
  bool lost() const { return m_source->isLost(); }
  std::string lossReason() const { return m_source->reason(); }

 private:
  typedef std::chrono::steady_clock clock;
  enum class outcome { answered, unanswered, refused };

  void publish(const std::string& wireName, const std::string& value);
  // The status channels (int_in_status, string_in_error_description) show
  // the link good or failed, in alarm with `reason` (empty: none): value and
  // alarm in one event, posted only when they change. Status lock held.
  void showStatus(bool good, const std::string& reason);
  // A failed exchange: the status channels show it, and an unanswered one
  // loses the link (its line, and the other channels' alarm, after them).
  void reportFailure(bool unanswered, const std::string& why);
  // Under the lock.
  outcome exchangeLocked(const std::string& text, bool probe, std::string& answer, std::string& why,
                         bool& sent);
  // Reads what has arrived (waiting until deadline for a line when owed is
  // zero): owed answers are dropped; true with the next line otherwise.
  // False with why when the connection failed or the deadline passed.
  bool readLine(clock::time_point deadline, std::string& line, std::string& why);
  // Takes what has arrived: owed answers and lines nobody awaits; false
  // when the connection failed. returned: it brought the last owed answer.
  bool collectOwed(bool& returned, std::string& why);
  // One complete line out of the buffer, if there is one.
  bool takeLine(std::string& line);
  bool connect(std::string& why);
  void closeConnection();
  // What a failed socket call says.
  std::string failure(const char* call) const;

  std::shared_ptr<KELSocket> m_socket;
  SynchronizationLock m_lock;
  asciiclient* m_owner = nullptr;
  std::string m_peer;          // "ip:port", for the lines
  unsigned int m_timeout = 0;  // ms an answer may take
  bool m_tcp = true;
  std::string m_lineEnd;                  // empty: one receive is one answer
  std::unique_ptr<sourcestate> m_source;  // null in a sub-wire
  std::atomic<bool> m_probed{false};

  // Orders the reports of exchanges, whatever thread made them, with the
  // losses and returns they cause; guards what the status channels show.
  std::mutex m_statusLock;
  int m_shownStatus = 0;  // none yet
  bool m_textShown = false;
  std::string m_shownText;
  bool m_shownAlarm = false;

  // Under the lock.
  bool m_open = false;
  bool m_stopped = true;
  std::string m_buffer;           // bytes of a line not yet whole
  bool m_skipLine = false;        // drop up to the next line end (an overlong line's rest)
  unsigned long m_owed = 0;       // answers of given-up exchanges still to come
  clock::time_point m_owedSince;  // when the first of them was given up
  clock::time_point m_nextConnect;
};

}  // namespace interpreter_X5

#endif
