/*
 * Runs an EtherCAT segment from a raw network adapter: finds the slaves, maps their process data
 * into one image, exchanges it cyclically and moves slaves between states. The ec_ functions work
 * on the shared tables and send through the one bus object, which matches replies to frames by
 * datagram index and reaches the adapter through rawlink. ec_init must open the adapter first,
 * then ec_config_init fills the slave table, and ec_config_map lays out the image. After that
 * ec_send_processdata and ec_receive_processdata alternate, while register access from other
 * threads may share the wire.
 */
#include "instruments/ethercat/ecmaster.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "instruments/ethercat/ecframe.h"
#include "instruments/ethercat/ecsii.h"
#include "osi/osiPoll.h"

namespace interpreter_X5 {
namespace ecat {

// Slaves occupy entries 1 to ec_slavecount in wire order. Entry 0 stands for all of them together:
// the whole image, and the combined state.
slaveentry ec_slave[MAXSLAVE];
std::atomic<int> ec_slavecount{0};
// Entry 0 is the one ec_config_map fills and the process data cycle reads.
groupentry ec_group[MAXGROUP];

namespace {

// Deadlines run on a clock that does not jump when the system time is set.
typedef std::chrono::steady_clock steady;

// Registers of the slave controller.
const uint16_t REG_TYPE = 0x0000;
const uint16_t REG_STATION = 0x0010;
const uint16_t REG_ALCONTROL = 0x0120;
const uint16_t REG_ALSTATUS = 0x0130;  // status, reserved, status code
const uint16_t REG_EEPROM_CONFIG = 0x0500;
const uint16_t REG_EEPROM_CONTROL = 0x0502;  // control/status, then 32-bit word address
const uint16_t REG_EEPROM_DATA = 0x0508;
const uint16_t REG_FMMU = 0x0600;         // 16 bytes each
const uint16_t REG_SYNCMANAGER = 0x0800;  // 8 bytes each

const uint16_t EEPROM_READ = 0x0100;
const uint16_t EEPROM_BUSY = 0x8000;
// Either bit set is enough to give up a read.
const uint16_t EEPROM_FAILED = 0x6000;  // missing acknowledge, command error

// Time a slave has to return a frame outside the process data cycle, which
// gives its own; generous, as a loaded host may be slow to pass it on.
const int RETURN_TIMEOUT_US = 20000;
// Tries in total, the first one included.
const int RETRIES = 3;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 78 56
  // 34 12 gives 0x12345678.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The adapter: raw frames of our EtherType in, any frame out.
class rawlink {
 public:
  bool open(const char* ifname) {
    // Exclusive, so it waits until running sends and receives have let go of the handle. A link
    // that was open is closed first, and a failed open leaves none.
    std::unique_lock<std::shared_mutex> guard(m_handleLock);
    closeLocked();
    char error[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(ifname, error);
    if (p == nullptr) return false;
    // These options must be set before activation, while direction and filter need the activated
    // handle. Immediate mode hands over each frame as it arrives instead of collecting them in a
    // buffer. An activation that succeeds with a warning returns a positive value and counts as
    // failure here.
    bool ok = pcap_set_snaplen(p, 65535) == 0 && pcap_set_promisc(p, 1) == 0 &&
              pcap_set_immediate_mode(p, 1) == 0 && pcap_set_timeout(p, 1) == 0 &&
              pcap_activate(p) == 0;
    // Only what comes back to us: our own sends are not replies.
    ok = ok && pcap_setdirection(p, PCAP_D_IN) == 0;
    bpf_program filter;
    if (ok && pcap_compile(p, &filter, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) == 0) {
      ok = pcap_setfilter(p, &filter) == 0;
      pcap_freecode(&filter);
    } else {
      ok = false;
    }
    // Without this, drain would block in pcap once the waiting frames were used up, instead of
    // returning.
    ok = ok && pcap_setnonblock(p, 1, error) == 0;
    const int fd = ok ? pcap_get_selectable_fd(p) : -1;
    if (!ok || fd < 0) {
      pcap_close(p);
      return false;
    }
    m_pcap = p;
    m_fd = fd;
    return true;
  }

  void close() {
    std::unique_lock<std::shared_mutex> guard(m_handleLock);
    closeLocked();
  }

  bool send(const std::vector<uint8_t>& frame) {
    // Shared with receive, so a thread waiting for frames does not hold up one that sends. Senders
    // take turns on m_sendLock.
    std::shared_lock<std::shared_mutex> guard(m_handleLock);
    if (m_pcap == nullptr) return false;
    std::lock_guard<std::mutex> sending(m_sendLock);
    return pcap_sendpacket(m_pcap, frame.data(), static_cast<int>(frame.size())) == 0;
  }

  // Waits at most timeoutUs for frames and hands each to sink. One thread
  // at a time (the bus elects a reader).
  template <typename Sink>
  void receive(int timeoutUs, Sink sink) {
    std::shared_lock<std::shared_mutex> guard(m_handleLock);
    if (m_pcap == nullptr) {
      // Sleeps the time away so that the loop in await does not spin on a closed link. The lock
      // goes first, or open would have to wait for the sleep.
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(std::max(timeoutUs, 0)));
      return;
    }
    // Frames pcap already holds are handed over at once, without a poll.
    if (drain(sink) > 0) return;
    std::vector<devctl::osi::PollItem> items(1);
    items[0].fd = m_fd;
    items[0].wantRead = true;
    // Rounded up to at least one whole unit of 1000 microseconds: 250 gives 1, 1001 gives 2. A
    // zero would turn the wait into a busy loop.
    devctl::osi::pollReady(items, std::max(1, (timeoutUs + 999) / 1000));
    drain(sink);
  }

