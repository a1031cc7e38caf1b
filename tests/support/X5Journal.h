// What a host-side networked model under test sent, as the wire tests,
// fuzz targets and benchmarks record it: the journal of commands (a record
// as its 32-bit words, or a generic command with its arguments) answered
// with a code the test sets, and the generic commands every model shares
// (initiate, abort, registers) written into it. Records reach a device wire
// through its kelwire::handler, as the host update service hands them on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AbstractDeviceX5.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "wires/kelwire.h"

namespace x5journal {

// The 32-bit little-endian words of a record's image.
inline std::vector<uint32_t> WordsOf(const unsigned char* image, size_t size) {
  std::vector<uint32_t> words(size / 4);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint32_t>(image[4 * i]) | static_cast<uint32_t>(image[4 * i + 1]) << 8 |
               static_cast<uint32_t>(image[4 * i + 2]) << 16 |
               static_cast<uint32_t>(image[4 * i + 3]) << 24;
  return words;
}

// One command as it left the host.
struct Sent {
  std::string command;          // "SetOutput", "Calibrate", "SetRegister", "Initiate" ...
  std::vector<uint32_t> words;  // the record's words, or the arguments
};

class Journal {
 public:
  void add(Sent s) {
    std::lock_guard<std::mutex> g(m_lock);
    m_sent.push_back(std::move(s));
  }
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Sent> out;
    out.swap(m_sent);
    return out;
  }
  // Records one command and answers it with `answer`; `whileSent`, when
  // set, runs first (the device acting before its answer reaches the host).
  bool Record(const char* command, std::vector<uint32_t> words, KEL_Return* r) {
    add({command, std::move(words)});
    if (whileSent) whileSent(command);
    *r = KEL_Return(nullptr, KEL_DataNone, static_cast<KEL_Error>(answer.load()));
    {
      std::lock_guard<std::mutex> g(m_lock);
      r->Message = answerText;
      r->Source = answerSource;
    }
    return r->Status == None;
  }
  // The text and the node that come with the code (none unless set), as
  // the library gives them.
  void setAnswerText(const std::string& text, KELHardware* source = nullptr) {
    std::lock_guard<std::mutex> g(m_lock);
    answerText = text;
    answerSource = source;
  }
  // The code every command answers; registers read back `contents`.
  std::atomic<int> answer{0};
  std::atomic<uint32_t> contents{0};
  std::function<void(const std::string&)> whileSent;

 private:
  std::mutex m_lock;
  std::vector<Sent> m_sent;
  std::string answerText;
  KELHardware* answerSource = nullptr;
};

// The generic commands a wire uses (initiate, abort, registers).
class GenericCommands : public AbstractDeviceX5 {
 public:
  explicit GenericCommands(Journal* journal) : m_journal(journal) {}
  bool Announce(const XMLNode&, KEL_Return*) override { return true; }
  bool AddHostToUpdateList(const IPConfiguration&, const UpdateSubscriptionList&,
                           KEL_Return*) override {
    return true;
  }
  bool RemoveHostFromUpdateList(const IPConfiguration&, KEL_Return*) override { return true; }
  bool SetIPConfiguration(const IPConfiguration&, KEL_Return*) override { return true; }
  bool SetMemoryChannelValue(const MemChannelArgs&, KEL_Return*) override { return true; }
  bool SetRegisterContents(const RegisterContents& registers, KEL_Return* r) override {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < registers.count; ++i) {
      words.push_back(registers.entries[i].reg);
      words.push_back(registers.entries[i].value);
    }
    return Record("SetRegister", std::move(words), r);
  }
  bool GetRegisterContents(RegisterContents* registers, KEL_Return* r) override {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < registers->count; ++i) {
      words.push_back(registers->entries[i].reg);
      registers->entries[i].value = m_journal->contents.load();
    }
    const bool ok = Record("GetRegister", std::move(words), r);
    r->Data = registers;
    return ok;
  }
  bool UploadFPGAFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadOSFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool UploadRealtimeApplication(FirmwareUpdate&, KEL_Return*) override { return true; }
  bool Initiate(KEL_Return* r) override { return Record("Initiate", {}, r); }
  bool Abort(KEL_Return* r) override { return Record("Abort", {}, r); }
  bool ConfigureXML(const XMLNode&, KEL_Return*) override { return true; }
  bool UploadMap(const RTMap&, KEL_Return*) override { return true; }
  bool ArmMap(KEL_Return*) override { return true; }
  bool InitiateMap(int, int, KEL_Return*) override { return true; }
  bool AbortMap(KEL_Return*) override { return true; }
  bool Discover(KEL_Return*) override { return true; }
  bool ClearError(KEL_Return*) override { return true; }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  // A loop message for a board behind the device (the interlock board's
  // commands): its code and payload bytes, answered as a client completes it.
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    const KELLoopMessage::Message payload = message->GetData();
    std::vector<uint32_t> words{message->GetCommand()};
    for (uint32_t i = 0; i < payload.length && payload.data; ++i) words.push_back(payload.data[i]);
    KEL_Return result;
    Record("LoopMessage", std::move(words), &result);
    if (auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message)) {
      KELLoopInMessage9Bit reply(
          command, KELLoopInMessage9Bit::HEADERS_SIZE + KELLoopInMessage9Bit::ERROR_ROOM);
      if (result.Status != None) reply.SetError(static_cast<short>(result.Status));
      reply.ProcessCallback(result, 0);
      return true;  // the reply owns and deletes the command
    }
    message->ProcessCallback(result, 0);
    delete message;
    return true;
  }
  void ProcessGenericMessage(KELLoopInMessage*) override {}

 private:
  bool Record(const char* command, std::vector<uint32_t> words, KEL_Return* r) {
    return m_journal->Record(command, std::move(words), r);
  }
  Journal* m_journal;
};

// A running host-side node of a model whose commands reach the journal: the
// generic ones through GenericCommands, the model's through Commands (an
// implementation of the model's abstract commands over a Journal*).
template <class Model, class Commands>
class RecordingNode : public Model {
 public:
  RecordingNode(const char* name, const char* ip, KELDeviceTypes type)
      : Model(name, ip, type, nullptr, nullptr) {
    s_journal = &journal;
    const auto previous =
        KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation, &MakeGeneric);
    this->StartUp();
    KELDeviceX5::SetImplementationFactory(KELDeviceX5::ClientImplementation, previous);
    delete this->_impl.exchange(new Commands(&journal));
  }
  ~RecordingNode() override { this->Shutdown(); }
  bool StartUpComms() override {
    this->setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    this->setConnected(false);
    return true;
  }

  Journal journal;

 private:
  static AbstractDeviceX5* MakeGeneric(KELDeviceX5*) { return new GenericCommands(s_journal); }
  static inline Journal* s_journal = nullptr;
};

// A record handed to a wire as the host update service does: the record
// behind a DeviceData, or an opaque image (a sample).
inline void Push(interpreter_X5::kelwire& w, KEL_DataTypes type, void* record) {
  DeviceData item;
  item.type = type;
  item.value.pointer = record;
  KEL_Return ret(&item, type, None);
  w.kelapplication()->ProcessUpdates(&ret);
}

inline void PushImage(interpreter_X5::kelwire& w, KEL_DataTypes type, unsigned char* image,
                      uint32_t length) {
  DeviceData item;
  item.type = type;
  item.value.length = length;
  item.bytes = image;
  KEL_Return ret(&item, type, None);
  w.kelapplication()->ProcessUpdates(&ret);
}

}  // namespace x5journal
