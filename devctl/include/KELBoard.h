#ifndef DEVCTL_KELBOARD_H
#define DEVCTL_KELBOARD_H

// A board on a 9-bit loop: a hardware node with its own messaging thread. Its
// commands are built by the parent loop, sent by the loop controller above it,
// and their replies come back into the board's in-queue and are dispatched on
// the board's thread. Board models derive from it, supply the reply handlers
// of their data and register themselves with KEL_REGISTER_BOARD_MODEL so that
// boards can be created by model name or device type.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KELBoardRecord.h"
#include "KELDatabase.h"
#include "KELHardware.h"
#include "KELPayload.h"
#include "KELTimer.h"
#include "VersionCompatibility.h"
#include "XMLNode.h"

class KELBoard;
class KELChannel;
class KELLoopInMessage9Bit;
class KELLoopOutMessage9Bit;

// Simulator of a board model, attached when the board hangs under the machine
// the library runs on. The board owns it. It answers the board system
// commands every board knows (password, time-out, safe state, serial number,
// INITIATE/ABORT, CONNECT, the record requests) and builds the periodic data
// messages; a model fills in its records, board commands and data. Every
// answer is a loop in-message handed to the board's ProcessInMessage, which
// takes it (and with it the answered command).
// One mutex guards the simulator: the device's messaging thread hands it
// commands while the fake real-time pass asks for status and data.
class KELBoard_Sim {
 public:
  static constexpr unsigned kConnectSize = 11;
  static constexpr unsigned kSystemConfigurationSize = 67;
  static constexpr unsigned char kRunning = 0x03;  // bits 0 and 1 of the model flags

  explicit KELBoard_Sim(KELBoard* board);
  KELBoard_Sim(const KELBoard_Sim&) = delete;
  KELBoard_Sim& operator=(const KELBoard_Sim&) = delete;
  virtual ~KELBoard_Sim();
  KELBoard* board() const { return m_board; }

  // What the device-resident server asks of a board's simulator. The two
  // command handlers own the message: they answer it (or complete it) and
  // free it; an unknown command gets -113, as a board answers one.
  // The board's status word: its own status byte, the model flags in bits 16-23.
  virtual uint32_t status();
  // A board system command (message type 3).
  virtual bool ProcessSystemCommand(KELLoopOutMessage* message);
  // One periodic data step: a data message while running.
  void ProcessData();
  // Whether a data step would send a message (the board is running).
  bool Producing();
  // A board-specific command (message type 4).
  bool ProcessDeviceCommand(KELLoopOutMessage* message);
  // INITIATE and ABORT.
  void Start();
  void Stop();

  // For tests (x5device --late-sample): the simulator of the board named
  // `board` hands, `after` past each board command it takes, the data record
  // it sent last before that command once more, as a sample that came late;
  // the device holds it as its newest and posts it (one line, "late sample
  // for NAME"), and no new sample follows for kLateQuiet.
  static void LateSample(const std::string& board, std::chrono::milliseconds after);
  static constexpr std::chrono::milliseconds kLateQuiet{150};
  // For tests (x5device --clock-back): the simulator of the board named
  // `board` starts the clock of each acquisition `back` ahead, and sets it
  // back by that much `after` into it, its sample number going on (one
  // line, "clock back for NAME").
  static void ClockBack(const std::string& board, std::chrono::seconds back,
                        std::chrono::milliseconds after);

 protected:
  using Reply = std::unique_ptr<KELLoopInMessage9Bit>;

