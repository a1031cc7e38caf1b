#include "osi/osiProcess.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

namespace devctl {
namespace osi {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Asks the waiting thread to end without treating it as a stop request.
std::atomic<bool> s_closing{false};

// Runs what a program says as it ends at once, giving it a moment: a line
// that cannot be written (a stalled log) must not keep the program alive.
void sayWithin(const std::function<void()>& say) {
  auto said = std::make_shared<std::promise<void>>();
  std::future<void> done = said->get_future();
  std::thread([say, said] {
    say();
    said->set_value();
  }).detach();
  done.wait_for(std::chrono::seconds(1));
}

}  // namespace

void raiseProcessPriority() {
  // Best effort, as far down as the process may go.
  for (int nice = -10; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) return;
  }
}

bool setThreadRealTime(bool realTime) {
  sched_param param{};
  // Low among real-time priorities: above every time-sharing thread, below
  // whatever the system itself runs in real time. Back at time-sharing the
  // thread keeps its nice value.
  param.sched_priority = realTime ? sched_get_priority_min(SCHED_FIFO) + 9 : 0;
  return pthread_setschedparam(pthread_self(), realTime ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

std::chrono::nanoseconds threadCpuTime() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void atForkInChild(void (*inChild)()) { pthread_atfork(nullptr, nullptr, inChild); }

void nameThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

void tightenThreadTimerSlack() {
  // The least the kernel takes; 0 would restore the default 50 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

std::filesystem::path executableDirectory() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return exe.parent_path();
}

int processId() { return static_cast<int>(getpid()); }

void releaseFreeMemory() { malloc_trim(0); }

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

uint32_t userId() { return static_cast<uint32_t>(geteuid()); }

uint32_t groupId() { return static_cast<uint32_t>(getegid()); }

bool standardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void StopSignals::block() {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(Handler onSignal, Handler onRepeat)
    : m_onSignal(std::move(onSignal)), m_onRepeat(std::move(onRepeat)) {
  s_closing.store(false);
  m_waiter = std::thread([this] { wait(); });
}

StopSignals::~StopSignals() {
  s_closing.store(true);
  if (m_waiter.joinable()) {
    pthread_kill(m_waiter.native_handle(), SIGTERM);
    m_waiter.join();
  }
  if (m_handlerThread.joinable()) m_handlerThread.join();
}

void StopSignals::wait() {
  const sigset_t set = stopSignalSet();
  bool handled = false;
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (s_closing.load()) return;
    if (!handled) {
      handled = true;
      m_handlerThread = std::thread(m_onSignal, signal);
      continue;
    }
    // A second stop signal: said, then the platform's default action ends
    // the process, whatever the first one's handler is still doing.
    if (m_onRepeat) sayWithin(std::bind(m_onRepeat, signal));
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
  }
}

void exitNow(int code) { _exit(code); }

StopDeadline::StopDeadline(std::chrono::milliseconds bound, std::function<void()> onExpiry,
                           int exitCode)
    : m_end(std::chrono::steady_clock::now() + bound) {
  m_watch = std::thread([this, bound, onExpiry = std::move(onExpiry), exitCode] {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_changed.wait_for(lock, bound, [this] { return m_disarmed; })) return;
    lock.unlock();
    if (onExpiry) sayWithin(onExpiry);
    exitNow(exitCode);
  });
}

StopDeadline::~StopDeadline() {
  disarm();
  if (m_watch.joinable()) m_watch.join();
}

void StopDeadline::disarm() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disarmed = true;
  }
  m_changed.notify_all();
}

}  // namespace osi
}  // namespace devctl