 private:
  template <typename Sink>
  int drain(Sink& sink) {
    int count = 0;
    for (;;) {
      pcap_pkthdr* header = nullptr;
      const u_char* bytes = nullptr;
      // Returns 1 for a frame; both an empty buffer and an error end the loop. The bytes stay
      // valid only until the next pcap call, so a sink has to copy what it keeps.
      if (pcap_next_ex(m_pcap, &header, &bytes) != 1) return count;
      sink(bytes, std::min<size_t>(header->caplen, header->len));
      ++count;
    }
  }

  void closeLocked() {
    if (m_pcap != nullptr) pcap_close(m_pcap);
    m_pcap = nullptr;
    m_fd = -1;
  }

  std::shared_mutex m_handleLock;  // open and close against the exchanges
  std::mutex m_sendLock;
  pcap_t* m_pcap = nullptr;
  int m_fd = -1;
};

// Borrows its data: the memory must stay valid until transact has copied it into the frame. Null
// data sends zeros.
struct request {
  uint8_t command;
  uint32_t address;
  const void* data;
  uint16_t length;
};

// Owns a copy of the data, since the received frame is gone when transact returns.
struct reply {
  uint16_t wkc = 0;
  std::vector<uint8_t> data;
};

// Frames in flight, each known by the index of its datagrams. Whoever waits
// reads the adapter in turn and files every reply under its index, so a
// thread never loses a reply another thread read.
class bus {
 public:
  rawlink link;

  // Sends one frame and waits for it: false when no matching frame came back.
  bool transact(const std::vector<request>& requests, int timeoutUs, std::vector<reply>& out) {
    // All datagrams of the frame carry this one index. The slot is held from here until release or
    // await gives it back, so each early return before await has to release it.
    const int index = reserve();
    if (index < 0) return false;
    frameBuilder frame;
    for (const request& r : requests) {
      if (!frame.add(r.command, static_cast<uint8_t>(index), r.address, r.data, r.length)) {
        release(index);
        return false;
      }
    }
    if (!transmit(index, frame.finish())) {
      release(index);
      return false;
    }
    std::vector<uint8_t> bytes;
    // No release on failure: await has already freed the slot.
    if (!await(index, steady::now() + std::chrono::microseconds(timeoutUs), bytes)) return false;
    std::vector<datagram> datagrams;
    // Cannot fail here, as file decoded the same bytes before accepting them. It also compared the
    // number of datagrams, so out gets one reply per request, in order.
    decodeFrame(bytes.data(), bytes.size(), datagrams);
    out.clear();
    for (const datagram& d : datagrams) {
      reply r;
      r.wkc = d.wkc;
      r.data.assign(d.data, d.data + d.length);
      out.push_back(std::move(r));
    }
    return true;
  }

  // One datagram: its working counter (0 also when nothing came back); the
  // data read into buffer when it was counted.
  // A frame lost or late is sent again: every datagram sent this way reads
  // or writes registers, which bears repeating.
  int single(uint8_t command, uint32_t address, void* buffer, uint16_t length,
             int timeoutUs = RETURN_TIMEOUT_US) {
    std::vector<reply> replies;
    bool arrived = false;
    // Repeats only when no frame came back. One that returns with a counter of 0 has arrived and
    // ends the loop; withRetries covers that case.
    for (int i = 0; i < RETRIES && !arrived; ++i)
      arrived = transact({{command, address, buffer, length}}, timeoutUs, replies);
    if (!arrived) return 0;
    // With a counter of 0 the buffer keeps what the caller put there. The length fits, as file
    // accepts only a reply of the length sent.
    if (replies[0].wkc > 0 && buffer != nullptr)
      std::memcpy(buffer, replies[0].data.data(), length);
    return replies[0].wkc;
  }

  int reserve() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Starts after the index handed out last, so a freed index rests as long as possible and a
    // late reply seldom meets a new frame under the same number. With all 256 slots taken the
    // result is -1.
    for (int tries = 0; tries < 256; ++tries) {
      const int index = m_next;
      m_next = (m_next + 1) & 0xFF;
      if (m_slots[index].state == slot::FREE) {
        m_slots[index].state = slot::WAITING;
        m_slots[index].sent.clear();
        m_slots[index].reply.clear();
        return index;
      }
    }
    return -1;
  }

  bool transmit(int index, const std::vector<uint8_t>& frame) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      // Stored before sending: another thread may read the reply before send returns, and file
      // drops replies to a slot with nothing in sent.
      m_slots[index].sent = frame;
    }
    return link.send(frame);
  }