  // Model hooks, called with the simulator's mutex held. The record requests
  // answer with the model's record; the defaults answer -113.
  virtual Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request);
  virtual Reply ProcessGetOutput(KELLoopOutMessage9Bit* request);
  virtual Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request);
  virtual Reply ProcessGetValue(KELLoopOutMessage9Bit* request);
  virtual Reply ProcessSendIO(KELLoopOutMessage9Bit* request);
  virtual Reply ProcessBoardCommand(KELLoopOutMessage9Bit* request);
  // The model's data message (see BuildData), null when it sends none.
  virtual Reply BuildDataMessage() { return nullptr; }
  // Model parts of Start and Stop (the base resets counter and time origin).
  virtual void Started() {}
  virtual void Stopped() {}

  // Reply builders. A record reply carries the record; an acknowledgement
  // carries none, or on a failure with a text the error payload.
  static Reply CreateReply(KELLoopOutMessage9Bit* request, const void* record, unsigned size);
  static Reply CreateAcknowledgement(bool ok, const KEL_Return& result,
                                     KELLoopOutMessage9Bit* request);
  static Reply Acknowledge(KELLoopOutMessage9Bit* request, KEL_Error status = None);
  static Reply CreateUnknownReply(KELLoopOutMessage9Bit* request);
  // A fixed record: zeros of `size` bytes except the given bytes.
  static Reply CreateFixedReply(KELLoopOutMessage9Bit* request, unsigned size,
                                std::initializer_list<std::pair<unsigned, uint32_t>> words = {});

  // The periodic data message of `size` bytes: null unless running. Zeroes
  // `record`, writes the head (elapsed seconds, nanoseconds, counter, and
  // unless `shortHead` the counter again and the flags), advances the counter,
  // lets `fill` write the rest and wraps it as an unsolicited message on loop 1.
  template <class Fill>
  Reply BuildData(unsigned char* record, unsigned size, bool shortHead, Fill fill) {
    if (!(m_flags & 0x01)) return nullptr;
    WriteHead(record, size, shortHead);
    fill(record);
    m_lastData.assign(record, record + size);
    return WrapData(record, size);
  }
  void WriteHead(unsigned char* record, unsigned size, bool shortHead);
  Reply WrapData(const unsigned char* record, unsigned size);
  // Little-endian record fields.
  static void PutLE32(unsigned char* at, uint32_t value);
  static void PutLE16(unsigned char* at, uint16_t value);
  static void PutFloat(unsigned char* at, float value);
  // The models' Start and Stop: running (bits 0 and 1) on and off.
  void SetRunning(bool running) {
    m_flags = static_cast<unsigned char>(running ? (m_flags | kRunning) : (m_flags & ~kRunning));
  }

  unsigned char m_flags = 0;  // the model's flags, bit 0 running

 private:
  bool Hand(Reply reply);
  // Under m_mutex: the clock of an acquisition begins (ClockBack's step
  // to come, for its board).
  void StartClock();

  KELBoard* m_board;
  std::mutex m_mutex;
  // The data record sent last, and a late one to send (LateSample).
  std::vector<unsigned char> m_lastData;
  std::vector<unsigned char> m_late;
  std::chrono::steady_clock::time_point m_lateDue{}, m_quietUntil{};
  // The clock's step back to come (ClockBack), in ns, and when.
  int64_t m_clockBack = 0;
  std::chrono::steady_clock::time_point m_clockBackDue{};
  unsigned char m_counter = 0;
  int64_t m_startNanoseconds = 0;  // time of the last Start, since the epoch
  unsigned char m_connect[kConnectSize];
  unsigned char m_systemConfiguration[kSystemConfigurationSize];
};

// Trigger-source argument of the current-integrator family, one byte on the wire.
enum KELTriggerSource : uint8_t {};

// A board command as the firmware knows it: the code, the name the message
// carries (kept by pointer: a string literal), the kind (the model's device
// commands, or the system commands every board understands) and how its
// reply is handled. Models list theirs as constants:
//   constexpr KELBoardCommand kSetDigital{3, "OutputDigital"};
struct KELBoardCommand {
  enum Handling : uint8_t {
    Normal,
    AlwaysProcess,  // an error reply still reaches the model's handler
    Critical,       // a firmware step: always processed, past the board's critical lock
  };
  unsigned char code;
  const char* name;
  KELMessageType type = KEL_MessageBoardDevice;
  Handling handling = Normal;
};

// What a model contributes to board creation.
struct KELBoardModel {
  const char* name;  // model name as written in "type" of a "board" element
  KELDeviceTypes type;
  KELBoard* (*create)(const char* name, unsigned char address, KELHardware* parent);
  // Model settings read from the "board" element; may be null.
  void (*configure)(KELBoard* board, const XMLNode& element);
  // The model's simulator; may be null.
  KELBoard_Sim* (*simulate)(KELBoard* board);
};

