#ifndef DEVCTL_X5_SIM_H
#define DEVCTL_X5_SIM_H

// What every simulated X5 device shares: the reply builders that turn a
// command's outcome into the in-message a device would have sent, the
// unsolicited messages (periodic data, calibration results, sweeps) and the
// core state (running/stopped flags, message counter, time origin).
//
// A simulator holds one mutex over its records, flags, counter and start
// time; the messages it builds under that lock reach the device only after
// the lock is released, so a device may call back into the simulator.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "Device_Sim.h"
#include "KELLoopMessage.h"
#include "KEL_Return.h"

class KELHardware;

// A model record held as its little-endian wire image.
template <std::size_t N>
using SimRecord = std::array<unsigned char, N>;

namespace kelsim {

extern const char kCommandDoesNotExist[];  // "ERROR: Command does not exist."
extern const char kLengthErrorText[];      // a payload of the wrong size

// Little-endian field access in a record image; callers keep offsets inside.
uint32_t GetU32(const unsigned char* at);
int32_t GetS32(const unsigned char* at);
float GetF32(const unsigned char* at);
void PutU32(unsigned char* at, uint32_t value);
void PutS32(unsigned char* at, int32_t value);
void PutF32(unsigned char* at, float value);

// A calibration group {u32 mask; float scale[n]; float offset[n]} at `at`,
// every entry alike.
void PutGroup(unsigned char* at, unsigned n, uint32_t mask, float scale, float offset);
// Seconds of a record whose first two signed words are seconds and
// nanoseconds (the factor is single-precision 1e-9, as the device has it).
double ToSeconds(const unsigned char* record);

// Whether a reply takes over the request (and frees it with itself) or only
// borrows it: a request answered twice lends it to the first answer.
enum class RequestUse { Take, Borrow };

// A reply (or pending acknowledgement) carrying the request's loop, address,
// tag and message type. Borrowed, it leaves the request to the caller.
KELLoopInMessage9Bit* NewReply(bool connected, bool pending, bool error, const unsigned char* data,
                               unsigned length, KELLoopOutMessage9Bit* request, RequestUse use);

// The payload of a record reply: the record, unless the command failed with
// a text (data type 45), which then travels instead with its NUL.
template <class T>
void SelectReplyPayload(bool ok, const KEL_Return& result, const unsigned char** data,
                        unsigned* length, const T* record) {
  if (ok || result.DataType != KEL_DataString) {
    *data = reinterpret_cast<const unsigned char*>(record);
    *length = static_cast<unsigned>(sizeof(T));
    return;
  }
  const char* text = result.Data ? static_cast<const char*>(result.Data) : result.Message.c_str();
  *data = reinterpret_cast<const unsigned char*>(text);
  *length = static_cast<unsigned>(std::strlen(text) + 1);
}

// Sets the result's code (and, for a failure with a text, its text) on a reply.
void ApplyResult(KELLoopInMessage9Bit* reply, bool ok, const KEL_Return& result);

// The answer of a command that returns a record.
template <class T>
KELLoopInMessage9Bit* CreateReply(bool ok, const KEL_Return& result, KELLoopOutMessage9Bit* request,
                                  const T* record, RequestUse use = RequestUse::Take) {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SelectReplyPayload(ok, result, &data, &length, record);
  KELLoopInMessage9Bit* reply = NewReply(true, false, !ok, data, length, request, use);
  ApplyResult(reply, ok, result);
  return reply;
}

// The answer of a command that returns no record.
KELLoopInMessage9Bit* CreateAcknowledgement(bool ok, const KEL_Return& result,
                                            KELLoopOutMessage9Bit* request,
                                            RequestUse use = RequestUse::Take);
// The first answer of a command whose result follows later.
KELLoopInMessage9Bit* CreatePendingAcknowledgement(KELLoopOutMessage9Bit* request,
                                                   RequestUse use = RequestUse::Take);
// -113 with "ERROR: Command does not exist." (data type 45).
KELLoopInMessage9Bit* CreateUnhandledReply(KELLoopOutMessage9Bit* request,
                                           RequestUse use = RequestUse::Take);
// An error reply with a static text: error flag, code, text as payload.
KELLoopInMessage9Bit* CreateErrorReply(KEL_Error code, const char* text,
                                       KELLoopOutMessage9Bit* request,
                                       RequestUse use = RequestUse::Take);

enum class Unsolicited {
  Data,         // periodic data: persistent, data type 0, dropped when it does not decode
  Calibration,  // a calibration record: its data type, error code 0
  Sweep,        // a sweep descriptor: its data type
};

// An unsolicited message of `length` record bytes, ready for a device
// (decoded on itself, so it routes as message type 5); null when a periodic
// data message does not decode.
KELLoopInMessage9Bit* CreateUnsolicited(Unsolicited kind, KEL_DataTypes type,
                                        const unsigned char* record, unsigned length);

// Hands messages to a device in order: DoProcessInMessage takes each.
void Deliver(KELHardware* device, std::vector<KELLoopInMessage9Bit*>* messages);

}  // namespace kelsim

// Core of every X5 simulator: flags (bit 0 running, bit 2 stopped), the data
// counter and the time origin, the command dispatch and the message outbox.
class X5_Sim : public Device_Sim {
 public:
  static constexpr uint8_t kRunning = 0x01;
  static constexpr uint8_t kStopped = 0x04;

  explicit X5_Sim(KELDeviceX5* device);

  // Controller state in bits 24-31, flags in bits 16-23.
  uint32_t status() override;
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  void ProcessData() override;
  // Idle unless running: a stopped simulator sends no data.
  bool Idle() override;
  void Start() override;
  void Stop() override;