  void release(int index) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_slots[index].state = slot::FREE;
    m_slots[index].sent.clear();
    m_slots[index].reply.clear();
  }

  // Waits for the reply to the frame of that index until the deadline; the
  // slot is free again afterwards either way.
  bool await(int index, steady::time_point deadline, std::vector<uint8_t>& bytes) {
    std::unique_lock<std::mutex> guard(m_mutex);
    for (;;) {
      slot& s = m_slots[index];
      // Looked at before the deadline, so a reply filed during the last spell still counts even if
      // time has run out meanwhile.
      if (s.state == slot::ARRIVED) {
        bytes.swap(s.reply);
        s.state = slot::FREE;
        s.sent.clear();
        return true;
      }
      const auto now = steady::now();
      if (now >= deadline) {
        s.state = slot::FREE;
        s.sent.clear();
        return false;
      }
      // Another thread is at the adapter. It files our reply too if it reads one, and wakes
      // everybody after each spell; then we look at our slot again.
      if (m_reading) {
        m_arrived.wait_until(guard, deadline);
        continue;
      }
      // Our turn to read; in short spells, so the others get theirs.
      m_reading = true;
      // Unlocked while reading, so that others can reserve, transmit and release. m_reading keeps
      // them away from the adapter.
      guard.unlock();
      // At most 1000 microseconds a spell: with 20000 left it waits 1000, with 300 left it asks
      // for 300.
      const int waitUs = static_cast<int>(std::min<long long>(
          1000, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()));
      std::vector<std::vector<uint8_t>> frames;
      link.receive(waitUs, [&frames](const uint8_t* data, size_t length) {
        frames.emplace_back(data, data + length);
      });
      guard.lock();
      // Filed under the lock before the turn is given up, so each woken waiter finds its slot
      // already up to date.
      for (std::vector<uint8_t>& f : frames) file(f);
      m_reading = false;
      m_arrived.notify_all();
    }
  }

  void reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // m_reading is left alone: a thread in the middle of receive clears it itself. A thread still
    // in await finds its slot free and runs into its deadline.
    for (slot& s : m_slots) {
      s.state = slot::FREE;
      s.sent.clear();
      s.reply.clear();
    }
  }

 private:
  // FREE to WAITING in reserve, to ARRIVED in file, and back to FREE in await. sent stays empty
  // until transmit, which marks a slot reserved but not yet on the wire.
  struct slot {
    enum { FREE, WAITING, ARRIVED } state = FREE;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> reply;
  };

  // Keeps a frame that answers one we wait for: same index, and datagram by
  // datagram the command and length we sent. Anything else is dropped.
  void file(std::vector<uint8_t>& frame) {
    // Called with m_mutex held. A successful decode has at least one datagram, so got[0] exists.
    std::vector<datagram> got;
    if (!decodeFrame(frame.data(), frame.size(), got)) return;
    slot& s = m_slots[got[0].index];
    // Drops late replies to a slot given up meanwhile, second copies of a reply already filed, and
    // frames whose index is reserved but not sent.
    if (s.state != slot::WAITING || s.sent.empty()) return;
    std::vector<datagram> sent;
    decodeFrame(s.sent.data(), s.sent.size(), sent);
    if (sent.size() != got.size()) return;
    for (size_t i = 0; i < got.size(); ++i) {
      // The address is not compared, because slaves increment it in position-addressed and
      // broadcast datagrams as these pass.
      if (got[i].index != sent[i].index || got[i].command != sent[i].command ||
          got[i].length != sent[i].length)
        return;
    }
    s.reply.swap(frame);
    s.state = slot::ARRIVED;
  }

  std::mutex m_mutex;  // guards the slots and the reader's turn
  std::condition_variable m_arrived;
  bool m_reading = false;
  int m_next = 0;
  slot m_slots[256];
};

// Built on first use, which the language makes safe between threads.
bus& theBus() {
  static bus s_bus;
  return s_bus;
}

// The process image and the frames of the last send of it.
struct processimage {
  std::mutex mutex;
  uint8_t* map = nullptr;
  uint32_t outputBytes = 0;
  uint32_t size = 0;
  // One segment on the wire: the bus slot that will get its reply, and the part of the image it
  // carries.
  struct inflight {
    int index;
    uint32_t offset;
    uint32_t length;
  };
  std::vector<inflight> pending;
};

processimage& image() {
  static processimage s_image;
  return s_image;
}

