#ifndef DEVCTL_KELDEVICEX5MODEL_H
#define DEVCTL_KELDEVICEX5MODEL_H

// The frame every networked device model (K93, K71, J84, R88X, R36, Q51,
// Q85) is built on. A model is a KELDeviceX5 and its own command interface
// (AbstractK93 ...); behind it sits an implementation object of that
// interface: the model's RPC proxy on a host (K93_Client), its
// device-resident endpoint on the device itself (K93_EP). A model supplies
// tables (facts, queued commands, records, observer handlers, channel counts)
// and its command forms; the paths below are shared.
//
// Threads and locks of one model object (their place among the other
// locks: server/core/lockorder.h):
//  - any thread calls the synchronous and blocking forms; the messaging
//    thread runs queued commands, their callbacks and the subscriber's
//    ProcessSingleUpdate; the model service's reactor thread runs the server
//    procedures on the device;
//  - _RPC_mutex (recursive, per device) holds the model program's client for
//    a whole call, so calls to one device are serialised and ShutdownComms
//    cannot free the client under a call; a reset that finds a call under
//    way leaves the new client to the next call rather than wait for it.
//    The device service uses the KELDeviceX5 client lock; neither is ever
//    taken under the other, so the two programs never block each other;
//  - _svcLock (one per model class) guards creation, start and stop of the
//    model's one service, shared by every device of the model in the process;
//  - the record lock guards the model's records; the update machinery gets a
//    copy taken under it, so a record is never read half written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "AsciiTokenizer.h"
#include "KELApplication.h"
#include "KELChannel.h"
#include "KELDeviceX5.h"
#include "SynchronizationLock.h"

namespace KEL_RPC {
class Service;
class TCPClient;
}  // namespace KEL_RPC

// One row of the models' table.
struct KELDeviceX5ModelFacts {
  const char* code;  // "K93": the type attribute, the channel texts, queued names
  KELDeviceTypes type;
  uint32_t program;
  uint32_t version;
  const char* interfaceVersion;  // procedure 1's text
  const char* description;       // deviceDescription()
  const char* startedText;       // written once started
};

// One model command that may be queued: it travels as a loop out-message of
// message type 2 whose command code is the procedure and whose name is the
// queued name ("K93_SendInterlockCommand", kept by the message, so static).
struct KELDeviceX5QueuedCommand {
  unsigned char procedure;
  const char* queuedName;
  unsigned length;  // the argument record's bytes in the message
  // Runs the synchronous form with the carried bytes (exactly `length`).
  bool (*run)(KELDeviceX5* device, const unsigned char* data, KEL_Return* result);
};

// The records a model keeps for the update machinery, each with its
// new-record flag. The update machinery lends a copy taken under the lock.
class KELDeviceX5RecordStore {
 public:
  // record: the model's member of `size` bytes; lives as long as the store.
  void Add(KEL_DataTypes type, void* record, unsigned size, std::atomic<bool>* changed);

  bool owns(KEL_DataTypes type) const;
  // Points the item at a copy of the record; false for a type not kept.
  bool Lend(DeviceData* item, unsigned* size);
  // Marks the record new; false for a type not kept.
  bool MarkNew(KEL_DataTypes type);
  // Reads and clears the record's flag.
  bool TakeChanged(KEL_DataTypes type);
  // A device-side implementation stores a record (and marks it new); false
  // for a type not kept.
  bool Store(KEL_DataTypes type, const void* record);
  // A copy of the record; false for a type not kept.
  bool Read(KEL_DataTypes type, void* record) const;
  // The same as a value (zeroed for a type not kept).
  template <class R>
  R Copy(KEL_DataTypes type) const {
    R record{};
    Read(type, &record);
    return record;
  }

 private:
  struct Entry {
    KEL_DataTypes type;
    void* record;
    unsigned size;
    std::atomic<bool>* changed;
    std::vector<unsigned char> lent;  // the copy the last Lend handed out
  };
  const Entry* find(KEL_DataTypes type) const;
  Entry* find(KEL_DataTypes type);

  mutable std::mutex m_lock;
  std::vector<Entry> m_entries;
};

// What every model shares that needs no knowledge of its interface.
class KELDeviceX5ModelBase : public KELDeviceX5 {
 public:
  const KELDeviceX5ModelFacts& facts() const { return m_facts; }
  std::string deviceDescription() const override;
  void toXML(XMLNode* node, int level) const override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  // Runs a queued model command by the model's table and completes it; an
  // unknown code completes with an empty result.
  void ProcessDeviceSpecificOutMessage(KELLoopOutMessage* message) override;