 protected:
  // One command, run under the simulator's lock. Answers go to `out`.
  struct Command {
    KELLoopOutMessage9Bit* request = nullptr;
    unsigned char code = 0;
    const unsigned char* payload = nullptr;
    uint32_t length = 0;
    std::vector<KELLoopInMessage9Bit*> out;
    bool taken = false;  // a reply owns the request

    // The request for a reply that owns it (the last answer).
    KELLoopOutMessage9Bit* Take() {
      taken = true;
      return request;
    }
    void Reply(KELLoopInMessage9Bit* message) { out.push_back(message); }
    // The record reply of a store-and-echo command.
    template <std::size_t N>
    void ReplyRecord(const SimRecord<N>& record) {
      Reply(kelsim::CreateReply(true, KEL_Return(), Take(), &record));
    }
    // Copies the payload into `record` when its size is right, else answers
    // -904 and returns false.
    template <std::size_t N>
    bool Read(SimRecord<N>* record) {
      if (!HasLength(N)) return false;
      std::memcpy(record->data(), payload, N);
      return true;
    }
    bool HasLength(uint32_t n);
    void Unhandled() { Reply(kelsim::CreateUnhandledReply(Take())); }
    // A store-and-echo command: the payload kept in `record`, which answers.
    template <std::size_t N>
    void Store(SimRecord<N>* record) {
      if (Read(record)) ReplyRecord(*record);
    }
    // A refusal after a pending acknowledgement: the request is answered
    // twice, so the acknowledgement only borrows it and the refusal owns it.
    template <std::size_t N>
    void RefuseAfterPending(const KEL_Return& failed, const SimRecord<N>& record) {
      Reply(kelsim::CreatePendingAcknowledgement(request, kelsim::RequestUse::Borrow));
      Reply(kelsim::CreateReply(false, failed, Take(), &record));
    }
  };

  // The model's command table; unhandled codes call command.Unhandled().
  virtual void Execute(Command& command) = 0;
  // The model's data record (after the head: counter and time stamped), or
  // nothing; called under the lock only while running.
  virtual void BuildData(std::vector<KELLoopInMessage9Bit*>* out);

  // Start/Stop bodies, under the lock.
  void StartLocked();
  void StopLocked();
  // Head of a periodic data record: false unless running; else zeroes the
  // record, stamps the time and returns the counter (then advanced).
  bool Head(unsigned char* record, std::size_t size, unsigned timeOffset, uint8_t* counter);
  // Hands messages built under the lock to this simulator's device.
  void DeliverToDevice(std::vector<KELLoopInMessage9Bit*>* messages);
  // Elapsed time since the last Start.
  void Elapsed(uint32_t* seconds, uint32_t* nanoseconds) const;

  std::mutex m_lock;
  uint8_t m_flags = 0;
  uint8_t m_counter = 0;
  std::chrono::system_clock::time_point m_startTime{};
};

// An X5 simulator that keeps a calibration record of N bytes and sends it
// unsolicited as data type T: a copy of it for tests, clearing it (from
// outside or by command) and the answers of a calibration command.
template <std::size_t N, int T>
class X5_CalibratedSim : public X5_Sim {
 public:
  static constexpr unsigned kCalibrationsSize = N;
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(T);

  using X5_Sim::X5_Sim;

  // Each takes the simulator's lock; the messages they send go out after it.
  virtual bool ClearCalibration(KEL_Return* result) {
    std::lock_guard<std::mutex> g(m_lock);
    ClearCalibrationLocked(result);
    return true;
  }
  SimRecord<N> calibrations() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calibrations;
  }

 protected:
  // The record a clear calibration leaves, under the lock.
  virtual SimRecord<N> ClearedCalibrationsLocked() const = 0;

  // Clearing stops the data and answers 0 without a record.
  void ClearCalibrationLocked(KEL_Return* result) {
    if (result) {
      result->Status = None;
      result->DataType = KEL_DataNone;
      result->Data = nullptr;
    }
    StopLocked();
    m_calibrations = ClearedCalibrationsLocked();
  }
  KELLoopInMessage9Bit* CalibrationMessageLocked() const {
    return kelsim::CreateUnsolicited(kelsim::Unsolicited::Calibration, kCalibrationsType,
                                     m_calibrations.data(), N);
  }
  // Runs `calibrate` under the lock, then sends the calibration record.
  template <class F>
  void SendCalibrationAfter(F calibrate) {
    std::vector<KELLoopInMessage9Bit*> out;
    {
      std::lock_guard<std::mutex> g(m_lock);
      calibrate();
      out.push_back(CalibrationMessageLocked());
    }
    DeliverToDevice(&out);
  }

  // The clear-calibration command: the cleared record answers.
  void ClearCalibrationCommand(Command& command) {
    KEL_Return result;
    ClearCalibrationLocked(&result);
    command.Reply(kelsim::CreateReply(true, result, command.Take(), &m_calibrations));
  }
  // A calibration command: refused after a pending acknowledgement when
  // `refusal` is given; else acknowledged as pending, `calibrate` run and the
  // calibration record sent.
  template <class F>
  void CalibrateCommand(Command& command, const KEL_Return* refusal, F calibrate) {
    if (refusal) {
      command.RefuseAfterPending(*refusal, m_calibrations);
      return;
    }
    command.Reply(kelsim::CreatePendingAcknowledgement(command.Take()));
    calibrate();
    command.Reply(CalibrationMessageLocked());
  }

  SimRecord<N> m_calibrations{};
};

#endif