void sleepUs(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Tries again while no slave has handled the datagram. Around single this multiplies: three
// attempts of up to three frames each, so up to nine frames and, at 20 ms apiece, about 180 ms
// before a silent slave is given up.
int withRetries(const std::function<int()>& attempt) {
  int wkc = 0;
  for (int i = 0; i < RETRIES && wkc <= 0; ++i) wkc = attempt();
  return wkc;
}

// Returns the working counter: 1 for a single addressed slave, the number of slaves that took the
// value for a broadcast.
int writeRegister16(uint8_t command, uint32_t address, uint16_t value) {
  uint8_t data[2];
  put16(data, value);
  return withRetries([&] { return theBus().single(command, address, data, 2); });
}

// One 32-bit read through the slave's EEPROM interface.
bool readSii(uint16_t station, uint16_t word, uint32_t& value) {
  bus& b = theBus();
  uint8_t status[2] = {0, 0};
  for (int i = 0; i < 20; ++i) {
    if (b.single(FPRD, stationAddress(station, REG_EEPROM_CONTROL), status, 2) != 1) return false;
    if ((get16(status) & EEPROM_BUSY) == 0) break;
    sleepUs(100);
  }
  // Control word and word address lie side by side in the registers, so one write of 6 bytes sets
  // the address and starts the read. Word 0x0010 goes out as 00 01 10 00 00 00.
  uint8_t command[6];
  put16(command, EEPROM_READ);
  put32(command + 2, word);
  if (b.single(FPWR, stationAddress(station, REG_EEPROM_CONTROL), command, 6) != 1) return false;
  // Polls until the slave has fetched the data, 101 times at most with 100 microseconds between,
  // so at least 10 ms before giving up. A reported error ends it sooner.
  for (int i = 0;; ++i) {
    if (b.single(FPRD, stationAddress(station, REG_EEPROM_CONTROL), status, 2) != 1) return false;
    const uint16_t s = get16(status);
    if ((s & EEPROM_FAILED) != 0) return false;
    if ((s & EEPROM_BUSY) == 0) break;
    if (i >= 100) return false;
    sleepUs(100);
  }
  uint8_t data[4];
  if (b.single(FPRD, stationAddress(station, REG_EEPROM_DATA), data, 4) != 1) return false;
  value = get32(data);
  return true;
}

// Reads SII words two at a time, keeping the last pair.
class siireader {
 public:
  explicit siireader(uint16_t station) : m_station(station) {}
  bool word(uint16_t address, uint16_t& out) {
    // Words 6 and 7 share base 6; word 6 is the low half of the pair, word 7 the high half.
    const uint16_t base = address & ~1u;
    // m_valid is needed because 0 is a real base. After a failed read the pair held before stays
    // usable.
    if (!m_valid || base != m_base) {
      if (!readSii(m_station, base, m_pair)) return false;
      m_base = base;
      m_valid = true;
    }
    out = static_cast<uint16_t>((address & 1) ? (m_pair >> 16) : (m_pair & 0xFFFF));
    return true;
  }

 private:
  uint16_t m_station;
  bool m_valid = false;
  uint16_t m_base = 0;
  uint32_t m_pair = 0;
};

// Identity and process-data layout of one slave from its SII.
bool readSlaveInfo(slaveentry& s) {
  // Nothing is stored unless the whole layout was read. After clearTables a slave that cannot be
  // read therefore keeps 0 output and input bytes, and ec_config_map leaves it unmapped.
  siireader sii(s.stationAddress);
  siilayout layout;
  if (!readSiiLayout([&sii](uint16_t word, uint16_t& out) { return sii.word(word, out); }, layout))
    return false;
  s.vendor = layout.vendor;
  s.product = layout.product;
  s.outputBytes = layout.outputBytes;
  s.outputSyncManager = layout.outputSyncManager;
  s.outputPhysical = layout.outputPhysical;
  s.outputControl = layout.outputControl;
  s.inputBytes = layout.inputBytes;
  s.inputSyncManager = layout.inputSyncManager;
  s.inputPhysical = layout.inputPhysical;
  s.inputControl = layout.inputControl;
  return true;
}

// Writes the SyncManagers and FMMUs of a mapped slave.
bool writeMapping(const slaveentry& s) {
  bus& b = theBus();
  bool ok = true;
  // One direction: the SyncManager describes the memory area in the slave, the FMMU ties it to a
  // range of logical addresses. SyncManager 2 lies at 0x0810 and FMMU 1 at 0x0610. Once a write
  // fails, ok skips the rest.
  auto area = [&](int sm, uint16_t physical, uint32_t bytes, uint8_t control, uint32_t logical,
                  int fmmu, uint8_t direction) {
    uint8_t smBytes[8] = {0};
    put16(smBytes, physical);
    put16(smBytes + 2, static_cast<uint16_t>(bytes));
    smBytes[4] = control;
    smBytes[6] = 1;  // enabled
    ok = ok && withRetries([&] {
                 return b.single(FPWR, stationAddress(s.stationAddress, REG_SYNCMANAGER + 8 * sm),
                                 smBytes, 8);
               }) == 1;
    uint8_t f[16] = {0};
    put32(f, logical);
    put16(f + 4, static_cast<uint16_t>(bytes));
    f[6] = 0;  // first bit
    f[7] = 7;  // last bit
    put16(f + 8, physical);
    f[10] = 0;
    f[11] = direction;  // 1 read (inputs), 2 write (outputs)
    f[12] = 1;          // enabled
    ok = ok &&
         withRetries([&] {
           return b.single(FPWR, stationAddress(s.stationAddress, REG_FMMU + 16 * fmmu), f, 16);
         }) == 1;
  };
  // FMMU 0 is for outputs and FMMU 1 for inputs, one unbroken range each.
  if (s.outputs != nullptr)
    area(s.outputSyncManager, s.outputPhysical, s.outputBytes, s.outputControl, s.outputLogical, 0,
         2);
  if (s.inputs != nullptr)
    area(s.inputSyncManager, s.inputPhysical, s.inputBytes, s.inputControl, s.inputLogical, 1, 1);
  return ok;
}

// True means the request was taken, not that the state is reached; ec_statecheck tells that. The
// slave number is not checked here, callers pass valid ones.
bool requestState(uint16_t slave, uint16_t state) {
  const uint32_t address = slave == 0
                               ? stationAddress(0, REG_ALCONTROL)
                               : stationAddress(ec_slave[slave].stationAddress, REG_ALCONTROL);
  return writeRegister16(slave == 0 ? BWR : FPWR, address, state) > 0;
}

// Refuses 0 as well, so functions that accept entry 0 test for it first.
bool validSlave(uint16_t slave) { return slave >= 1 && slave <= ec_slavecount.load(); }

void clearTables() {
  for (slaveentry& s : ec_slave) {
    s.state = 0;
    s.alStatusCode = 0;
    s.stationAddress = 0;
    s.vendor = s.product = 0;
    s.outputBytes = s.inputBytes = 0;
    s.outputs = s.inputs = nullptr;
    s.group = 0;
    s.lost = false;
    s.outputSyncManager = s.inputSyncManager = -1;
    s.outputPhysical = s.inputPhysical = 0;
    s.outputControl = s.inputControl = 0;
    s.outputLogical = s.inputLogical = 0;
  }
  for (groupentry& g : ec_group) {
    g.outputs = g.inputs = nullptr;
    g.outputBytes = g.inputBytes = 0;
    g.segmentCount = 0;
    std::fill(std::begin(g.segmentSizes), std::end(g.segmentSizes), 0u);
    g.outputsWkc = g.inputsWkc = 0;
    g.checkState = false;
  }
  ec_slavecount = 0;
  processimage& pi = image();
  std::lock_guard<std::mutex> guard(pi.mutex);
  pi.map = nullptr;
  pi.outputBytes = pi.size = 0;
  pi.pending.clear();
}

}  // namespace

