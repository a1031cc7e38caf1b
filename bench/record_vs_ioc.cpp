// Client writes kept in the operator's record, beside the same writes to an
// EPICS IOC (softIoc), both serving 64 memory channels at once in the same
// run and measured with the same libca clients (record_ca_clients): our
// memory channels with their record in a folder on disk (below the build
// folder: /tmp may be memory), the IOC's ao records.
//
//   CompletionPuts/N  N clients, each one completion put at a time on a
//                     channel of its own for 3 s: puts per second, p50 and
//                     p99 latency, each server's CPU per put, our commits
//                     of the record per put (its journal's entries) and
//                     replacements of its text (renames onto it, counted
//                     with inotify), beside one in-place write and flush
//                     (fdatasync) on its file system (p50 of 100 before
//                     the windows, of those made during ours, and of 100
//                     after) and the bounds that
//                     puts on N clients: N / that write, and N / (the
//                     IOC's time a put at N clients + that write)
//   PlainPutsThenGet/L  2 000 plain puts of one channel, then a get: the time
//                     until the get returns the last value (median of 3),
//                     with L busy loops beside the servers (a loaded machine)
//   FrozenDisk        both servers' folders on a small ext4 file system the
//                     benchmark makes in an image file and mounts (root
//                     only); while it is frozen for 5 s (fsfreeze), the
//                     completion puts, plain puts and gets of several
//                     clients: when each returned, from the freeze
//
// Each prints a table (ours, softIoc, ours/softIoc) with the machine's load
// at its start. The machine is shared: compare the columns of one run. The
// IOC is SOFTIOC, else ${TMPDIR:-/tmp}/epics-anchor/base/bin/linux-x86_64/
// softIoc, where the anchor's ca-vs-ioc builds it; without it nothing runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildSignals.h"
#include "FileReplacement.h"
#include "LoopbackEnv.h"
#include "ProcessCpu.h"
#include "ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 64;
constexpr double kWindowSeconds = 3;
constexpr int kPlainPuts = 2000;
constexpr int kFreezeSeconds = 5;
const char* const kPrefix = "bench:sp";
const char* const kRecordName = "record_bench.record";  // of record_bench.xml

std::string softIoc() {
  if (const char* given = std::getenv("SOFTIOC")) return access(given, X_OK) == 0 ? given : "";
  const char* tmp = std::getenv("TMPDIR");
  const std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/epics-anchor/base/bin/linux-x86_64/softIoc";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string fileSystemOf(const fs::path& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return "unknown file system";
  switch (s.f_type) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs (memory, not disk)";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    default:
      return "file system type " + std::to_string(s.f_type);
  }
}

// A key=value field of a result line; -1 when absent.
double field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 2);
}

// A program run for the benchmark, in a process group of its own, its
// standard output and error read as lines, its standard input a pipe.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::abort();
    const std::string where = dir.string();
    m_pid = fork();
    if (m_pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 ||
          chdir(where.c_str()) != 0)
        _exit(127);
      testsupport::defaultSignalsInChild();
      execv(path.c_str(), cargv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    m_in = in[1];
    m_out = out[0];
    m_reader = std::thread([this] { readLines(); });
  }
  ~Program() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!exited(5)) {
        kill(m_pid, SIGKILL);
        exited(30);
      }
    }
    close(m_in);
    m_reader.join();
    close(m_out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return m_pid; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
  }
  // The next line that starts with prefix, the lines before it passed over;
  // false after the bound or the program's end.
  bool next(const std::string& prefix, double seconds, std::string* line = nullptr) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      while (!m_lines.empty()) {
        std::string front = std::move(m_lines.front());
        m_lines.pop_front();
        if (front.compare(0, prefix.size(), prefix) == 0) {
          if (line) *line = front;
          return true;
        }
        m_passed += front + "\n";
      }
      if (m_eof || m_changed.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
  }
  // What was passed over: where a program failed, its reason.
  std::string passed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passed.size() > 2000 ? m_passed.substr(m_passed.size() - 2000) : m_passed;
  }

 private:
  bool exited(int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(pending.substr(0, end));
        m_changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_lines;
  std::string m_passed;
  bool m_eof = false;
};

