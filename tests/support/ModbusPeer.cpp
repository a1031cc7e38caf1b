/*
 * Serves a Modbus register image from one thread, which waits in select on a wake pipe, the
 * listening socket and the clients. Test threads change the image and set up faults under m_mutex;
 * the serving thread looks these up for each request, between recording it and answering it.
 * Freezing and stopping go through the wake pipe, since a thread blocked in select would not
 * notice a changed flag.
 */
#include "ModbusPeer.h"

#include <dirent.h>
#include <modbus/modbus.h>
#include <sys/select.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace testsupport {

namespace {

// Uses the wall clock because the kernel's receive stamps do, and serve() subtracts one from the
// other.
double realNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// When the kernel took the pending request's first bytes (SO_TIMESTAMPNS),
// else now.
double arrival(int fd) {
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_PEEK leaves the byte queued for modbus_receive, which needs the whole request;
  // MSG_DONTWAIT keeps this from blocking.
  if (::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) > 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        return static_cast<double>(at.tv_sec) + at.tv_nsec / 1e9;
      }
  return realNow();
}

}  // namespace

ModbusPeer::ModbusPeer(const std::string& address, bool frozen) : m_frozen(frozen) {
  m_context = modbus_new_tcp(address.c_str(), 502);
  // Only holding registers exist, addresses 0 to 65535, all zero at first.
  m_mapping = modbus_mapping_new(0, 0, 65536, 0);
  if (m_context == nullptr || m_mapping == nullptr) {
    m_why = "no context";
    return;
  }
  m_listen = modbus_tcp_listen(m_context, 8);
  if (m_listen < 0) {
    m_why = "cannot bind " + address + ":502: " + std::strerror(errno);
    return;
  }
  // The pipe must exist before the thread starts, as serve() selects on it at once.
  if (::pipe(m_wake) != 0) std::abort();
  m_thread = std::thread([this] { serve(); });
}