// The networked devices' factories, which the board factories hand unknown
// types to; installed by the networked-device layer.
struct KELNetworkedDeviceFactory {
  KELHardware* (*fromXML)(const XMLNode& element, KELHardware* parent);
  KELHardware* (*fromDeviceID)(const DeviceID& id, KELHardware* parent);
};

// A synchronous data-log read passes a KEL_Return whose data points here;
// the buffer has room for the requested number of entries.
struct KELBoardDataRequest {
  uint32_t count;  // filled by the model's ProcessData
  void* buffer;
};

class KELBoard : public KELHardware {
 public:
  // What a controller reports for each board it finds.
  struct KEL_BoardIdentity {
    unsigned char address;
    unsigned char legacyType;  // an older board's device type in the high nibble
    unsigned char type;        // 0 on older boards
    unsigned char reserved[2];
  };

  using NoticeFunction = void (*)(KELChannel*);
  using Notice = std::pair<NoticeFunction, KELChannel*>;

  enum Command : unsigned char {
    GETDATABASESTATISTICS = 177,
    GETDATABASE = 178,
    SETDATABASEBUFFER = 179,
    SETDATABASEPOINTER = 180,
    SYSTEMCOMMCHECKSUM = 192,
    SYSTEMCOMMECHO = 193,
    SYSTEMCOMMTERMINAL = 195,
    SYSTEMCOMMTIMEOUT = 196,
    SYSTEMFREQUENCY = 197,
    SYSTEMPASSWORD = 198,
    SYSTEMSAFESTATE = 199,
    SYSTEMSERIALNUMBER = 200,
    ABORT = 208,
    INITIATE = 214,
    TRIGGERPOINTS = 217,
    TRIGGERSOURCE = 218,
    FASTIO = 219,
    RST = 227,
    FPGAERASE = 232,
    ULFPGADATA = 233,
    DLFPGADATA = 234,
    SENDIO = 240,
    CONNECT = 242,
    DLSTART = 243,
    DLDATA = 244,
    DLEND = 245,
    GETCALIBRATION = 246,
    GETCONFIGURATIONSYSTEM = 247,
    GETCONFIGURATION = 248,
    GETOUTPUT = 249,
    GETVALUE = 251,
    RESETNOBOOT = 252,
  };

  // A system command of every board.
  static constexpr KELBoardCommand SystemCommand(
      unsigned char code, const char* name,
      KELBoardCommand::Handling handling = KELBoardCommand::Normal) {
    return KELBoardCommand{code, name, KEL_MessageBoardSystem, handling};
  }

  // Bytes per packet of a firmware and of an FPGA download.
  static constexpr uint32_t uploadPacketSize = 68;
  static constexpr uint32_t FPGA_uploadPacketSize = 133;

  static constexpr unsigned kConnectRecordSize = 11;
  static constexpr unsigned kSystemConfigurationSize = 67;
  static constexpr unsigned kSerialNumberSize = 10;
  static constexpr unsigned kDataPollInterval = 200;  // ms between data-available polls
  static constexpr KEL_DataTypes kConnectDataType = static_cast<KEL_DataTypes>(11);
  static constexpr KEL_DataTypes kSystemConfigurationDataType = static_cast<KEL_DataTypes>(12);

  KELBoard(const char* name, KELDeviceTypes type, unsigned char address, KELHardware* parent,
           unsigned subDevices);
  ~KELBoard() override;

  // ------------------------------------------------------------ creation
  // A "board" element of the system description; null without "type", "name"
  // or "address", or for a model that is not linked in. Other types go to
  // the networked devices' factory.
  static KELHardware* CreateBoardFromXML(const XMLNode& board, KELHardware* parent);
  static KELHardware* CreateBoardFromIdentity(const KEL_BoardIdentity& identity,
                                              KELHardware* parent);
  static KELHardware* CreateBoardFromDeviceID(const DeviceID& id, KELHardware* parent);

  // Model registry; false when the name or the type is taken already.
  static bool RegisterModel(const KELBoardModel& model);
  static const KELBoardModel* FindModel(const char* name);
  static const KELBoardModel* FindModel(KELDeviceTypes type);
  static void SetNetworkedDeviceFactory(const KELNetworkedDeviceFactory& factory);
  // The 16-bit guard value a driver sends with "SYSTEMPASSWORD" before a
  // write to a protected board setting (a bias), and the board simulators
  // accept. One library setting; never logged or written to XML.
  static void SetWritePassword(uint16_t password);
  static uint16_t WritePassword();
  // The leading floating-point number of an attribute text, 0 when none.
  static double LeadingFloat(const char* text);