// Renames onto the record file (one per replacement), counted as they come.
class Replacements {
 public:
  explicit Replacements(const fs::path& folder) : m_fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (m_fd < 0 || inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO) < 0) return;
    m_reader = std::thread([this] {
      alignas(inotify_event) char buffer[64 * 1024];
      while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if (e->len && std::string(e->name) == kRecordName) ++m_count;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
  }
  ~Replacements() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
  }
  long count() const { return m_count; }

 private:
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_count{0};
  std::thread m_reader;
};

std::string description() {
  std::string xml =
      "<system type='simulation'><interpreter><devices><epicscas name='epics'/>"
      "<memblock name='mb' type='memblock' size='" +
      std::to_string(kChannels) + "'><channels>";
  for (int i = 0; i < kChannels; ++i)
    xml += "<channel name='" + std::string(kPrefix) + std::to_string(i) + "' wire='analog_out_" +
           std::to_string(i + 1) + "'/>";
  return xml + "</channels></memblock></devices></interpreter></system>";
}

std::string database() {
  std::string db;
  for (int i = 0; i < kChannels; ++i)
    db += "record(ao, \"" + std::string(kPrefix) + std::to_string(i) + "\") { }\n";
  return db;
}

// One server under measurement: ours or the IOC.
struct Server {
  const char* name;
  uint16_t port = 0;
  pid_t pid = -1;
  fs::path logs;  // ours: the record's folder
};

// Both servers, each in a folder of its own below `dir`.
class Servers {
 public:
  explicit Servers(const fs::path& dir) {
    fs::create_directories(dir / "ours" / "logs");
    fs::create_directories(dir / "ioc");
    std::ofstream(dir / "ours" / "record_bench.xml") << description();
    std::ofstream(dir / "ioc" / "bench.db") << database();
    {
      testsupport::LoopbackEnv env;
      m_ioc.port = env.port();
      m_iocProcess = std::make_unique<Program>(
          softIoc(), std::vector<std::string>{"-S", "-d", (dir / "ioc" / "bench.db").string()},
          dir / "ioc");
    }
    {
      testsupport::LoopbackEnv env;
      m_ours.port = env.port();
      m_oursProcess = std::make_unique<enginetest::ServerProcess>(
          dir / "ours", std::vector<std::string>{(dir / "ours" / "record_bench.xml").string()});
    }
    if (!m_iocProcess->next("iocRun: All initialization complete", 60))
      error = "softIoc did not start: " + m_iocProcess->passed();
    else if (!m_oursProcess->waitForLine("Simulation system successfully started"))
      error = "ostroserver did not start: " + m_oursProcess->tail();
    m_ioc.pid = m_iocProcess->pid();
    m_ours.pid = m_oursProcess->pid();
    m_ours.logs = dir / "ours" / "logs";
  }
  const Server& ours() const { return m_ours; }
  const Server& ioc() const { return m_ioc; }
  std::string error;

 private:
  Server m_ours{"ours", 0, -1, {}}, m_ioc{"softIoc", 0, -1, {}};
  std::unique_ptr<Program> m_iocProcess;
  std::unique_ptr<enginetest::ServerProcess> m_oursProcess;
};

// The clients' program, pointed at one server.
std::unique_ptr<Program> clients(const Server& server, const std::vector<std::string>& args) {
  testsupport::ScopedEnv env({{"EPICS_CA_AUTO_ADDR_LIST", "NO"},
                              {"EPICS_CA_ADDR_LIST", "127.0.0.1"},
                              {"EPICS_CA_SERVER_PORT", std::to_string(server.port)},
                              {"EPICS_CA_REPEATER_PORT", std::to_string(testsupport::freePort())}});
  return std::make_unique<Program>(std::string(OSTRO_BIN_DIR) + "/record_ca_clients", args,
                                   fs::current_path());
}