  // The records, for the device-side implementation objects.
  KELDeviceX5RecordStore& records() { return m_records; }
  const KELDeviceX5RecordStore& records() const { return m_records; }

  // The model program's client (null without a connection) and the lock
  // every call of the program to this device holds (the proxies use both,
  // KELModelClientCall in the client layer).
  KEL_RPC::TCPClient* modelClient() const { return _RPC_client; }
  std::recursive_mutex& rpcMutex() { return _RPC_mutex; }
  // The client for a call, under rpcMutex(): made anew first when a reset
  // left that to the next call. Null without a connection.
  KEL_RPC::TCPClient* modelClientForCall();
  // 17 "Client not initialized.", data null, type 0, device disconnected.
  void NotInitialized(KEL_Return* result);

  // The server procedures hold it shared from looking a device up to the
  // end of the command; Retire takes it alone once the device is out of the
  // registry, so no procedure is left inside a device being destroyed.
  static std::shared_mutex& serverCallLock();

  // Shared helpers of the models' text command processors.
  static float TimespecSeconds(const KEL_RPC::timespec& time);
  // False, `time` untouched, when the seconds do not fit its signed 32-bit
  // fields (NaN and infinities included): the command refuses the value.
  static bool TimespecFromSeconds(double seconds, KEL_RPC::timespec* time);

 protected:
  KELDeviceX5ModelBase(const KELDeviceX5ModelFacts& facts, const char* ip, const char* name,
                       KELDeviceTypes type, unsigned loops, KELHardware* parent, KELSystem* system);
  ~KELDeviceX5ModelBase() override;

  // The first step of a model's destructor: the server procedures no longer
  // find the device, then its threads and comms stop.
  void Retire();
  // The queued-command table of the model.
  void SetQueuedCommands(const KELDeviceX5QueuedCommand* commands, size_t count);
  // Builds and queues a model command (type 2, procedure, queued name, a
  // copy of the record's bytes); the result of ProcessOutMessage.
  bool QueueModelCommand(unsigned char procedure, const unsigned char* data, unsigned length,
                         KELMessagePriority priority, void (*callback)(KEL_Return));
  // The first step of every synchronous form: false when not running.
  // A checking form then clears error, type and data of the result.
  static void ClearForChecks(KEL_Return* result);

  // Model program client (host) and service (device).
  KEL_RPC::TCPClient* _RPC_client = nullptr;  // under _RPC_mutex
  std::recursive_mutex _RPC_mutex;
  std::shared_ptr<KEL_RPC::Service> _svc;  // this device only

  // Host side of StartUpComms: the client of the model program, configured;
  // false when it would not configure (the caller then shuts comms down).
  bool StartModelClient();
  // Drops the model program's client.
  void StopModelClient();
  // What becomes of the model's client at the end of a reset: ShutdownComms
  // and StartUpComms, called then under the client lock (m_deferClient),
  // leave it to ReplaceComms, which takes the step once that lock is let go,
  // or leaves it to the next call when a call holds the client.
  enum class ClientStep { none, stop, start };
  bool m_deferClient = false;                  // under the node mutex
  ClientStep m_clientStep = ClientStep::none;  // under the node mutex
  std::atomic<ClientStep> m_clientOwed{ClientStep::none};
  // Device side of StartUpComms, under the model's _svcLock held by the
  // caller: runs the shared service unless it is running; false (logged)
  // when it cannot.
  bool StartModelService(std::shared_ptr<KEL_RPC::Service> service);
  // Stops the service when this device holds its only handle; the handle
  // itself stays (released by the destructor).
  void StopModelService();

 private:
  const KELDeviceX5ModelFacts& m_facts;
  KELDeviceX5RecordStore m_records;
  const KELDeviceX5QueuedCommand* m_queued = nullptr;
  size_t m_queuedCount = 0;
};

// The frame of one model: Derived is the model class (K93), Abstract its
// command interface (AbstractK93). Derived provides
//   static const KELDeviceX5ModelFacts& Facts();
//   static Abstract* NewClient(Derived*);                  the RPC proxy
//   static std::shared_ptr<KEL_RPC::Service> Service();    the model service
// The endpoint (device side) registers itself with SetEndpointFactory.
template <class Derived, class Abstract>
class KELDeviceX5ModelT : public KELDeviceX5ModelBase, public Abstract {
 public:
  using EndpointFactory = Abstract* (*)(Derived* device);

  // Guards the model's service: creation, configuration and stop.
  static SynchronizationLock _svcLock;