  // ------------------------------------------------------------ node slots
  void MessagingLoop() override;
  void DoProcessInMessage(KELLoopInMessage* message) override;
  bool StartUp() override;
  // The first half of StartUp: spawns the messaging thread and returns
  // without waiting for it, so a loop's or a device's boards bring their
  // threads up together; StartUp then waits for it. Nothing when the board
  // runs or its thread was launched already.
  void LaunchMessagingThread();
  bool Shutdown() override;
  // Refused with -311 while the critical lock is held (a firmware upload).
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  bool ProcessInMessage(KELLoopInMessage* message) override;
  // Skips the critical-lock check; firmware commands use it.
  void ProcessCriticalOutMessage(KELLoopOutMessage* message) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  bool ResponseExpected(KELLoopOutMessage* message) override;
  // A synchronous command from the board's own thread (a callback or an
  // observer) would wait for itself: refused at once, Status -914.
  bool ProcessSynchronousMessage(KELLoopOutMessage* message) override;
  bool operator==(const DeviceID& id) const override;
  DeviceID deviceID() override;
  void toXML(XMLNode* element, int level) const override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override;

  // ------------------------------------------------------------ board slots
  virtual void SetDataAvailable(bool available);
  virtual bool GetDataAvailable();
  virtual KELLoopOutMessage* GetDeviceIOMessage(KELMessagePriority priority);
  virtual bool GetCalibrations();
  virtual bool GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return));
  virtual bool GetData(KEL_Return* result);
  virtual void SendPresetParameters() {}
  virtual void SendPresetParameters(KEL_Return*) {}
  virtual KELVersionState VerifyBoardVersion();
  virtual void ProcessRPCUpdateMessage(DeviceMessage* message);
  // Notices run on the board's thread under the notice lock, so a channel
  // that removes its notices (as it goes) never sees one afterwards; they
  // must not add or remove notices themselves.
  virtual void AddFastUpdateValueAvailableCallback(NoticeFunction function, KELChannel* channel,
                                                   bool input);
  void RemoveFastUpdateValueAvailableCallbacks(const KELChannel* channel);
  // Loop controller entry: a fast-update block for this board, handled on the
  // board's thread as a SENDIO (io) or GETOUTPUT reply. Blocks the caller
  // until the board has handled it or stops; a board that is (or goes)
  // stopped leaves the result pending (12).
  virtual KEL_Return ProcessFastUpdateMessage(const void* data, unsigned length, bool io);
  virtual KELLoopInMessage* GetLoopInMessage() { return nullptr; }

 protected:
  // Reply handlers, on the board's thread. Each completes the requester.
  virtual void ProcessDeviceMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessBoardValue(KELLoopInMessage* message) = 0;
  virtual KEL_Return ProcessBoardOutput(KELLoopInMessage* message) = 0;
  virtual void ProcessBoardCalibration(KELLoopInMessage* message) = 0;
  virtual void ProcessBoardConfiguration(KELLoopInMessage* message) = 0;
  virtual void ProcessSingleIO(KELLoopInMessage*) {}
  virtual void ProcessFastIO(KELLoopInMessage*) {}
  virtual void ProcessInitiate(KELLoopInMessage* message);
  virtual bool ProcessData(KEL_Return*, int) { return false; }
  virtual void ProcessDeviceActions() {}
  virtual bool hasDeviceActions() { return false; }
  // While hasDeviceActions: milliseconds until ProcessDeviceActions may have
  // something to do, kNoDeviceActionDue when only a reply or a wake-up
  // (WakeInMessageWait) can give it some. A model that does not say looks
  // every millisecond.
  static constexpr uint32_t kNoDeviceActionDue = 0xFFFFFFFFu;
  virtual uint32_t DeviceActionsDueIn() { return 1; }
  // Milliseconds until one of the messaging thread's timed steps (auto
  // recover, device actions, a download, a buffered collection) is due.
  uint32_t NextTimedStepIn();
  // Takes the collection's entries from the user queue and completes its
  // callback (CollectionRequest gives both).
  virtual void ProcessDeviceSpecificAsynchronousDataCollection() {}
  // Room a synchronous caller's buffer needs for the reply to `command`; 0
  // when the reply's data are not copied out.
  virtual unsigned SynchronousReplySize(const KELBoardCommand& command) const;

 public:
  // ------------------------------------------------------------ queries
  unsigned char address() const { return m_address; }
  bool isMeasuring() const { return (status() & 0x10000) != 0; }
  KELBoard_Sim* simulator() const { return m_simulator; }
  bool GetConsumeDeviceData() const { return m_consumeDeviceData; }
  void SetAutoRecover(bool enabled, unsigned long period);
  void SetBufferedMode(bool buffered);
  bool GetBufferedMode() const { return m_bufferedMode.load(); }
  void SetAsynchronousDataCollectTimeout(unsigned long ms);
  void EnableAutoOutputCallbacks(void (*callback)(KEL_Return)) { m_autoOutput.store(callback); }
  void DisableAutoOutputCallbacks() { m_autoOutput.store(nullptr); }
  // Loop controller entry: one data-log packet for this board.
  void ProcessDatabasePacket(const void* data, unsigned length);
  // The last error of a board whose data log could not be allocated.
  static constexpr const char* kDataLogNoMemory = "Could not allocate data log buffer.";
  KELDatabase& database() { return m_database; }
  unsigned boardState() const { return m_boardState.load(); }
  // Copies of the identity records; false while none has arrived.
  bool GetConnectRecord(unsigned char record[kConnectRecordSize]) const;
  void GetSystemConfiguration(unsigned char record[kSystemConfigurationSize]) const;

  // ------------------------------------------------------------ firmware upload
  static constexpr unsigned kApplicationImageSize = 0x20000;
  static constexpr unsigned kFPGAImageSize = 0x60000;
  static constexpr unsigned kBootAreaSize = 0x1000;
  // Read a firmware file (a "deviceType=" and a "version=" line, then Intel
  // HEX records), take the critical lock and start the reply-driven sequence
  // on the board's thread. 0 once started; the outcome reaches the callback.
  // -311 while an upload runs; 5 unreadable or malformed file (bad record,
  // checksum, data outside the image, nothing to send, major version 0);
  // 7 the file is for another device type; 6 the version filter does not
  // list the version. The priority is not used: the sequence runs at 0.
  KEL_Error UploadApplication(const char* path, KELMessagePriority priority,
                              void (*callback)(KEL_Return));
  KEL_Error UploadFPGA(const char* path, KELMessagePriority priority, void (*callback)(KEL_Return));

  // ------------------------------------------------------------ data log
  bool GetData(KEL_Return* result, unsigned count);
  bool GetData(unsigned count, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetDataAbort(void (*callback)(KEL_Return));

  // ------------------------------------------------------------ system commands
  // Asynchronous: true once queued; the callback runs on the board's thread.
  // Synchronous: priority 0, true when the result arrived.
  bool Connect(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Connect(KEL_Return* result);
  bool Initiate(unsigned argument, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Initiate(unsigned argument, KEL_Return* result);
  bool Initiate(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Initiate(KEL_Return* result);
  bool Abort(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Abort(KEL_Return* result);
  bool Reset(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Reset(KEL_Return* result);
  bool GetConfigurationSystem(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetConfigurationSystem(KEL_Return* result);
  bool GetConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetConfiguration(KEL_Return* result);
  bool GetOutput(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetOutput(KEL_Return* result);
  bool GetCalibration(unsigned char index, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool GetCalibration(unsigned char index, KEL_Return* result);
  bool GetValue(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetValue(KEL_Return* result);
  bool Echo(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Echo(unsigned char value, KEL_Return* result);
  bool SetPassword(unsigned short value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPassword(unsigned short value, KEL_Return* result);
  bool SetTriggerPoints(unsigned points, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetTriggerPoints(unsigned points, KEL_Return* result);
  bool SetTriggerSource(unsigned char source, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetTriggerSource(unsigned char source, KEL_Return* result);
  // Reads kSerialNumberSize bytes from `serial`.
  bool SetSerialNumber(const unsigned char* serial, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetSerialNumber(const unsigned char* serial, KEL_Return* result);
  bool SetSafeOnTimeout(unsigned char value, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetSafeOnTimeout(unsigned char value, KEL_Return* result);
  bool SetTerminalMode(unsigned char value, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetTerminalMode(unsigned char value, KEL_Return* result);
  bool ChecksumASCII(unsigned char value, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool ChecksumASCII(unsigned char value, KEL_Return* result);
  bool SetTimeout(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetTimeout(unsigned char value, KEL_Return* result);
  bool SetFrequency(unsigned char value, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetFrequency(unsigned char value, KEL_Return* result);
  bool SetDatabaseBuffer(unsigned value, bool flag, KELMessagePriority priority,
                         void (*callback)(KEL_Return));
  bool SetDatabaseBuffer(unsigned value, bool flag, KEL_Return* result);
  bool GetData(KELMessagePriority priority, void (*callback)(KEL_Return));
  // A CONNECT, not sent; the loop controller uses it to reconnect boards.
  KELLoopOutMessage* GetBoardConnectMessage(KELMessagePriority priority);

 protected:
  // Every board command goes out through this pair. Asynchronous: true once
  // queued; the result reaches the callback object when one is given (and
  // then nothing else), else the callback, on the board's thread.
  // Synchronous: priority 0, true when the result arrived; reply data up to
  // SynchronousReplySize(command) bytes are copied to result->Data when set.
  bool SendCommand(const KELBoardCommand& command, const KELPayload& payload,
                   KELMessagePriority priority, void (*callback)(KEL_Return),
                   KELCallback* handler = nullptr);
  bool SendCommand(const KELBoardCommand& command, const KELPayload& payload, KEL_Return* result);
  // The out-message of a command, not sent; null without a parent loop.
  KELLoopOutMessage* BuildCommand(const KELBoardCommand& command, const KELPayload& payload,
                                  KELMessagePriority priority);

  // Reply handling of the models, on the board's thread. TakeReply copies
  // the payload into `record` when it is exactly `size` bytes; otherwise the
  // requester hears -230, the record keeps its content and it returns false.
  bool TakeReply(KELLoopInMessage* message, void* record, unsigned size);
  // Delivers {the reply's status, type, record} to the requester; returns it.
  KEL_Return DeliverReply(KELLoopInMessage* message, KEL_DataTypes type, void* record,
                          unsigned size);
  // What a handler returns after TakeReply refused the reply.
  KEL_Return CorruptResult();
  // The typed reply of a latest-value buffer: exactly the record's size or
  // -230 (the buffer unchanged); stored, marked changed, delivered with
  // `type` and a pointer to the delivered copy.
  template <class Record>
  KEL_Return ProcessRecordReply(KELLoopInMessage* message, KELBoardRecord<Record>& buffer,
                                KEL_DataTypes type) {
    KELLoopMessage::Message payload = message->GetData();
    if (payload.length != Record::kSize || !payload.data) {
      ProcessCorruptMessage(message);
      return CorruptResult();
    }
    Record* delivered = buffer.Store(payload.data);
    buffer.MarkChanged();
    return DeliverReply(message, type, delivered->bytes, Record::kSize);
  }

  // The records the board serves to an update poster (dataByType and its
  // siblings), registered by the model's constructor. A tracked kind has a
  // changed flag (dataTypeChanged reads and clears it, returnDataByType sets
  // it again); an untracked one answers false and takes nothing back.
  void ServeRecord(KEL_DataTypes type, KELServedRecord* record, bool tracked);

  // The connect record's handling, for models that also get it as a SENDIO reply.
  void ProcessConnectMessage(KELLoopInMessage* message);

  // Data-log requests (priority 0, no callback).
  bool GetDatabaseStatistics();
  bool GetDatabase(unsigned first, unsigned count);
  bool SetDatabasePointer(unsigned index);
  // Firmware-upload commands: always processed, past the critical lock.
  bool ResetNoBoot(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool DownloadStart(unsigned char minor, unsigned char major, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool DownloadData(const unsigned char* packet, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool DownloadEnd(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool EraseFPGA(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool UploadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool DownloadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                        void (*callback)(KEL_Return));

  // Hands a critical command to the loop past this board's own lock; a
  // refused one is completed (-311, or 7 without a loop) and deleted.
  bool PassCriticalToLoop(KELLoopOutMessage* message);

  // Firmware sequence step for a reply to an upload command.
  virtual void UploadManager(KELLoopInMessage* message);
  // Checks the two header lines and leaves the stream at the first record.
  KEL_Error FilterHexFile(const char* path, std::ifstream& file);

  // Notices, called by the models after new input data or output readback.
  void NotifyInputChannels();
  void NotifyOutputChannels();

  struct CollectionRequest {
    unsigned count;
    void (*callback)(KEL_Return);
  };
  CollectionRequest GetCollectionRequest();

  static constexpr unsigned kUploadPacketSize = uploadPacketSize;
  static constexpr unsigned kFPGAUploadPacketSize = FPGA_uploadPacketSize;

  KELTimer m_sampleTimer{0};
  uint32_t m_sampleCounter = 0;
  // Upload state (firmware upload), guarded by m_uploadMutex: the caller's
  // thread builds the packets, the messaging thread walks and frees them.
  std::mutex m_uploadMutex;
  std::vector<std::vector<unsigned char>> m_uploadPackets;
  uint32_t m_uploadPacketIndex = 0;
  unsigned char m_uploadVersionMinor = 0;
  unsigned char m_uploadVersionMajor = 0;

 private:
  KEL_Error StartUpload(const char* path, bool fpga, void (*callback)(KEL_Return));
  // Ends the sequence: packets freed, connect record dropped, lock released.
  void EndUpload();
  void ProcessBoardMessage(KELLoopInMessage* message);
  void ProcessSystemConfigurationMessage(KELLoopInMessage* message);
  void ProcessDatabaseStatistics(KELLoopInMessage* message);
  void ProcessErrorReply(KELLoopInMessage* message);
  void ProcessAutoRecover(bool force);
  void ProcessAsynchronousDataCollection();
  void ProcessKELBoardStates();
  void RequestSegment();
  // False when the entries could not be queued for want of memory.
  bool ProcessCompletedDataTransfer();
  // A data log without memory for its slots or its entries: the error on
  // the board's status, the download dropped.
  void ReportDataLogNoMemory();
  void ResetDataLog();
  bool OnThisDevice() const;
  unsigned char ParentLoopNumber() const;
  bool SendPriming();

  mutable std::mutex m_recordMutex;  // connect and system configuration records
  std::unique_ptr<unsigned char[]> m_connectRecord;
  unsigned char m_systemConfiguration[kSystemConfigurationSize] = {};
  std::atomic<bool> m_dataAvailable{false};
  std::atomic<void (*)(KEL_Return)> m_autoOutput{nullptr};
  unsigned char m_address;
  bool m_consumeDeviceData = false;
  std::atomic<uint32_t> m_boardState{0};
  // A download failed for want of memory and none succeeded since (board's
  // thread): the failure is reported once, not at every announcement.
  bool m_dataLogNoMemory = false;
  std::atomic<bool> m_bufferedMode{false};
  KELDatabase m_database;

  std::mutex m_collectionMutex;
  std::atomic<uint32_t> m_lastPollTime{0};
  bool m_collectionPending = false;
  bool m_collectionAbort = false;
  uint32_t m_collectionStart = 0;
  uint32_t m_collectionTimeout = 0;
  unsigned m_collectionCount = 0;
  void (*m_collectionCallback)(KEL_Return) = nullptr;
  std::atomic<uint32_t> m_dataCollectTimeout{1000};

  std::mutex m_recoverMutex;  // the settings come from other threads
  bool m_autoRecover = false;
  KELTimer m_autoRecoverTimer{0};
  int32_t m_recoverState = 0;

  struct Served {
    KEL_DataTypes type;
    KELServedRecord* record;
    bool tracked;
  };
  const Served* FindServed(KEL_DataTypes type) const;
  std::vector<Served> m_served;  // filled before the board's thread starts

  std::mutex m_noticeMutex;
  std::vector<Notice> m_inputNotices;
  std::vector<Notice> m_outputNotices;
  KELBoard_Sim* m_simulator = nullptr;
};

// Base of the current-integrator family: twelve command pairs each model implements.
class QSeries : public KELBoard {
 public:
  QSeries(const char* name, KELDeviceTypes type, unsigned char address, KELHardware* parent)
      : KELBoard(name, type, address, parent, 0) {}
  ~QSeries() override;

  virtual bool SetCalibrationCurrent(unsigned char value, KEL_Return* result) = 0;
  virtual bool SetCalibrationCurrent(unsigned char value, KELMessagePriority priority,
                                     void (*callback)(KEL_Return)) = 0;
  virtual bool Calibrate(unsigned char value, KEL_Return* result) = 0;
  virtual bool Calibrate(unsigned char value, KELMessagePriority priority,
                         void (*callback)(KEL_Return)) = 0;
  virtual bool RecallCalibration(KEL_Return* result) = 0;
  virtual bool RecallCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) = 0;
  virtual bool SaveCalibration(KEL_Return* result) = 0;
  virtual bool SaveCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) = 0;
  virtual bool SetCapacitor(unsigned char value, KEL_Return* result) = 0;
  virtual bool SetCapacitor(unsigned char value, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) = 0;
  virtual bool SetDeviceMode(unsigned char value, KEL_Return* result) = 0;
  virtual bool SetDeviceMode(unsigned char value, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) = 0;
  virtual bool SetGatePolarity(unsigned char value, KEL_Return* result) = 0;
  virtual bool SetGatePolarity(unsigned char value, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) = 0;
  virtual bool SetIntegrationPeriod(float period, unsigned char unit, KEL_Return* result) = 0;
  virtual bool SetIntegrationPeriod(float period, unsigned char unit, KELMessagePriority priority,
                                    void (*callback)(KEL_Return)) = 0;
  virtual bool SetRange(float range, unsigned char unit, KEL_Return* result) = 0;
  virtual bool SetRange(float range, unsigned char unit, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) = 0;
  virtual bool SetConfiguration(unsigned char capacitor, unsigned char mode,
                                KELTriggerSource trigger, unsigned int points,
                                unsigned char polarity, float period, unsigned char unit,
                                KEL_Return* result) = 0;
  virtual bool SetConfiguration(unsigned char capacitor, unsigned char mode,
                                KELTriggerSource trigger, unsigned int points,
                                unsigned char polarity, float period, unsigned char unit,
                                KELMessagePriority priority, void (*callback)(KEL_Return)) = 0;
  virtual bool SetResetTime(unsigned short first, unsigned short second, unsigned short third,
                            char fourth, char fifth, KEL_Return* result) = 0;
  virtual bool SetResetTime(unsigned short first, unsigned short second, unsigned short third,
                            char fourth, char fifth, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) = 0;
  virtual bool SetTriggerConnector(unsigned char value, KEL_Return* result) = 0;
  virtual bool SetTriggerConnector(unsigned char value, KELMessagePriority priority,
                                   void (*callback)(KEL_Return)) = 0;

 protected:
  // Shared by the models. Calibration indexes 0 and 1: asynchronous, false
  // as soon as one cannot be sent; synchronous, true when both arrived with
  // Status 0.
  bool ReadCalibrationPair(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadCalibrationPair();
  // The synchronous data-log answer: {0, type, count}.
  bool AnswerDataRequest(KEL_Return* result, int count, KEL_DataTypes type);
  // The asynchronous collection: takes the requested records out of the log,
  // hands each back through the board's own in-queue as a SENDIO reply when
  // `replay`, then calls back {0, type, data = the requested count, board}.
  void CollectLoggedRecords(KEL_DataTypes type, bool replay);

 private:
  uint32_t m_collectedCount = 0;  // the board's thread; what the collection callback points to
};

// One line in a model's source file makes the model creatable:
//   KEL_REGISTER_BOARD_MODEL(Q24, "Q24", KEL_Q24, &ConfigureQ24, nullptr);
// The model class must have a constructor (const char*, unsigned char, KELHardware*).
#define KEL_REGISTER_BOARD_MODEL(Class, Name, Type, Configure, Simulate)          \
  namespace {                                                                     \
  KELBoard* CreateBoardModel_##Class(const char* name, unsigned char address,     \
                                     KELHardware* parent) {                       \
    return new Class(name, address, parent);                                      \
  }                                                                               \
  const bool registeredBoardModel_##Class = KELBoard::RegisterModel(              \
      KELBoardModel{Name, Type, &CreateBoardModel_##Class, Configure, Simulate}); \
  }

#endif