int ec_init(const char* ifname) {
  // Also forgets the frames of the last process data send; the reset that follows frees the bus
  // slots they held.
  clearTables();
  theBus().reset();
  // The tables are cleared even when the name is null or the adapter does not open, so a failed
  // call leaves no slaves behind.
  return ifname != nullptr && theBus().link.open(ifname) ? 1 : 0;
}

void ec_close() {
  theBus().link.close();
  theBus().reset();
}

int ec_config_init(bool usetable) {
  (void)usetable;
  clearTables();
  bus& b = theBus();
  // Everyone to INIT, errors acknowledged; then count who answers.
  writeRegister16(BWR, stationAddress(0, REG_ALCONTROL), STATE_INIT | STATE_ACK);
  uint8_t type[2];
  // Each slave that reads the broadcast raises the working counter by one, which makes the counter
  // the number of slaves. The data itself is not used.
  int count = withRetries([&] { return b.single(BRD, stationAddress(0, REG_TYPE), type, 2); });
  if (count <= 0) return 0;
  // Entry 0 is not a slave, so the table holds MAXSLAVE - 1 of them.
  count = std::min(count, MAXSLAVE - 1);

  // No stale mapping, and the EEPROM interface on our side.
  uint8_t zeros[64] = {0};
  // 48 bytes clear three FMMUs of 16, and the 32 below clear four SyncManagers of 8.
  withRetries([&] { return b.single(BWR, stationAddress(0, REG_FMMU), zeros, 48); });
  withRetries([&] { return b.single(BWR, stationAddress(0, REG_SYNCMANAGER), zeros, 32); });
  withRetries([&] { return b.single(BWR, stationAddress(0, REG_EEPROM_CONFIG), zeros, 2); });

  for (int i = 1; i <= count; ++i) {
    slaveentry& s = ec_slave[i];
    s.stationAddress = static_cast<uint16_t>(0x1000 + i);
    // Position addressing works before a slave has a station address: each slave adds one on the
    // way, and the one that sees 0 answers. Slave 3 is at position 2, sent as 0xFFFE, and gets
    // station address 0x1003. The SII read below depends on that address.
    writeRegister16(APWR, positionAddress(static_cast<uint16_t>(i - 1), REG_STATION),
                    s.stationAddress);
    readSlaveInfo(s);
  }
  // Set only after the entries are filled, as validSlave goes by this count.
  ec_slavecount = count;
  for (int i = 1; i <= count; ++i) requestState(static_cast<uint16_t>(i), STATE_PRE_OP);
  // Gives the slaves 100 ms. The outcome is kept in ec_slave[0].state; the return value is the
  // number found, whether or not they all got there.
  ec_statecheck(0, STATE_PRE_OP, 100000);
  return count;
}