// A folder for the servers below the build folder, removed with all in it.
class WorkFolder {
 public:
  WorkFolder() {
    std::string pattern = std::string(OSTRO_BUILD_DIR) + "/record-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    m_path = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// A table of one figure: ours beside the IOC's, and their ratio.
class Table {
 public:
  Table(const std::string& title, const fs::path& folder)
      : m_text("\n== " + title + " (load " + loadAverage() + " at the start; folders on " +
               fileSystemOf(folder) + ")\n") {
    add("", "ours", "softIoc", "ours/softIoc");
  }
  void row(const std::string& what, double ours, double ioc) {
    char a[32], b[32], r[32];
    std::snprintf(a, sizeof a, "%.1f", ours);
    std::snprintf(b, sizeof b, "%.1f", ioc);
    std::snprintf(r, sizeof r, ioc > 0 ? "%.2f" : "-", ours / ioc);
    add(what, a, b, r);
  }
  void row(const std::string& what, const std::string& ours, const std::string& ioc) {
    add(what, ours, ioc, "");
  }
  void print() const {
    std::fputs(m_text.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  void add(const std::string& what, const std::string& a, const std::string& b,
           const std::string& c) {
    char line[256];
    std::snprintf(line, sizeof line, "%-44s %22s %22s %13s\n", what.c_str(), a.c_str(), b.c_str(),
                  c.c_str());
    m_text += line;
  }
  std::string m_text;
};

// The median time of a replacement of a file of the record's size in its
// folder, the record's way (written and flushed, renamed over the old one,
// the folder flushed), in microseconds.
double replacementMicros(const fs::path& folder) {
  const std::string path = (folder / "probe").string(), temporary = path + ".new";
  const std::string text(200, 'x');
  std::vector<double> micros;
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    benchfile::writeFile(temporary, text, true);
    std::rename(temporary.c_str(), path.c_str());
    benchfile::flushFolder(folder.string());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::remove(path.c_str());
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// The times of writes in place into a preallocated file in the folder and
// their flush (fdatasync), a journal entry's size each, in microseconds: what
// each commit of the record costs the disk. `count` of them back to back, or,
// with `stop`, one every `gap` until it is set.
std::vector<double> inPlaceWrites(const fs::path& folder, int count = 100,
                                  const std::atomic<bool>* stop = nullptr,
                                  std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  const std::string path = (folder / "probe.journal").string();
  benchfile::writeFile(path, std::string(1 << 20, '\0'), true);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string entry(100, 'x');
  std::vector<double> micros;
  for (int i = 0; stop ? !stop->load() : i < count; ++i) {
    if (stop) std::this_thread::sleep_for(gap);
    if ((i + 1) * entry.size() > (1u << 20)) i = 0;
    const auto start = Clock::now();
    if (::pwrite(fd, entry.data(), entry.size(), static_cast<off_t>(i * entry.size())) < 0 ||
        ::fdatasync(fd) != 0)
      break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  std::remove(path.c_str());
  return micros;
}

double median(std::vector<double> micros) {
  if (micros.empty()) return -1;
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// The number of the newest entry of the record's journal (every commit
// takes the next number, through every start over of the journal): read
// before and after a window, the commits made in it.
long journalNumber(const fs::path& logs) {
  std::ifstream in(logs / (std::string(kRecordName) + ".journal"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  uint64_t newest = 0;
  const size_t half = bytes.size() / 2;
  for (size_t start : {size_t(0), half}) {
    for (size_t at = start; at + 28 <= start + half;) {
      if (static_cast<unsigned char>(bytes[at]) != 0xa5 || bytes[at + 1] != 'O') break;
      const uint64_t length = le(at + 4, 4), number = le(at + 8, 8);
      if (number <= newest && at != start) break;
      newest = std::max(newest, number);
      at += 28 + length;
    }
  }
  return static_cast<long>(newest);
}

// --- completion puts ----------------------------------------------------------

struct PutWindow {
  double putsPerSecond = 0, p50 = 0, p99 = 0, cpuPerPut = 0, replacementsPerPut = -1,
         commitsPerPut = -1;
  std::string error;
};

PutWindow completionPuts(const Server& server, int count) {
  PutWindow w;
  std::unique_ptr<Replacements> renames;
  if (!server.logs.empty()) renames = std::make_unique<Replacements>(server.logs);
  auto c =
      clients(server, {"putcb", std::to_string(kWindowSeconds), std::to_string(count), kPrefix});
  std::string line;
  if (!c->next("ready", 60)) {
    w.error = std::string(server.name) + ": clients did not connect: " + c->passed();
    return w;
  }
  const double cpu = benchcpu::processCpu(server.pid);
  const long replaced = renames ? renames->count() : 0;
  const long committed = server.logs.empty() ? 0 : journalNumber(server.logs);
  if (!c->next("putcb ", kWindowSeconds + 120, &line) || field(line, "failed") != 0) {
    w.error = std::string(server.name) + ": puts failed: " + line + " " + c->passed();
    return w;
  }
  const double puts = field(line, "puts");
  w.putsPerSecond = puts / field(line, "seconds");
  w.p50 = field(line, "p50_us");
  w.p99 = field(line, "p99_us");
  w.cpuPerPut = puts > 0 ? (benchcpu::processCpu(server.pid) - cpu) * 1e6 / puts : 0;
  if (renames && puts > 0) w.replacementsPerPut = (renames->count() - replaced) / puts;
  if (!server.logs.empty() && puts > 0)
    w.commitsPerPut = (journalNumber(server.logs) - committed) / puts;
  return w;
}

void BM_CompletionPuts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  WorkFolder dir;
  Table table("completion puts, " + std::to_string(count) + " client(s), one outstanding each, " +
                  std::to_string(static_cast<int>(kWindowSeconds)) + " s",
              dir.path());
  Servers servers(dir.path());
  if (!servers.error.empty()) return state.SkipWithError(servers.error.c_str());
  PutWindow ours, ioc;
  double replacement = 0, write = 0, before = 0, after = 0;
  for (auto _ : state) {
    replacement = replacementMicros(servers.ours().logs);
    // The disk is shared with the rest of the machine and its write moves
    // tenfold within minutes: it is measured before the windows, after them,
    // and during ours, one write every 20 ms beside the record's own (they
    // share the file system's journal commits), the last taken as the bound.
    before = median(inPlaceWrites(servers.ours().logs));
    ioc = completionPuts(servers.ioc(), count);
    std::atomic<bool> stop{false};
    std::vector<double> during;
    std::thread probe([&] {
      during = inPlaceWrites(servers.ours().logs, 0, &stop, std::chrono::milliseconds(20));
    });
    ours = completionPuts(servers.ours(), count);
    stop = true;
    probe.join();
    write = median(during);
    after = median(inPlaceWrites(servers.ours().logs));
  }
  if (!ioc.error.empty() || !ours.error.empty())
    return state.SkipWithError((ioc.error + ours.error).c_str());
  table.row("puts/s", ours.putsPerSecond, ioc.putsPerSecond);
  table.row("p50 latency us", ours.p50, ioc.p50);
  table.row("p99 latency us", ours.p99, ioc.p99);
  table.row("server CPU us per put", ours.cpuPerPut, ioc.cpuPerPut);
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.3f", ours.commitsPerPut);
  table.row("record commits per put (journal entries)", figure, "-");
  std::snprintf(figure, sizeof figure, "%.3f", ours.replacementsPerPut);
  table.row("record text replacements per put (inotify)", figure, "-");
  std::snprintf(figure, sizeof figure, "%.1f (before %.0f, after %.0f)", write, before, after);
  table.row("one in-place write + fdatasync there during ours, p50 us", figure, "-");
  // Each client's put waits for one such write at least: no more than one
  // put per client per write.
  std::snprintf(figure, sizeof figure, "%.0f", count * 1e6 / write);
  table.row("the disk's bound: clients / that write, puts/s", figure, "-");
  // With one put outstanding, a client's next put waits for its answer: a
  // durable put takes what the IOC's took at this many clients and one such
  // write more, however many puts share the write.
  if (ioc.putsPerSecond > 0) {
    const double withTurnAround = count / (count / ioc.putsPerSecond + write * 1e-6);
    std::snprintf(figure, sizeof figure, "%.0f (%.2f)", withTurnAround,
                  withTurnAround / ioc.putsPerSecond);
    table.row("clients / (softIoc's time a put + that write), puts/s (of softIoc's)", figure,
              "-");
    std::snprintf(figure, sizeof figure, "%.2f", ours.putsPerSecond / withTurnAround);
    table.row("ours / that bound", figure, "-");
    state.counters["bound_with_turnaround"] = withTurnAround;
  }
  std::snprintf(figure, sizeof figure, "%.2f", (ours.p50 - ioc.p50) / write);
  table.row("p50 beyond softIoc's, in disk writes", figure, "-");
  std::snprintf(figure, sizeof figure, "%.1f", replacement);
  table.row("one replacement of a file there, p50 us", figure, "-");
  table.print();
  state.counters["ours_puts_per_s"] = ours.putsPerSecond;
  state.counters["ioc_puts_per_s"] = ioc.putsPerSecond;
  state.counters["ours_p99_us"] = ours.p99;
  state.counters["ioc_p99_us"] = ioc.p99;
  state.counters["replacements_per_put"] = ours.replacementsPerPut;
  state.counters["commits_per_put"] = ours.commitsPerPut;
  state.counters["disk_write_us"] = write;
}

// --- plain puts, then a get ---------------------------------------------------

// The median time of three rounds; negative when a round failed.
double plainPuts(const Server& server, std::string* error, double* replacements,
                 double* commits) {
  std::unique_ptr<Replacements> renames;
  if (!server.logs.empty()) renames = std::make_unique<Replacements>(server.logs);
  const long committed = server.logs.empty() ? 0 : journalNumber(server.logs);
  auto c = clients(server, {"plain", std::to_string(kPlainPuts), std::string(kPrefix) + "0", "3"});
  std::vector<double> ms;
  std::string line;
  if (!c->next("ready", 60)) {
    *error += std::string(server.name) + ": client did not connect: " + c->passed();
    return -1;
  }
  while (ms.size() < 3 && c->next("plain ", 600, &line)) {
    if (field(line, "got_last") != 1) {
      *error += std::string(server.name) + ": the get did not return the last put: " + line;
      return -1;
    }
    ms.push_back(field(line, "ms"));
  }
  if (ms.size() < 3) {
    *error += std::string(server.name) + ": puts failed: " + c->passed();
    return -1;
  }
  if (renames) *replacements = renames->count() / 3.0;
  if (!server.logs.empty()) *commits = (journalNumber(server.logs) - committed) / 3.0;
  std::sort(ms.begin(), ms.end());
  return ms[1];
}

// Threads that keep processors busy while they live, for two minutes at
// most: a loaded machine's time-sharing threads beside the servers.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    const auto end = Clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < count; ++i)
      m_threads.emplace_back([this, end] {
        while (!m_stop.load(std::memory_order_relaxed) && Clock::now() < end) {
        }
      });
  }
  ~BusyLoops() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

void BM_PlainPutsThenGet(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  WorkFolder dir;
  Servers servers(dir.path());
  if (!servers.error.empty()) return state.SkipWithError(servers.error.c_str());
  BusyLoops load(loops);
  // A moment for the load average to show the loops.
  if (loops > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
  Table table(std::to_string(kPlainPuts) +
                  " plain puts of one channel, then a get (median of 3), " + std::to_string(loops) +
                  " busy loops beside",
              dir.path());
  double ours = 0, ioc = 0, replacements = -1, commits = -1;
  std::string error;
  for (auto _ : state) {
    ioc = plainPuts(servers.ioc(), &error, &replacements, &commits);
    ours = plainPuts(servers.ours(), &error, &replacements, &commits);
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  table.row("ms until the get returns the last value", ours, ioc);
  table.row("puts/s", kPlainPuts * 1e3 / ours, kPlainPuts * 1e3 / ioc);
  char replaced[32];
  std::snprintf(replaced, sizeof replaced, "%.1f", replacements);
  table.row("record text replacements per round (inotify)", replaced, "-");
  std::snprintf(replaced, sizeof replaced, "%.1f", commits);
  table.row("record commits per round (journal entries)", replaced, "-");
  table.print();
  state.counters["ours_ms"] = ours;
  state.counters["ioc_ms"] = ioc;
}

// --- a frozen disk ------------------------------------------------------------

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A small ext4 file system in an image file, mounted, unmounted and removed
// with this object: the only one the benchmark ever freezes.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const fs::path& dir) : m_image(dir / "frozen.img"), m_mount(dir / "mnt") {
    fs::create_directories(m_mount);
    std::ofstream(m_image).close();
    fs::resize_file(m_image, 64 << 20);
    if (!run("mkfs.ext4 -q -F " + quoted(m_image))) {
      error = "mkfs.ext4 failed";
      return;
    }
    if (!run("mount -o loop " + quoted(m_image) + " " + quoted(m_mount))) {
      error = "mounting a loop file system failed";
      return;
    }
    struct stat inner {
    }, outer{};
    m_mounted = stat(m_mount.c_str(), &inner) == 0 && stat(dir.c_str(), &outer) == 0 &&
                inner.st_dev != outer.st_dev;
    if (!m_mounted) error = "the loop file system is not where it was mounted";
  }
  ~LoopFileSystem() {
    for (int i = 0; m_mounted && i < 50 && !run("umount " + quoted(m_mount)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ignored;
    fs::remove(m_image, ignored);
  }
  const fs::path& mount() const { return m_mount; }
  bool mounted() const { return m_mounted; }
  std::string error;

 private:
  fs::path m_image, m_mount;
  bool m_mounted = false;
};

// Freezes the file system for kFreezeSeconds. The thaw is a child's of its
// own group, so that it comes even when the benchmark is stopped meanwhile.
class Freeze {
 public:
  explicit Freeze(const LoopFileSystem& target)
      : m_mount(target.mount()),
        m_child("/bin/sh",
                {"-c",
                 "fsfreeze -f \"$0\" && echo frozen $(date +%s%N) && sleep $1; fsfreeze -u \"$0\";"
                 " echo thawed $(date +%s%N)",
                 m_mount.string(), std::to_string(kFreezeSeconds)},
                fs::current_path()) {}
  ~Freeze() {
    if (!thawed()) run("fsfreeze -u " + quoted(m_mount));
  }
  bool frozen() { return m_child.next("frozen ", 60, &m_frozenLine); }
  bool thawed() {
    if (!m_thawed) m_thawed = m_child.next("thawed ", kFreezeSeconds + 60, &m_thawedLine);
    return m_thawed;
  }
  // How long the file system was frozen, by the clock of the child's shell.
  double frozenMs() {
    if (!thawed()) return -1;
    return (std::stod(m_thawedLine.substr(7)) - std::stod(m_frozenLine.substr(7))) * 1e-6;
  }

 private:
  fs::path m_mount;
  Program m_child;
  std::string m_frozenLine, m_thawedLine;
  bool m_thawed = false;
};

// How long each client's step took, in ms, its failure said; and how long
// the freeze lasted.
std::map<std::string, std::string> whileFrozen(const Server& server, const LoopFileSystem& target,
                                               std::string* error) {
  std::map<std::string, std::string> steps;
  auto c = clients(server, {"frozen", kPrefix});
  if (!c->next("ready", 60)) {
    *error += std::string(server.name) + ": clients did not connect: " + c->passed();
    return steps;
  }
  Freeze freeze(target);
  if (!freeze.frozen()) {
    *error += "fsfreeze failed";
    return steps;
  }
  c->send("go");
  std::string line;
  while (c->next("", kFreezeSeconds + 120, &line) && line != "done") {
    if (line.compare(0, 3, "op ") != 0) continue;
    const std::string name = line.substr(3, line.find(' ', 3) - 3);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.0f", field(line, "ms"));
    const size_t wrong = line.find(" (");
    steps[name] = ms + (wrong == std::string::npos ? "" : line.substr(wrong));
  }
  if (line != "done") *error += std::string(server.name) + ": clients did not end: " + c->passed();
  steps["(frozen for)"] = std::to_string(static_cast<int>(freeze.frozenMs()));
  return steps;
}

void BM_FrozenDisk(benchmark::State& state) {
  WorkFolder dir;
  LoopFileSystem target(dir.path());
  if (!target.error.empty()) return state.SkipWithError(target.error.c_str());
  Table table("a frozen disk: ms each request took, all sent as the folders froze for " +
                  std::to_string(kFreezeSeconds) + " s",
              target.mount());
  std::map<std::string, std::string> ours, ioc;
  std::string error;
  {
    Servers servers(target.mount());
    if (!servers.error.empty()) return state.SkipWithError(servers.error.c_str());
    for (auto _ : state) {
      ioc = whileFrozen(servers.ioc(), target, &error);
      ours = whileFrozen(servers.ours(), target, &error);
    }
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  for (const auto& [step, ms] : ours) table.row(step, ms, ioc[step]);
  table.print();
}

}  // namespace

// A main of its own: without softIoc the program says so in one line and
// measures nothing.
int main(int argc, char** argv) {
  if (softIoc().empty()) {
    std::fprintf(stderr,
                 "bench_record_vs_ioc: skipped, no softIoc (set SOFTIOC, or build EPICS base "
                 "with the anchor's ca-vs-ioc)\n");
    return 0;
  }
  benchmark::RegisterBenchmark("BM_CompletionPuts", BM_CompletionPuts)
      ->Arg(1)
      ->Arg(8)
      ->Arg(50)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_PlainPutsThenGet", BM_PlainPutsThenGet)
      ->Arg(0)
      ->Arg(20)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  if (geteuid() != 0)
    std::fprintf(stderr,
                 "bench_record_vs_ioc: BM_FrozenDisk skipped, it needs root (a loop-mounted "
                 "file system, fsfreeze)\n");
  else
    benchmark::RegisterBenchmark("BM_FrozenDisk", BM_FrozenDisk)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
