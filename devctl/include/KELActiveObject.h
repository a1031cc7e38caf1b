#ifndef DEVCTL_KELACTIVEOBJECT_H
#define DEVCTL_KELACTIVEOBJECT_H

// Base of a worker that owns one thread: each cycle it takes at most one
// queued command, runs its periodic work and sleeps. A concrete worker
// supplies the four abstract operations and must call Shutdown in its own
// destructor, since the thread runs its virtual operations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "SynchronizationLock.h"

// One command for an active object: a number and up to 2100 bytes of data.
struct KELQueueMessage {
  static constexpr uint32_t kDataSize = 2100;
  // Longest block (and text) that SetData accepts; the text form keeps room
  // for its terminator.
  static constexpr uint32_t kMaxDataLength = kDataSize - 1;

  KELQueueMessage();
  KELQueueMessage(const char* data, uint32_t length);

  void SetCommand(uint32_t command) { m_command = command; }
  uint32_t GetCommand() const { return m_command; }
  char* GetData() { return m_data; }
  const char* GetData() const { return m_data; }
  uint32_t GetDataLength() const { return m_dataLength; }

  // False (and nothing changes) for a null block, length 0 or a length above
  // kMaxDataLength.
  bool SetData(const void* block, uint32_t length);
  // Copies at most kMaxDataLength characters and a terminator; nothing for null.
  void SetData(const char* text);

 private:
  uint32_t m_command = 0;
  char m_data[kDataSize];
  uint32_t m_dataLength = 0;
};

class KELActiveObject {
 public:
  using SleepTime = std::chrono::microseconds;
  static const SleepTime sleepMillisecond;
  static const SleepTime sleep10Millisecond;
  static const SleepTime sleep100Millisecond;
  static const SleepTime sleep200Millisecond;
  static const SleepTime sleep500Millisecond;

  KELActiveObject();
  KELActiveObject(const KELActiveObject&) = delete;
  KELActiveObject& operator=(const KELActiveObject&) = delete;
  virtual ~KELActiveObject();

  // Runs StartUpProcess, then starts the thread even when that reported
  // false; answers StartUpProcess's result. False when already running.
  virtual bool StartUp();
  // Stops the thread, waits until it has left its loop and joined, then
  // answers ShutdownProcess's result. False when not running.
  virtual bool Shutdown();

  void ExitGracefully(bool graceful) { m_exitGracefully.store(graceful); }
  bool QueueEmpty() const { return m_queueEmpty.load(); }
  bool ProcessingMessage() const { return m_processing.load(); }
  bool GetThreadRunning() const { return m_threadRunning.load(); }

  // Shared by all active objects; gets the date string and the text.
  static void SetEventCallback(void (*callback)(char*));
  static void FlagEvent(const char* text);

 protected:
  // Takes at most one queued message and hands it to ProcessQueueMessage.
  virtual void ProcessMessageQueue();
  // The thread's body: queue, periodic work, sleep, while running.
  virtual void MainProcess();
  // The message is the queue's own copy, valid for the call only.
  virtual void ProcessQueueMessage(KELQueueMessage* message) = 0;
  virtual void SelectedProcess() = 0;
  virtual bool StartUpProcess() = 0;
  virtual bool ShutdownProcess() = 0;
  // Queues a copy of the message; the caller keeps its own. False when the
  // queue cannot grow.
  virtual bool AddMessageToQueue(KELQueueMessage* message);
  // Which commands AddMessageToSingleQueue accepts; none in the base.
  virtual bool CommandAllowed(uint8_t command);

  void SetSelectedProcessSleepTime(SleepTime sleep);
  void GetMessageToQueueLock() { m_messageToQueueLock.GetLock(); }
  void ReleaseMessageToQueueLock() { m_messageToQueueLock.ReleaseLock(); }

  // Queue one command with a data block (or none: null or length 0), or with
  // a text. False when the command is not allowed, the block is too long or
  // the queue cannot grow; nothing is queued then.
  bool AddMessageToSingleQueue(uint8_t command, const void* block, uint32_t length);
  bool AddMessageToSingleQueue(uint8_t command, const char* text);

 private:
  static int RunActiveObjectProcess(KELActiveObject* object);
  bool Enqueue(const KELQueueMessage& message);
  // Clears the running flag; the thread to join, unless it is the caller's own.
  std::thread StopThread();

  std::deque<std::unique_ptr<KELQueueMessage>> m_queue;
  SynchronizationLock m_queueLock;
  SynchronizationLock m_messageToQueueLock;
  std::atomic<bool> m_queueEmpty{false};
  std::atomic<bool> m_processing{false};
  std::atomic<bool> m_threadRunning{false};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_exitGracefully{false};

  // Start-up and shutdown of the thread, one at a time.
  std::mutex m_lifecycleMutex;
  std::thread m_thread;
  // The sleep between cycles ends early when the object stops.
  std::mutex m_sleepMutex;
  std::condition_variable m_sleepCond;
  std::atomic<SleepTime::rep> m_sleepMicros;

  static std::atomic<void (*)(char*)> eventCallback;
};

#endif
