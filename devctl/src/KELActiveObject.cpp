#include "KELActiveObject.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "KELTimer.h"

// ---------------------------------------------------------------- KELQueueMessage

KELQueueMessage::KELQueueMessage() { m_data[0] = 0; }

KELQueueMessage::KELQueueMessage(const char* data, uint32_t length) {
  m_data[0] = 0;
  SetData(data, length);
}

bool KELQueueMessage::SetData(const void* block, uint32_t length) {
  if (!block || length == 0 || length > kMaxDataLength) return false;
  std::memcpy(m_data, block, length);
  m_dataLength = length;
  return true;
}

void KELQueueMessage::SetData(const char* text) {
  if (!text) return;
  size_t n = strnlen(text, kMaxDataLength);
  std::memcpy(m_data, text, n);
  m_data[n] = 0;
  m_dataLength = static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------- KELActiveObject

const KELActiveObject::SleepTime KELActiveObject::sleepMillisecond = std::chrono::milliseconds(1);
const KELActiveObject::SleepTime KELActiveObject::sleep10Millisecond =
    std::chrono::milliseconds(10);
const KELActiveObject::SleepTime KELActiveObject::sleep100Millisecond =
    std::chrono::milliseconds(100);
const KELActiveObject::SleepTime KELActiveObject::sleep200Millisecond =
    std::chrono::milliseconds(200);
const KELActiveObject::SleepTime KELActiveObject::sleep500Millisecond =
    std::chrono::milliseconds(500);

std::atomic<void (*)(char*)> KELActiveObject::eventCallback{nullptr};

KELActiveObject::KELActiveObject() : m_sleepMicros(sleepMillisecond.count()) {}

KELActiveObject::~KELActiveObject() {
  // A concrete worker stops the thread in its own destructor; this only keeps
  // a forgotten thread from outliving the object.
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_lifecycleMutex);
    thread = StopThread();
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();  // destroyed from its own thread
  else
    thread.join();
}

void KELActiveObject::SetEventCallback(void (*callback)(char*)) { eventCallback.store(callback); }

void KELActiveObject::FlagEvent(const char* text) {
  void (*callback)(char*) = eventCallback.load();
  if (!callback) return;
  char buffer[500];
  char date[64];
  std::snprintf(buffer, sizeof buffer, "%s%s", KELTimer::GetDateString(date, sizeof date),
                text ? text : "");
  callback(buffer);
}

void KELActiveObject::SetSelectedProcessSleepTime(SleepTime sleep) {
  m_sleepMicros.store(sleep.count());
}

bool KELActiveObject::StartUp() {
  std::unique_lock<std::mutex> lock(m_lifecycleMutex);
  if (m_running.load()) return false;
  if (m_thread.joinable()) {
    // The previous thread was stopped from inside itself and may still be ending.
    if (m_thread.get_id() == std::this_thread::get_id()) return false;
    std::thread previous = std::move(m_thread);
    lock.unlock();
    previous.join();
    lock.lock();
    if (m_running.load() || m_thread.joinable()) return false;  // started meanwhile
  }
  bool result = StartUpProcess();
  m_running.store(true);
  m_thread = std::thread(&KELActiveObject::RunActiveObjectProcess, this);
  return result;
}

bool KELActiveObject::Shutdown() {
  bool wasRunning;
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_lifecycleMutex);
    wasRunning = m_running.load();
    thread = StopThread();
  }
  // Joined outside the lock: the thread's own last command may be calling
  // Shutdown too.
  if (thread.joinable()) thread.join();
  return wasRunning ? ShutdownProcess() : false;
}

std::thread KELActiveObject::StopThread() {
  {
    // Under the sleep mutex so the worker cannot miss the wake-up between
    // testing the flag and starting to wait.
    std::lock_guard<std::mutex> guard(m_sleepMutex);
    m_running.store(false);
  }
  m_sleepCond.notify_all();
  // Stopped from its own command, the thread cannot join itself: its loop
  // ends after this cycle and the next StartUp, Shutdown or the destructor
  // joins it.
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return std::thread();
  return std::move(m_thread);
}

int KELActiveObject::RunActiveObjectProcess(KELActiveObject* object) {
  object->MainProcess();
  return 1;
}

void KELActiveObject::MainProcess() {
  m_threadRunning.store(true);
  while (m_running.load()) {
    ProcessMessageQueue();
    SelectedProcess();
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCond.wait_for(lock, SleepTime(m_sleepMicros.load()), [&] { return !m_running.load(); });
  }
  m_threadRunning.store(false);
}

void KELActiveObject::ProcessMessageQueue() {
  m_processing.store(true);
  std::unique_ptr<KELQueueMessage> message;
  if (!m_queueEmpty.load()) {
    m_queueLock.GetLock();
    if (!m_queue.empty()) {
      message = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (m_queue.empty()) m_queueEmpty.store(true);
    m_queueLock.ReleaseLock();
  }
  if (message) ProcessQueueMessage(message.get());
  m_processing.store(false);
}

bool KELActiveObject::Enqueue(const KELQueueMessage& message) {
  try {
    auto copy = std::make_unique<KELQueueMessage>(message);
    std::lock_guard<SynchronizationLock> guard(m_queueLock);
    m_queue.push_back(std::move(copy));
    m_queueEmpty.store(false);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool KELActiveObject::AddMessageToQueue(KELQueueMessage* message) {
  if (!message) return false;
  return Enqueue(*message);
}

bool KELActiveObject::CommandAllowed(uint8_t) { return false; }

bool KELActiveObject::AddMessageToSingleQueue(uint8_t command, const void* block, uint32_t length) {
  std::lock_guard<SynchronizationLock> guard(m_messageToQueueLock);
  if (!CommandAllowed(command)) return false;
  KELQueueMessage message;
  message.SetCommand(command);
  // No block is a command without data; a block that does not fit is refused
  // rather than queued empty.
  if (block && length > 0 && !message.SetData(block, length)) return false;
  return AddMessageToQueue(&message);
}

bool KELActiveObject::AddMessageToSingleQueue(uint8_t command, const char* text) {
  std::lock_guard<SynchronizationLock> guard(m_messageToQueueLock);
  if (!CommandAllowed(command)) return false;
  KELQueueMessage message;
  message.SetCommand(command);
  message.SetData(text);
  return AddMessageToQueue(&message);
}