int ec_config_map(void* ioMap) {
  // The caller's memory is kept, not copied: it must hold IOMAP_SIZE bytes and stay valid while
  // process data is exchanged.
  uint8_t* map = static_cast<uint8_t*>(ioMap);
  const int count = ec_slavecount.load();
  groupentry& g = ec_group[0];
  uint32_t used = 0;
  g.outputsWkc = g.inputsWkc = 0;
  // All outputs first, then all inputs; a slave that does not fit stays unmapped.
  for (int i = 1; i <= count; ++i) {
    slaveentry& s = ec_slave[i];
    s.outputs = s.inputs = nullptr;
    // With outputs of 2 and 4 bytes and inputs of 3 and 1, the outputs start at 0 and 2, the
    // inputs at 6 and 9, and 10 bytes are used. The same offsets serve as logical addresses. When
    // one slave does not fit, a smaller one after it still may.
    if (s.outputBytes > 0 && used + s.outputBytes <= IOMAP_SIZE) {
      s.outputLogical = used;
      s.outputs = map + used;
      used += s.outputBytes;
      ++g.outputsWkc;
    }
  }
  const uint32_t outputBytes = used;
  for (int i = 1; i <= count; ++i) {
    slaveentry& s = ec_slave[i];
    if (s.inputBytes > 0 && used + s.inputBytes <= IOMAP_SIZE) {
      s.inputLogical = used;
      s.inputs = map + used;
      used += s.inputBytes;
      ++g.inputsWkc;
    }
  }
  g.outputs = map;
  g.outputBytes = outputBytes;
  g.inputs = map + outputBytes;
  g.inputBytes = used - outputBytes;
  ec_slave[0].outputs = map;
  ec_slave[0].outputBytes = outputBytes;
  ec_slave[0].inputs = map + outputBytes;
  ec_slave[0].inputBytes = used - outputBytes;
  g.segmentCount = 0;
  // Each segment fills one datagram alone in its frame, up to 1486 bytes: an image of 3000 gives
  // 1486, 1486 and 28. Segments ignore slave borders.
  for (uint32_t at = 0; at < used && g.segmentCount < MAXSEGMENTS; at += MAX_DATAGRAM_DATA)
    g.segmentSizes[g.segmentCount++] = std::min<uint32_t>(MAX_DATAGRAM_DATA, used - at);
  {
    processimage& pi = image();
    std::lock_guard<std::mutex> guard(pi.mutex);
    pi.map = map;
    pi.outputBytes = outputBytes;
    pi.size = used;
    pi.pending.clear();
  }
  for (int i = 1; i <= count; ++i) {
    // The mapping has to be in place before SAFE_OP is requested, since a slave checks its
    // SyncManagers on that step. The new state is not awaited here.
    writeMapping(ec_slave[i]);
    requestState(static_cast<uint16_t>(i), STATE_SAFE_OP);
  }
  return static_cast<int>(used);
}

bool ec_configdc() { return false; }

// Polls at least once, even with a timeout of 0. The deadline is looked at between polls only, and
// a poll without an answer can take three waits of 20 ms, so the call may run past its timeout.
uint16_t ec_statecheck(uint16_t slave, uint16_t state, int timeoutUs) {
  if (slave != 0 && !validSlave(slave)) return 0;
  const auto deadline = steady::now() + std::chrono::microseconds(std::max(timeoutUs, 0));
  uint16_t status = 0;
  for (;;) {
    // Zeroed for each poll: a broadcast read ORs into the bytes sent, and bits of the previous
    // round would stay in the result. One slave in state 1 and one in 2 give 3, which matches
    // neither.
    uint8_t data[6] = {0};
    if (slave == 0) {
      // Every slave ORs its status in: equal to the state only when all are in it.
      status = theBus().single(BRD, stationAddress(0, REG_ALSTATUS), data, 2) > 0 ? get16(data) : 0;
    } else {
      const int wkc = theBus().single(
          FPRD, stationAddress(ec_slave[slave].stationAddress, REG_ALSTATUS), data, 6);
      status = wkc > 0 ? get16(data) : 0;
      // The status code sits 4 bytes in, after status and reserved word. Without an answer the
      // last known code stays.
      if (wkc > 0) ec_slave[slave].alStatusCode = get16(data + 4);
    }
    if ((status & 0x0F) == state || steady::now() >= deadline) break;
    sleepUs(1000);
  }
  // The entry keeps the whole status with its error bit, while the return value is the state
  // alone: 0x12 is stored, 2 returned.
  ec_slave[slave].state = status;
  return static_cast<uint16_t>(status & 0x0F);
}

int ec_readstate() {
  const int count = ec_slavecount.load();
  int lowest = 0xFF;
  // Many slaves per frame: status and code of each, one datagram each.
  const int perFrame = 64;
  for (int first = 1; first <= count; first += perFrame) {
    const int last = std::min(count, first + perFrame - 1);
    // Only the zeros to send; the answers come back in replies. Sized once, so the pointers taken
    // into it hold.
    std::vector<uint8_t> buffers((last - first + 1) * 6, 0);
    std::vector<request> requests;
    for (int i = first; i <= last; ++i)
      requests.push_back({FPRD, stationAddress(ec_slave[i].stationAddress, REG_ALSTATUS),
                          &buffers[(i - first) * 6], 6});
    std::vector<reply> replies;
    bool arrived = false;
    for (int i = 0; i < RETRIES && !arrived; ++i)
      arrived = theBus().transact(requests, RETURN_TIMEOUT_US, replies);
    for (int i = first; i <= last; ++i) {
      slaveentry& s = ec_slave[i];
      // transact gives one reply per request in the same order, so the slave number minus first
      // finds it.
      const reply* r = arrived ? &replies[i - first] : nullptr;
      if (r != nullptr && r->wkc > 0) {
        s.state = get16(r->data.data());
        s.alStatusCode = get16(r->data.data() + 4);
      } else {
        s.state = 0;
      }
      // The group is as far as its slowest slave: states 8, 4 and 8 give 4. One slave that does
      // not answer brings it to 0.
      lowest = std::min(lowest, s.state & 0x0F);
    }
  }
  if (count == 0) lowest = 0;
  ec_slave[0].state = static_cast<uint16_t>(lowest);
  return lowest;
}

