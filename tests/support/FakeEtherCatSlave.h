// A chain of EtherCAT slaves on one end of a veth pair: it answers the
// master's frames on a raw packet socket as slave controllers would (station
// addresses, AL state machine, SII read through the EEPROM interface,
// SyncManager and FMMU registers, logical reads and writes). A slave can
// drop off the bus, come back (with or without a power cycle) or refuse
// OPERATIONAL. Only raw frames of EtherType 0x88A4 inside the test's own
// namespace.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetNamespace.h"

namespace testsupport {

// One thread does all the bus work: serve() receives a frame, process() passes it through the
// present slaves in chain order, and datagram() reads or changes each slave's memory and edits the
// frame in place before it is sent back. The test's calls change or read the same slaves from
// other threads, so both sides take m_mutex.
class FakeEtherCatSlave {
 public:
  // The byte counts size the SyncManagers and PDOs described in the SII. A count of 0 leaves out
  // that direction's PDO, while its SyncManager entry stays with length 0.
  struct Options {
    int slaves = 1;
    int outputBytes = 1;
    int inputBytes = 2;
    uint32_t vendor = 0x00000E49;
    uint32_t product = 0x0000AB01;
  };

  // The socket is opened inside ns on device; check ok().
  FakeEtherCatSlave(const NetNamespace& ns, const std::string& device, Options options)
      : m_options(options) {
    for (int i = 0; i < options.slaves; ++i) m_slaves.push_back(makeSlave());
    // A socket stays in the namespace it was created in, so the serving thread need not enter ns
    // itself.
    ns.within([&] {
      const unsigned index = if_nametoindex(device.c_str());
      if (index == 0) return;
      m_fd = socket(AF_PACKET, SOCK_RAW, htons(0x88A4));
      if (m_fd < 0) return;
      sockaddr_ll address{};
      address.sll_family = AF_PACKET;
      address.sll_protocol = htons(0x88A4);
      address.sll_ifindex = static_cast<int>(index);
      if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
      }
    });
    // Started last, when the slaves and the bound socket are ready; without a socket there is no
    // thread to join.
    if (m_fd >= 0) m_thread = std::thread([this] { serve(); });
  }
  ~FakeEtherCatSlave() {
    // serve() looks at the flag at least after each 20 ms poll timeout. The socket is closed only
    // after the join, as the thread still uses it until then.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  FakeEtherCatSlave(const FakeEtherCatSlave&) = delete;
  FakeEtherCatSlave& operator=(const FakeEtherCatSlave&) = delete;

  bool ok() const { return m_fd >= 0; }

  // Off the bus: frames pass it by as if its cable were pulled.
  void present(int slave, bool on) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_slaves[slave].present = on;
  }
  // Power lost and back: INIT, no station address, no mapping.
  void powerCycle(int slave) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Slave& s = m_slaves[slave];
    // Only the registers and process memory are lost. The SII, the presence on the bus and a
    // refusal set by refuseOperational() outlast the power cycle.
    std::fill(s.mem.begin(), s.mem.end(), 0);
    put16(&s.mem[AL_STATUS], 1);
  }
  // SAFE_OP to OPERATIONAL fails with this AL status code (0: succeeds).
  void refuseOperational(int slave, uint16_t code) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_slaves[slave].refuseCode = code;
  }
  uint16_t alStatus(int slave) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return get16(&m_slaves[slave].mem[AL_STATUS]);
  }
  // The first output byte of slave 0 in every logical write while
  // OPERATIONAL, as runs of equal values.
  std::vector<std::pair<uint8_t, int>> outputRuns() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_runs;
  }
  // Counts received frames, including those that no slave was there to answer.
  size_t frames() const { return m_frames; }

 private:
  static const uint16_t AL_CONTROL = 0x0120;
  static const uint16_t AL_STATUS = 0x0130;
  static const uint16_t AL_CODE = 0x0134;
  static const uint16_t EEPROM_CONTROL = 0x0502;
  static const uint16_t EEPROM_ADDRESS = 0x0504;
  static const uint16_t EEPROM_DATA = 0x0508;
  // Outputs start 0x80 bytes below the inputs, so more than 128 output bytes would run into the
  // input memory.
  static const uint16_t OUTPUT_RAM = 0x1100;
  static const uint16_t INPUT_RAM = 0x1180;

  struct Slave {
    // Registers and process data share this one array, indexed by the physical address a datagram
    // or FMMU names.
    std::vector<uint8_t> mem;
    std::vector<uint16_t> sii;
    bool present = true;
    uint16_t refuseCode = 0;
  };

  static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  static uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  static void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }

  // The first 0x40 words of the SII are the fixed area and the categories follow. The default
  // vendor 0x00000E49 is split into 0x0E49 in word 8 and 0 in word 9.
  Slave makeSlave() const {
    Slave s;
    s.mem.assign(0x2000, 0);
    put16(&s.mem[AL_STATUS], 1);
    std::vector<uint16_t>& w = s.sii;
    w.assign(0x40, 0);
    w[0x08] = m_options.vendor & 0xFFFF;
    w[0x09] = m_options.vendor >> 16;
    w[0x0A] = m_options.product & 0xFFFF;
    w[0x0B] = m_options.product >> 16;
    // Packs bytes into SII words, low byte first: 0x00, 0x10 becomes 0x1000. An odd last byte gets
    // a zero high byte.
    auto bytes = [&w](std::initializer_list<int> list) {
      std::vector<int> b(list);
      for (size_t i = 0; i < b.size(); i += 2)
        w.push_back(static_cast<uint16_t>(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
    };
    // SyncManagers: two mailboxes, outputs, inputs.
    w.push_back(41);
    // The category length is counted in words: four SyncManagers of 8 bytes are 32 bytes, or 16
    // words.
    w.push_back(16);
    bytes({0x00, 0x10, 0x80, 0x00, 0x26, 0, 1, 1, 0x80, 0x10, 0x80, 0x00, 0x22, 0, 1, 2});
    bytes({OUTPUT_RAM & 0xFF, OUTPUT_RAM >> 8, m_options.outputBytes, 0, 0x64, 0, 1, 3});
    bytes({INPUT_RAM & 0xFF, INPUT_RAM >> 8, m_options.inputBytes, 0, 0x20, 0, 1, 4});
    // One PDO per direction, one byte-wide entry per byte.
    auto pdo = [&](uint16_t category, uint16_t index, int sm, int entries, uint16_t object) {
      if (entries == 0) return;
      w.push_back(category);
      // An 8-byte PDO header and 8 bytes per entry, in words: two entries give (8 + 16) / 2 = 12.
      w.push_back(static_cast<uint16_t>((8 + 8 * entries) / 2));
      bytes({index & 0xFF, index >> 8, entries, sm, 0, 0, 0, 0});
      for (int e = 0; e < entries; ++e) bytes({object & 0xFF, object >> 8, e + 1, 0, 5, 8, 0, 0});
    };
    pdo(51, 0x1600, 2, m_options.outputBytes, 0x7000);
    pdo(50, 0x1A00, 3, m_options.inputBytes, 0x6000);
    // Ends the category list, so a master walking it stops here.
    w.push_back(0xFFFF);
    w.push_back(0);
    return s;
  }

  void serve() {
    std::vector<uint8_t> frame(2048);
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_ll from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(m_fd, frame.data(), frame.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      // 14 bytes of Ethernet header and 2 of EtherCAT header are the least that process() reads.
      // Outgoing frames are skipped so that an answer is not run through the slaves again.
      if (n < 16 || from.sll_pkttype == PACKET_OUTGOING) continue;
      ++m_frames;
      bool answered = false;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        answered = process(frame.data(), static_cast<size_t>(n));
      }
      if (answered) send(m_fd, frame.data(), static_cast<size_t>(n), 0);
    }
  }

  // Runs the frame through every slave on the bus; false when none is there
  // to send it back.
  bool process(uint8_t* frame, size_t length) {
    bool anyone = false;
    // Each slave works on the frame as the one before it left it, including addresses, data and
    // working counter. An absent slave changes nothing, so those behind it move up one position.
    for (Slave& s : m_slaves) {
      if (!s.present) continue;
      anyone = true;
      size_t at = 16;
      const size_t end = 16 + (get16(frame + 14) & 0x7FF);
      if (end > length) return false;
      for (bool more = true; more && at + 12 <= end;) {
        uint8_t* d = frame + at;
        // The low 11 bits are the data length and the top bit says that another datagram follows.
        // With 10 bytes of header and 2 of working counter, a datagram with 2 data bytes takes 14.
        const uint16_t field = get16(d + 6);
        const uint16_t dlen = field & 0x7FF;
        more = (field & 0x8000) != 0;
        if (at + 12 + dlen > end) return false;
        datagram(s, d, d + 10, dlen, d + 10 + dlen);
        at += 12 + dlen;
      }
    }
    return anyone;
  }

  void datagram(Slave& s, uint8_t* header, uint8_t* data, uint16_t length, uint8_t* wkcField) {
    const uint8_t command = header[0];
    uint16_t adp = get16(header + 2);
    const uint16_t ado = get16(header + 4);
    uint16_t wkc = get16(wkcField);
    const bool inRange = ado + length <= s.mem.size();
    bool addressed = false;
    switch (command) {
      case 1:
      case 2:
      case 3:  // by position
        // Each slave adds one and the one that sees 0 is meant. For the second slave the master
        // sends 0xFFFF: the first turns it into 0, which the second then matches.
        addressed = adp == 0;
        put16(header + 2, static_cast<uint16_t>(adp + 1));
        break;
      case 4:
      case 5:
      case 6:  // by station address
        addressed = adp == get16(&s.mem[0x0010]);
        break;
      case 7:
      case 8:
      case 9:  // broadcast
        addressed = true;
        put16(header + 2, static_cast<uint16_t>(adp + 1));
        break;
      case 10:
      case 11:
      case 12:
        // Logical commands use the two address fields as one 32-bit address, and logical() raises
        // wkc itself.
        logical(s, command, get32(header + 2), data, length, wkc);
        put16(wkcField, wkc);
        return;
      default:
        return;
    }
    // The working counter stays as it was, which tells the master that this slave did not take
    // part.
    if (!addressed || !inRange) return;
    const bool reads = command == 1 || command == 4 || command == 7;
    if (reads) {
      // A broadcast read ORs the slaves together: AL states 1 and 2 arrive as 3.
      for (uint16_t i = 0; i < length; ++i)
        data[i] = command == 7 ? data[i] | s.mem[ado + i] : s.mem[ado + i];
      ++wkc;
    } else if (command == 2 || command == 5 || command == 8) {
      write(s, ado, data, length);
      ++wkc;
    }
    put16(wkcField, wkc);
  }

  void write(Slave& s, uint16_t ado, const uint8_t* data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i) {
      const uint16_t reg = ado + i;
      // Six bytes cover the status at 0x0130 and the status code at 0x0134; only request() changes
      // them on a master's write.
      if (reg >= AL_STATUS && reg < AL_STATUS + 6) continue;  // read-only
      if (reg >= EEPROM_DATA && reg < EEPROM_DATA + 8) continue;
      s.mem[reg] = data[i];
    }
    auto covers = [&](uint16_t reg) { return ado <= reg && reg < ado + length; };
    if (covers(AL_CONTROL)) request(s, get16(&s.mem[AL_CONTROL]));
    // A read command loads four words at once. Word address 8 puts the vendor in the first four
    // data bytes and the product in the next four; words beyond the SII read as 0xFFFF.
    if (covers(EEPROM_CONTROL) && (get16(&s.mem[EEPROM_CONTROL]) & 0x0700) == 0x0100) {
      const uint32_t word = get32(&s.mem[EEPROM_ADDRESS]);
      for (uint32_t i = 0; i < 4; ++i) {
        const uint16_t v = word + i < s.sii.size() ? s.sii[word + i] : 0xFFFF;
        put16(&s.mem[EEPROM_DATA + 2 * i], v);
      }
      put16(&s.mem[EEPROM_CONTROL], 0);  // done at once, never busy
    }
  }

  // The AL state machine: one step up at a time, any step down.
  void request(Slave& s, uint16_t control) {
    // The low four bits hold the state, and 0x10 is the error flag in the status and its
    // acknowledgement in the control. From status 0x14, control 0x08 is ignored, while 0x14 clears
    // the error and leaves state 4.
    const uint16_t target = control & 0x0F;
    const uint16_t status = get16(&s.mem[AL_STATUS]);
    const uint16_t current = status & 0x0F;
    auto set = [&](uint16_t state, uint16_t code) {
      put16(&s.mem[AL_STATUS], state);
      put16(&s.mem[AL_CODE], code);
    };
    if (target != 1 && target != 2 && target != 4 && target != 8) {
      set(current | 0x10, 0x0012);
    } else if ((status & 0x10) && !(control & 0x10) && target > current) {
      // An error waits for its acknowledgement before going up.
    } else if (target <= current) {
      set(target, 0);
    } else if ((current == 1 && target == 2) || (current == 2 && target == 4)) {
      set(target, 0);
    } else if (current == 4 && target == 8) {
      // The slave stays in SAFE_OP with the error flag set, hence 0x14, and the code tells the
      // master why.
      if (s.refuseCode != 0)
        set(0x14, s.refuseCode);
      else
        set(8, 0);
    } else {
      set(current | 0x10, 0x0011);
    }
  }

  void logical(Slave& s, uint8_t command, uint32_t address, uint8_t* data, uint16_t length,
               uint16_t& wkc) {
    bool read = false, written = false;
    for (int f = 0; f < 3; ++f) {
      const uint8_t* r = &s.mem[0x0600 + 16 * f];
      if (!(r[12] & 1)) continue;
      const uint32_t start = get32(r);
      const uint32_t size = get16(r + 4);
      const uint16_t physical = get16(r + 8);
      const uint8_t type = r[11];
      // Only the overlap of mapping and datagram is copied. A mapping of 2 bytes at 0x1000 and a
      // datagram of 3 bytes at 0x1000 share 0x1000 and 0x1001.
      const uint32_t from = std::max(start, address);
      const uint32_t to = std::min(start + size, address + length);
      if (from >= to || physical + (to - start) > s.mem.size()) continue;
      for (uint32_t a = from; a < to; ++a) {
        uint8_t& cell = s.mem[physical + (a - start)];
        // Type bit 1 lets the master read and bit 2 lets it write. Command 10 only reads, 11 only
        // writes and 12 does both.
        if ((type & 1) && command != 11) {
          data[a - address] = cell;
          read = true;
        } else if ((type & 2) && command != 10) {
          cell = data[a - address];
          written = true;
        }
      }
      // Outputs written before state 8 reach the memory too but are left out of the runs.
      if ((type & 2) && written && &s == &m_slaves[0] && (get16(&s.mem[AL_STATUS]) & 0x0F) == 8)
        record(s.mem[physical]);
    }
    // Counted once per slave, however many bytes or mappings took part. A slave with inputs and
    // outputs both hit by command 12 adds 1 + 2 = 3.
    if (read) wkc += 1;
    if (written) wkc += command == 12 ? 2 : 1;
  }

  void record(uint8_t value) {
    // Values 0, 0, 1 become the runs (0, 2) and (1, 1).
    if (!m_runs.empty() && m_runs.back().first == value)
      ++m_runs.back().second;
    else
      m_runs.emplace_back(value, 1);
  }

  Options m_options;
  std::mutex m_mutex;  // guards the slaves and the runs
  std::vector<Slave> m_slaves;
  std::vector<std::pair<uint8_t, int>> m_runs;
  int m_fd = -1;
  // Atomic like m_frames, since both are used across threads without m_mutex.
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_frames{0};
  std::thread m_thread;
};

}  // namespace testsupport