SilentModbusPeer::SilentModbusPeer(const std::string& address) {
  m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(502);
  // The chain stops at the first call that fails, and the message is built before close can change
  // errno.
  if (m_listen < 0 || ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(m_listen, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(m_listen, 8) != 0) {
    m_why = "cannot listen on " + address + ":502: " + std::strerror(errno);
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
  }
}

SilentModbusPeer::~SilentModbusPeer() {
  if (m_listen >= 0) ::close(m_listen);
}

ModbusPeer::~ModbusPeer() {
  // The thread runs only if the constructor got to its end. It must be joined before the
  // descriptors are closed and the image freed, because it uses them until it leaves its loop.
  if (m_thread.joinable()) {
    char c = 'q';
    if (::write(m_wake[1], &c, 1) != 1) std::abort();
    m_thread.join();
  }
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
  if (m_listen >= 0) ::close(m_listen);
  if (m_mapping) modbus_mapping_free(m_mapping);
  if (m_context) modbus_free(m_context);
}

void ModbusPeer::serve() {
  std::set<int> clients;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const int header = modbus_get_header_length(m_context);
  for (;;) {
    bool frozen;
    {
      // The flag is copied so that the lock is not held during select, where it would block the
      // test's calls.
      std::lock_guard<std::mutex> guard(m_mutex);
      frozen = m_frozen;
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(m_wake[0], &ready);
    int top = m_wake[0];
    // While frozen only the wake pipe is watched, so the thread sleeps until freeze() or the
    // destructor writes a byte.
    if (!frozen) {
      FD_SET(m_listen, &ready);
      top = std::max(top, m_listen);
      for (int fd : clients) {
        FD_SET(fd, &ready);
        top = std::max(top, fd);
      }
    }
    if (::select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (FD_ISSET(m_wake[0], &ready)) {
      char c = 0;
      if (::read(m_wake[0], &c, 1) != 1 || c == 'q') break;
      continue;  // frozen or thawed
    }
    if (FD_ISSET(m_listen, &ready)) {
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // The new descriptor is not in ready, so its first request is read on the next round.
        clients.insert(fd);
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_connections;
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      const int fd = *it;
      if (!FD_ISSET(fd, &ready)) {
        ++it;
        continue;
      }
      // All clients share one libmodbus context; it must point at this socket before receiving or
      // replying.
      modbus_set_socket(m_context, fd);
      const double since = arrival(fd);
      const int n = modbus_receive(m_context, query);
      if (n <= 0) {
        ::close(fd);
        it = clients.erase(it);
        std::lock_guard<std::mutex> guard(m_mutex);
        // Forgets the closed descriptor, since a later connection may get the same number and
        // would be sent the held answer.
        if (m_deferring && m_deferred.fd == fd) m_deferred.fd = -1;
        continue;
      }
      // Held until the request is answered, except during a late write's sleep, so set() and get()
      // do not touch the image halfway through.
      std::unique_lock<std::mutex> guard(m_mutex);
      ++m_requests;
      const int function = query[header];
      // Numbers are sent high byte first: 0x01 0x2C is register 300.
      const int address = query[header + 1] << 8 | query[header + 2];
      int count = 1;
      const bool writing = function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
      if (function == MODBUS_FC_WRITE_SINGLE_REGISTER && n >= header + 5) {
        m_writes.push_back(
            {address, {static_cast<uint16_t>(query[header + 3] << 8 | query[header + 4])}});
      } else if (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && n >= header + 6) {
        count = query[header + 3] << 8 | query[header + 4];
        write w{address, {}};
        // Stops at the bytes received, whatever count claims. With a header of 7, two values end
        // at index 16, so n must be at least 17.
        for (int i = 0; i < count && header + 6 + 2 * i + 1 < n; ++i)
          w.values.push_back(
              static_cast<uint16_t>(query[header + 6 + 2 * i] << 8 | query[header + 7 + 2 * i]));
        m_writes.push_back(w);
      } else if (function == MODBUS_FC_READ_HOLDING_REGISTERS && n >= header + 5) {
        count = query[header + 3] << 8 | query[header + 4];
      }
      // Holds back the awaited single-register write. The request is copied because query is
      // reused for the next one, and the iteration ends here, so the write is recorded but neither
      // applied nor answered yet.
      if (function == MODBUS_FC_WRITE_SINGLE_REGISTER && n >= header + 5 && !m_deferring &&
          m_deferred.reads > 0 && address == m_deferred.address &&
          (query[header + 3] << 8 | query[header + 4]) == m_deferred.value) {
        m_deferring = true;
        m_deferred.fd = fd;
        m_deferred.query.assign(query, query + n);
        ++it;
        continue;
      }
      if (writing && !m_writes.empty() && !m_writes.back().values.empty()) {
        const write& w = m_writes.back();
        // The key is the first register and the last word: writing 1, 2, 7 from register 100
        // matches {100, 7}. The entry is erased once used, so it works for one write.
        const auto closing = m_closingWrites.find({w.address, w.values.back()});
        if (closing != m_closingWrites.end()) {
          if (closing->second) {
            // Reset, not closed: the client's receive fails rather than ends.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          }
          m_closingWrites.erase(closing);
          // Stores the words by hand, because modbus_reply, which otherwise applies a write, is
          // not called on this path.
          for (size_t i = 0; i < w.values.size() && w.address + i < 65536; ++i)
            m_mapping->tab_registers[w.address + i] = w.values[i];
          ::close(fd);
          it = clients.erase(it);
          if (m_deferring && m_deferred.fd == fd) m_deferred.fd = -1;
          continue;
        }
      }
      if (writing && !m_writes.empty() && !m_writes.back().values.empty()) {
        const auto late =
            m_lateWrites.find({m_writes.back().address, m_writes.back().values.back()});
        if (late != m_lateWrites.end()) {
          const int ms = late->second;
          m_lateWrites.erase(late);
          // Unlocked so that the test can go on calling the peer during the delay. The image
          // changes only afterwards, and exceptions set meanwhile still count for this write.
          guard.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          guard.lock();
        }
      }
      if (m_wrongTransaction) {
        // The reply copies its transaction id from the request's first two bytes, so changing them
        // here is enough. 0xFFFF wraps to 0.
        const uint16_t id = static_cast<uint16_t>((query[0] << 8 | query[1]) + 1);
        query[0] = static_cast<uint8_t>(id >> 8);
        query[1] = static_cast<uint8_t>(id & 0xFF);
      }
      int exception = 0;
      // An exception on a touched register goes before the general ones. A read of 5 from 100
      // covers 100 to 104; if several of these have one, the highest address wins.
      for (const auto& e : m_registerExceptions)
        if (e.first >= address && e.first < address + count) exception = e.second;
      if (exception == 0 && function == MODBUS_FC_READ_HOLDING_REGISTERS)
        exception = m_readException;
      if (exception == 0 && writing) exception = m_writeException;
      // modbus_reply both applies a write and answers it, so a write answered with an exception
      // leaves the image alone.
      if (exception != 0)
        modbus_reply_exception(m_context, query, static_cast<unsigned>(exception));
      else
        modbus_reply(m_context, query, n, m_mapping);
      m_slowestMs = std::max(m_slowestMs, static_cast<int>((realNow() - since) * 1000));
      // Counted after the reply, so the last awaited read still gets the old word. The decrement
      // comes last in the condition, so only reads of that register on other connections count.
      // With reads at 2, the write is applied after the second.
      if (m_deferring && function == MODBUS_FC_READ_HOLDING_REGISTERS && fd != m_deferred.fd &&
          m_deferred.address >= address && m_deferred.address < address + count &&
          --m_deferred.reads == 0) {
        m_deferring = false;
        m_mapping->tab_registers[m_deferred.address] = m_deferred.value;
        if (m_deferred.fd >= 0) {
          modbus_set_socket(m_context, m_deferred.fd);
          modbus_reply(m_context, m_deferred.query.data(),
                       static_cast<int>(m_deferred.query.size()), m_mapping);
        }
      }
      ++it;
    }
  }
  for (int fd : clients) ::close(fd);
}

void ModbusPeer::answerReadsWith(int exception) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_readException = exception;
}

void ModbusPeer::answerRegisterWith(int address, int exception) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Zero is erased, not stored: a stored 0 could override another register's exception in the same
  // request.
  if (exception == 0)
    m_registerExceptions.erase(address);
  else
    m_registerExceptions[address] = exception;
}

void ModbusPeer::refuseWritesWith(int exception) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_writeException = exception;
}

void ModbusPeer::answerWriteLate(int address, uint16_t value, int ms) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_lateWrites[{address, value}] = ms;
}