// Sends what the caller has put into the entry's state, acknowledge bit included. ec_statecheck
// and ec_readstate overwrite that field, so it must be set right before this call. Returns how
// many slaves took the write.
int ec_writestate(uint16_t slave) {
  if (slave != 0 && !validSlave(slave)) return 0;
  uint8_t data[2];
  put16(data, ec_slave[slave].state);
  const uint32_t address = slave == 0
                               ? stationAddress(0, REG_ALCONTROL)
                               : stationAddress(ec_slave[slave].stationAddress, REG_ALCONTROL);
  return theBus().single(slave == 0 ? BWR : FPWR, address, data, 2);
}

int ec_send_processdata() {
  processimage& pi = image();
  std::lock_guard<std::mutex> guard(pi.mutex);
  bus& b = theBus();
  // Frames of the previous send that nobody collected give their slots back. Their replies, if
  // they still come, are dropped as late.
  for (const processimage::inflight& f : pi.pending) b.release(f.index);
  pi.pending.clear();
  if (pi.map == nullptr || pi.size == 0) return 0;
  const groupentry& g = ec_group[0];
  uint32_t offset = 0;
  for (int seg = 0; seg < g.segmentCount; ++seg) {
    const uint32_t length = g.segmentSizes[seg];
    const int index = b.reserve();
    if (index < 0) break;
    frameBuilder frame;
    // Always fits, as ec_config_map cuts segments to the data of a lone datagram. The one LRW both
    // delivers the outputs and collects the inputs, and its address is the offset in the image,
    // matching the logical addresses in the FMMUs.
    frame.add(LRW, static_cast<uint8_t>(index), offset, pi.map + offset,
              static_cast<uint16_t>(length));
    if (!b.transmit(index, frame.finish())) {
      b.release(index);
      // Later segments are not tried after a failure. The result is still 1 if an earlier one went
      // out, and receive then waits for those alone.
      break;
    }
    pi.pending.push_back({index, offset, length});
    offset += length;
  }
  return pi.pending.empty() ? 0 : 1;
}

int ec_receive_processdata(int timeoutUs) {
  processimage& pi = image();
  std::lock_guard<std::mutex> guard(pi.mutex);
  // One deadline for all segments together. A later segment whose reply was filed while an earlier
  // one was awaited is still taken after it.
  const auto deadline = steady::now() + std::chrono::microseconds(std::max(timeoutUs, 0));
  int wkc = 0;
  bool any = false;
  for (const processimage::inflight& f : pi.pending) {
    std::vector<uint8_t> bytes;
    if (!theBus().await(f.index, deadline, bytes)) continue;
    std::vector<datagram> datagrams;
    if (!decodeFrame(bytes.data(), bytes.size(), datagrams)) continue;
    const datagram& d = datagrams[0];
    any = true;
    // Summed over the segments. In an LRW a slave adds 1 for reading and 2 for writing, so 3 when
    // it does both in the same datagram.
    wkc += d.wkc;
    // Only the inputs come back: the outputs are ours.
    const uint32_t from = std::max(f.offset, pi.outputBytes);
    const uint32_t to = f.offset + f.length;
    // With 6 output bytes, a segment from 0 to 10 copies bytes 6 to 9 only. A segment made up of
    // outputs alone copies nothing, so values the caller has set since the send survive.
    if (from < to && pi.map != nullptr)
      std::memcpy(pi.map + from, d.data + (from - f.offset), to - from);
  }
  // await freed each slot, whether a reply came or not, so dropping the list is enough.
  pi.pending.clear();
  // -1 means no frame returned at all; 0 means frames came back but no slave handled them.
  return any ? wkc : -1;
}

// Returns a fixed text that the caller must not free, and never null: a code not in the table
// gives "Unknown".
const char* ec_ALstatuscode2string(uint16_t code) {
  struct entry {
    uint16_t code;
    const char* text;
  };
  static const entry table[] = {
      {0x0000, "No error"},
      {0x0001, "Unspecified error"},
      {0x0002, "No memory"},
      {0x0011, "Invalid requested state change"},
      {0x0012, "Unknown requested state"},
      {0x0013, "Bootstrap not supported"},
      {0x0014, "No valid firmware"},
      {0x0015, "Invalid mailbox configuration"},
      {0x0016, "Invalid mailbox configuration"},
      {0x0017, "Invalid sync manager configuration"},
      {0x0018, "No valid inputs available"},
      {0x0019, "No valid outputs"},
      {0x001A, "Synchronization error"},
      {0x001B, "Sync manager watchdog"},
      {0x001C, "Invalid sync Manager types"},
      {0x001D, "Invalid output configuration"},
      {0x001E, "Invalid input configuration"},
      {0x001F, "Invalid watchdog configuration"},
      {0x0020, "Slave needs cold start"},
      {0x0021, "Slave needs INIT"},
      {0x0022, "Slave needs PREOP"},
      {0x0023, "Slave needs SAFEOP"},
      {0x0024, "Invalid input mapping"},
      {0x0025, "Invalid output mapping"},
      {0x0026, "Inconsistent settings"},
      {0x0027, "Freerun not supported"},
      {0x0028, "Synchronisation not supported"},
      {0x0029, "Freerun needs 3buffer mode"},
      {0x002A, "Background watchdog"},
      {0x002B, "No valid Inputs and Outputs"},
      {0x002C, "Fatal sync error"},
      {0x002D, "No sync error"},
      {0x0030, "Invalid DC SYNC configuration"},
      {0x0031, "Invalid DC latch configuration"},
      {0x0032, "PLL error"},
      {0x0033, "DC Sync IO Error"},
      {0x0034, "DC Sync Timeout Error"},
      {0x0035, "DC Invalid Sync Cycle Time"},
      {0x0036, "DC Sync0 Cycle Time"},
      {0x0037, "DC Sync1 Cycle Time"},
      {0x0041, "MBX_AOE"},
      {0x0042, "MBX_EOE"},
      {0x0043, "MBX_COE"},
      {0x0044, "MBX_FOE"},
      {0x0045, "MBX_SOE"},
      {0x004F, "MBX_VOE"},
      {0x0050, "EEPROM no access"},
      {0x0051, "EEPROM error"},
      {0x0060, "Slave restarted locally"},
      {0x0061, "Device identification value updated"},
      {0x00F0, "Application controller available"},
  };
  for (const entry& e : table)
    if (e.code == code) return e.text;
  return "Unknown";
}