  // The device-resident endpoint of the model (K93_EP); null removes it.
  // Returns the one it replaces. Without one, a device of the model that
  // runs as this device has no implementation object and its commands answer
  // 17 "No device-resident implementation.".
  static EndpointFactory SetEndpointFactory(EndpointFactory factory);

  bool StartUp() override;
  bool Shutdown() override;
  bool StartUpComms() override;
  bool ShutdownComms() override;
  void setThisDevice(bool thisDevice) override;
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  // The implementation object (the proxy, the endpoint or null) and its kind.
  Abstract* modelImplementation() const { return _impl.load(); }
  KELDeviceX5Implementation modelImplementationKind() const { return _implKind.load(); }

 protected:
  KELDeviceX5ModelT(const char* ip, const char* name, unsigned loops, KELHardware* parent,
                    KELSystem* system);
  ~KELDeviceX5ModelT() override;

  // 0 drops the implementation object, 1 makes the proxy, 2 the endpoint;
  // an object of the asked kind is kept.
  void CreateDeviceImpl(KELDeviceX5Implementation kind);
  // The device service's client under the client lock, then the model's
  // under _RPC_mutex alone; a call holding the model's client keeps it and
  // the next call makes the new one, so a reset never waits out a model
  // call's deadline.
  bool ReplaceComms() override;

  // The synchronous form's step after its checks: forward to the
  // implementation object.
  template <class F>
  bool Forward(KEL_Return* result, F&& call) {
    Abstract* impl = _impl.load();
    if (!impl) return WithoutImplementation(result);
    return call(impl);
  }
  bool WithoutImplementation(KEL_Return* result);
  // The blocking form: the code of the synchronous form through the model
  // interface, cut to 16 bits; 4 when the device is not running.
  template <class F>
  int16_t Blocking(F&& call) {
    if (!this->isRunning()) return KEL_Timeout;
    KEL_Return result;
    call(static_cast<Abstract*>(static_cast<Derived*>(this)), &result);
    return static_cast<int16_t>(result.Status);
  }

  std::atomic<Abstract*> _impl{nullptr};
  std::atomic<KELDeviceX5Implementation> _implKind{NoImplementation};

 private:
  static std::atomic<EndpointFactory> s_endpoint;
};

// Installs a model's endpoint factory at load time, e.g.
//   KEL_REGISTER_DEVICEX5_ENDPOINT(K93, &makeEndpoint);
#define KEL_REGISTER_DEVICEX5_ENDPOINT(Model, factory)                                   \
  namespace {                                                                            \
  const bool kel_devicex5_endpoint_##Model = (Model::SetEndpointFactory(factory), true); \
  }

// Base of the models' update observers: each model record's type goes to
// its typed handler (only when the item carries the record), is counted and
// answers true; every other type goes to KELApplication.
class KELDeviceX5Application : public KELApplication {
 public:
  struct Handler {
    KEL_DataTypes type;
    bool (*call)(KELDeviceX5Application* application, void* record);
  };

  // The call of a typed handler for the table: &Typed<&Q51Application::ProcessOutput>.
  template <auto H>
  static bool Typed(KELDeviceX5Application* application, void* record) {
    using T = HandlerOf<decltype(H)>;
    return (static_cast<typename T::Application*>(application)->*H)(
        static_cast<typename T::Record*>(record));
  }

 private:
  template <class H>
  struct HandlerOf;
  template <class A, class R>
  struct HandlerOf<bool (A::*)(R*)> {
    using Application = A;
    using Record = R;
  };

 protected:
  bool DispatchModelUpdates(KEL_Return* record, const Handler* handlers, size_t count);
  template <size_t N>
  bool DispatchModelUpdates(KEL_Return* record, const Handler (&handlers)[N]) {
    return DispatchModelUpdates(record, handlers, N);
  }
};

// Base of the models' channels: the wire-name grammar
//   <analog|digital|int>_<in|out>_<n>              hardware channel n - 1
//   <analog|digital|int>_<in|out>_internal_<n>     memory channel n - 1
// checked against the model's channel counts, with the model's refusal texts.
class KELDeviceX5Channel : public KELChannel {
 public:
  struct Counts {
    int analog;
    int digital;
    int integer;
  };

  KELDeviceX5Channel(const char* name, const char* wire, const char* modelCode, Counts counts,
                     bool internalForm);

  void ResolveDataTypeAndDirection() override;
  // The data CheckDeviceErrorState fills; clears the new-value flag.
  KELChannelData GetRawUnits() override;
  // The X5 model channels take no writes.
  bool SetValue(const KELChannelData& value) override;

 private:
  [[noreturn]] void Refuse(const char* what) const;

  const char* m_code;
  Counts m_counts;
  bool m_internalForm;
};

#endif