void ModbusPeer::applyWriteAndClose(int address, uint16_t value, bool reset) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_closingWrites[{address, value}] = reset;
}

void ModbusPeer::applyWriteAfterReads(int address, uint16_t value, int reads) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Replaces any earlier arrangement; a write already held is dropped without an answer.
  m_deferred = deferredwrite();
  m_deferred.address = address;
  m_deferred.value = value;
  m_deferred.reads = reads;
  m_deferring = false;
}

void ModbusPeer::answerWithWrongTransaction(bool wrong) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_wrongTransaction = wrong;
}

int ModbusPeer::takeSlowestAnswerMs() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return std::exchange(m_slowestMs, 0);
}

int ModbusPeer::requests() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_requests;
}

void ModbusPeer::freeze(bool frozen) {
  {
    // The flag is set before the byte is written, so the woken thread finds the new state. Call
    // this only when listening() is true: otherwise there is no pipe and the write aborts the
    // test.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_frozen = frozen;
  }
  const char c = 'w';
  if (::write(m_wake[1], &c, 1) != 1) std::abort();
}

void ModbusPeer::set(int address, const std::vector<uint16_t>& values) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // The caller keeps address plus the number of values within 65536.
  for (size_t i = 0; i < values.size(); ++i) m_mapping->tab_registers[address + i] = values[i];
}

std::vector<uint16_t> ModbusPeer::get(int address, int count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return std::vector<uint16_t>(m_mapping->tab_registers + address,
                               m_mapping->tab_registers + address + count);
}

std::vector<ModbusPeer::write> ModbusPeer::writes() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_writes;
}

void ModbusPeer::clearWrites() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_writes.clear();
}

int ModbusPeer::connections() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_connections;
}

int openSockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // A socket's link reads like "socket:[12345]". The directory's own descriptor links to a path,
    // so it is not counted.
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace testsupport