// Takes one slave back through INIT to SAFE_OP with the layout ec_config_map worked out earlier.
// It must answer at its station address, so a slave that lost it goes through ec_recover_slave
// first. The timeout applies to each of the three state changes, not to the sum.
int ec_reconfig_slave(uint16_t slave, int timeoutUs) {
  if (!validSlave(slave)) return 0;
  const slaveentry& s = ec_slave[slave];
  if (!requestState(slave, STATE_INIT | STATE_ACK)) return 0;
  if (ec_statecheck(slave, STATE_INIT, timeoutUs) != STATE_INIT) return 0;
  // Whatever it had is gone with INIT: the mapping anew, then up to SAFE_OP.
  uint8_t zeros[48] = {0};
  bus& b = theBus();
  // The results are not looked at: writeMapping speaks to the same slave next and stops the call
  // if it does not answer.
  withRetries(
      [&] { return b.single(FPWR, stationAddress(s.stationAddress, REG_FMMU), zeros, 48); });
  withRetries(
      [&] { return b.single(FPWR, stationAddress(s.stationAddress, REG_SYNCMANAGER), zeros, 32); });
  if (!writeMapping(s)) return 0;
  if (!requestState(slave, STATE_PRE_OP)) return 0;
  if (ec_statecheck(slave, STATE_PRE_OP, timeoutUs) != STATE_PRE_OP) return 0;
  if (!requestState(slave, STATE_SAFE_OP)) return 0;
  const uint16_t reached = ec_statecheck(slave, STATE_SAFE_OP, timeoutUs);
  return reached == STATE_SAFE_OP ? reached : 0;
}

int ec_recover_slave(uint16_t slave, int timeoutUs) {
  (void)timeoutUs;
  if (!validSlave(slave)) return 0;
  slaveentry& s = ec_slave[slave];
  bus& b = theBus();
  const uint16_t position = static_cast<uint16_t>(slave - 1);
  uint8_t data[2] = {0, 0};
  // Asked by position, as a slave that was replaced or restarted may no longer know its station
  // address. Anything but 1 means nobody answered there.
  if (b.single(APRD, positionAddress(position, REG_STATION), data, 2) != 1) return 0;
  // Address still in place, nothing to repair. In either case only the address is dealt with here;
  // mapping and state are left to ec_reconfig_slave.
  if (get16(data) == s.stationAddress) return 1;
  // Someone answers at its position without its address: borrow a spare
  // address to read who it is, and give it the slave's address only when it
  // is the same kind of device.
  const uint16_t spare = 0xFFFF;
  const uint16_t previous = get16(data);
  if (writeRegister16(APWR, positionAddress(position, REG_STATION), spare) != 1) return 0;
  uint8_t zeros[2] = {0, 0};
  // Hands the EEPROM interface to our side, as ec_config_init did for the slaves present then;
  // readSii depends on it.
  b.single(FPWR, stationAddress(spare, REG_EEPROM_CONFIG), zeros, 2);
  siireader sii(spare);
  uint16_t w[4] = {0, 0, 0, 0};
  const bool read = sii.word(SII_VENDOR, w[0]) && sii.word(SII_VENDOR + 1, w[1]) &&
                    sii.word(SII_PRODUCT, w[2]) && sii.word(SII_PRODUCT + 1, w[3]);
  // The low word comes first: 0x0002 and 0x0001 make 0x00010002.
  const uint32_t vendor = w[0] | (static_cast<uint32_t>(w[1]) << 16);
  const uint32_t product = w[2] | (static_cast<uint32_t>(w[3]) << 16);
  if (!read || vendor != s.vendor || product != s.product) {
    // A device that is unreadable or of another kind gets back the address it came with, which
    // also frees the spare one for the next call.
    writeRegister16(FPWR, stationAddress(spare, REG_STATION), previous);
    return 0;
  }
  return writeRegister16(FPWR, stationAddress(spare, REG_STATION), s.stationAddress) == 1 ? 1 : 0;
}

}  // namespace ecat
}  // namespace interpreter_X5
