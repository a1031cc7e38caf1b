// The real ostroserver keeping what Channel Access clients wrote to memory
// channels through a SIGKILL, and starting from a record file it cannot trust
// whole: one line, the file kept aside, the rest served. With the record's
// disk held, only a completion put's answer waits, and the puts made
// meanwhile share one replacement of the file; a value the record holds that
// no client could write now is not given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KELTimer.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "core/operatorrecord.h"

namespace operatorrecordservertest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;

// Whether the server said its record stalls (a replacement the disk held
// past the record's bound) by `ms` (testsupport::stampMs): it answers what
// waited just before it logs that, so the line may come moments after.
// Lines before the from-th are not looked at.
bool saidStalledBy(ServerProcess& server, int64_t ms, size_t from = 0) {
  const int64_t stalled =
      server.stampOf("cannot be written (the disk has not finished writing it", from);
  return stalled >= 0 && stalled <= ms + 500;
}

// The same memory block under both engines that keep a record: the
// simulation echoes a write itself, under "vantor" the block does.
struct engine {
  const char* type;
  const char* hardware;
  const char* started;
};
const engine kSimulation{"simulation", "", "Simulation system successfully started"};
const engine kVantor{"vantor", "<loopcontrollers/>", "Vantor system successfully started"};

// Eight more cells, c0 to c7, one for each of eight clients.
const int kClients = 8;

std::string description(const engine& e) {
  std::string cells;
  for (int i = 0; i < kClients; ++i)
    cells += "<channel name=\"c" + std::to_string(i) + "\" wire=\"analog_out_" +
             std::to_string(4 + i) + "\"/>";
  return std::string("<system type=\"") + e.type + "\">" + e.hardware + R"(<interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="11"><channels>
    <channel name="free1" wire="analog_out_1" limitLow="0" limitHigh="200"/>
    <channel name="mode" wire="int_out_2"/>
    <channel name="label" wire="string_out_3"/>)" +
         cells + R"(
  </channels></memblock>
</devices></interpreter></system>)";
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events of a "watch" answer, "value/severity/status/stamp" each.
std::vector<std::string> eventsOf(const std::string& answer) {
  std::vector<std::string> out;
  if (answer.rfind("values=", 0) != 0) return out;
  std::stringstream rest(answer.substr(7));
  std::string event;
  while (std::getline(rest, event, '|')) out.push_back(event);
  return out;
}

class OperatorRecordServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_dir.path() / "logs"); }
  void describe(const engine& e) {
    m_engine = e;
    std::ofstream(config()) << description(e);
  }
  fs::path config() const { return m_dir.path() / "system.xml"; }
  fs::path record() const { return m_dir.path() / "logs" / "system.record"; }
  // What the next start would read from the record's files now, as text.
  std::string onDisk() const {
    using interpreter_X5::operatorrecord;
    operatorrecord::channeltypes channels{
        {"free1", KEL_ChannelAnalog}, {"mode", KEL_ChannelInteger}, {"label", KEL_ChannelString}};
    for (int i = 0; i < kClients; ++i) channels["c" + std::to_string(i)] = KEL_ChannelAnalog;
    return operatorrecord::textOf(config().string(),
                                  operatorrecord::onDisk(record(), config(), channels), channels);
  }
  // A clean start and stop: the record's text holds everything, its journal nothing.
  void startAndStop() {
    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  // The disk the record of a server started now stands in: held while the
  // file "hold" exists, each replacement tried a line of "journal".
  testsupport::ScopedEnv standInDisk() const {
    return testsupport::ScopedEnv(
        {{"OSTRO_TEST_RECORD_HOLD", (m_dir.path() / "hold").string()},
         {"OSTRO_TEST_RECORD_JOURNAL", (m_dir.path() / "journal").string()}});
  }

  // A server to which a client wrote free1 2.5, mode 5 and label "left
  // here", killed with SIGKILL.
  void writeAndKill() {
    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
    EXPECT_TRUE(server.hasLine("No operator record was kept yet for " + config().string() +
                               ": one is kept from now on, at " + record().string()));
    testsupport::PyCaClient client(m_env.port(), m_env.repeater());
    EXPECT_EQ(client.call("putw free1 6 2.5"), "status=1");
    EXPECT_EQ(client.call("putw mode 5 5"), "status=1");
    EXPECT_EQ(client.call("putw label 0 left_here"), "status=1");
    // A put is answered once kept, or once the disk stalled past the
    // record's bound (a loaded machine's), and then kept only when the
    // record is written again: killed only once the files hold them.
    EXPECT_TRUE(testsupport::eventually([&] {
      const std::string kept = onDisk();
      return kept.find(" free1 analog 6 2.5\n") != std::string::npos &&
             kept.find("left_here") != std::string::npos;
    })) << server.tail();
    server.signal(SIGKILL);
    server.waitForExit();
  }

  // Every event a client subscribed before the channel connected sees,
  // once it saw the first.
  std::vector<std::string> firstEvents(testsupport::PyCaClient& client, const std::string& name) {
    EXPECT_EQ(client.call("prewatch " + name + " " + name + " 5"), "ok");
    EXPECT_EQ(client.call("connect " + name).rfind("native=", 0), 0u);
    return eventsOf(client.call("events " + name + " 1"));
  }

  testsupport::TempDir m_dir{"ostro-record-server"};
  engine m_engine = kSimulation;
  testsupport::LoopbackEnv m_env;
};

TEST_F(OperatorRecordServerTest, MemoryChannelsReadWhatClientsLeftAfterTheServerWasKilled) {
  for (const engine& e : {kSimulation, kVantor}) {
    SCOPED_TRACE(e.type);
    fs::remove(record());
    describe(e);
    writeAndKill();
    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(e.started)) << server.tail();
    EXPECT_TRUE(server.hasLine("Operator record " + record().string() + " read: 3 entries"));
    EXPECT_TRUE(
        server.hasLine("Operator record: given back free1 2.5, mode 5, label \"left_here\""))
        << server.tail();
    EXPECT_FALSE(server.hasLine("[ALERT]")) << server.tail();
    testsupport::PyCaClient client(m_env.port(), m_env.repeater());
    // The first value a client ever sees is the one left, out of alarm: no 0.
    const std::vector<std::string> events = firstEvents(client, "free1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].substr(0, events[0].rfind('/')), "2.5/0/0") << events[0];
    EXPECT_EQ(client.call("get mode 5"), "value=5");
    EXPECT_EQ(client.call("get label 0"), "value=left_here");
    for (const std::string& event : eventsOf(client.call("events free1 1")))
      EXPECT_EQ(event.rfind("2.5/", 0), 0u) << event;

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
}

TEST_F(OperatorRecordServerTest, ARecordFileItCannotTrustIsOneLineKeptAsideAndTheServerServes) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& text)> spoil;
    const char* says;   // what the line says of the file
    const char* free1;  // what free1 reads then
    const char* label;  // and label
  } cases[] = {
      {"cut in half",
       [](const std::string& text) { return text.substr(0, text.find(" label ") + 3); },
       "is cut short (no end line): only the lines before the cut are used; 2 entries used",
       "value=2.5", "value="},
      {"another description's, naming a channel this one has not",
       [this](const std::string& text) {
         const std::string path = config().string();
         std::string other = text;
         other.replace(other.find(path), path.size(), "/elsewhere/system.xml");
         return other.replace(other.rfind("end\n"), 4, "v 99 free2 analog 6 1\nend\n");
       },
       "is the record of another description (/elsewhere/system.xml); nothing of it is used",
       "value=0", "value="},
      {"garbage", [](const std::string&) { return std::string("\x01\x02 not a record\n"); },
       "is not an operator record; nothing of it is used", "value=0", "value="},
  };
  describe(kVantor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record());
    writeAndKill();
    startAndStop();
    const std::string spoilt = c.spoil(readAll(record()));
    std::ofstream(record(), std::ios::binary | std::ios::trunc) << spoilt;

    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
    const std::string head =
        "Operator record " + record().string() + ": " + c.says + "; the file is kept aside as ";
    std::string aside;
    for (const std::string& line : server.texts())
      if (line.rfind(head, 0) == 0) aside = line.substr(head.size());
    ASSERT_FALSE(aside.empty()) << server.tail();
    EXPECT_EQ(readAll(aside), spoilt);
    testsupport::PyCaClient client(m_env.port(), m_env.repeater());
    EXPECT_EQ(client.call("get free1 6"), c.free1);
    EXPECT_EQ(client.call("get label 0"), c.label);
    // It serves and keeps what is written now (at once but where a loaded
    // machine's disk outlasts the record's stall bound).
    EXPECT_EQ(client.call("putw free1 6 7.5"), "status=1");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return onDisk().find("free1 analog 6 7.5\n") != std::string::npos; }));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    fs::remove(aside);
  }
}

std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream text(readAll(path));
  for (std::string line; std::getline(text, line);) out.push_back(line);
  return out;
}

// The server on a disk that refuses its record (its own stand-in for a full
// one): clients' writes are answered, one alert each way, the file is tried
// again every second with no write to make it, and once the disk takes it
// what clients wrote meanwhile is on disk: a kill then loses nothing.
TEST_F(OperatorRecordServerTest, ADiskThatRefusesTheRecordLosesNoWriteOnceItTakesItAgain) {
  const fs::path fail = m_dir.path() / "fail", journal = m_dir.path() / "journal";
  testsupport::ScopedEnv env(
      {{"OSTRO_TEST_RECORD_FAIL", fail.string()}, {"OSTRO_TEST_RECORD_JOURNAL", journal.string()}});
  const std::string notKept = "[ALERT] Operator record " + record().string() +
                              " cannot be written (No space left on device): writes are applied "
                              "and answered but not kept through a restart; tried again every "
                              "second";
  const std::string keptAgain = "[ALERT] Operator record " + record().string() +
                                " written again: what clients wrote meanwhile is kept";
  describe(kVantor);
  {
    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
    testsupport::PyCaClient client(m_env.port(), m_env.repeater());
    std::ofstream(fail) << "ENOSPC";
    EXPECT_EQ(client.call("putw free1 6 2.5"), "status=1");
    ASSERT_TRUE(server.waitForLine(notKept)) << server.tail();
    for (int n = 1; n <= 5; ++n)
      EXPECT_EQ(client.call("putw mode 5 " + std::to_string(n)), "status=1");
    // Tried again, and again, with no write.
    const size_t tried = linesOf(journal).size();
    ASSERT_TRUE(testsupport::eventually([&] { return linesOf(journal).size() >= tried + 2; }));
    const std::vector<std::string> lines = linesOf(journal);
    for (size_t i = tried - 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], std::to_string(i + 1) + " failed ENOSPC");
    // A start that stalled on a loaded disk has its own pair of alerts:
    // the refusal's end is the "written again" after it.
    const size_t againBefore = server.countLines(keptAgain);
    fs::remove(fail);
    ASSERT_TRUE(testsupport::eventually([&] { return server.countLines(keptAgain) > againBefore; }))
        << server.tail();
    const std::string text = onDisk();
    EXPECT_NE(text.find(" free1 analog 6 2.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" mode integer 7 5\n"), std::string::npos) << text;
    EXPECT_EQ(server.countLines(notKept), 1u) << server.tail();
    EXPECT_EQ(server.countLines(keptAgain), againBefore + 1) << server.tail();
    server.signal(SIGKILL);
    server.waitForExit();
  }
  ServerProcess server(m_dir.path(), {config().string()});
  ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
  testsupport::PyCaClient client(m_env.port(), m_env.repeater());
  EXPECT_EQ(client.call("get free1 6"), "value=2.5");
  EXPECT_EQ(client.call("get mode 5"), "value=5");
  EXPECT_FALSE(server.hasLine("[ALERT]")) << server.tail();
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);
}

// The record's disk held (the server's stand-in): each write is applied and
// shown at once; only a completion put's answer waits, for the replacement
// of the file that holds it (or the record's stall bound, which it says);
// a plain put and a get after it are not held.
TEST_F(OperatorRecordServerTest, AWriteIsShownAtOnceAndOnlyItsAnswerWaitsForTheDisk) {
  const testsupport::ScopedEnv env = standInDisk();
  const fs::path hold = m_dir.path() / "hold", journal = m_dir.path() / "journal";
  describe(kVantor);
  ServerProcess server(m_dir.path(), {config().string()});
  ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
  testsupport::PyCaClient writer(m_env.port(), m_env.repeater());
  testsupport::PyCaClient other(m_env.port(), m_env.repeater());
  for (const char* name : {"free1", "mode"}) {
    ASSERT_EQ(writer.call(std::string("connect ") + name).rfind("native=", 0), 0u);
    ASSERT_EQ(other.call(std::string("connect ") + name).rfind("native=", 0), 0u);
  }
  // A start that stalled on a loaded disk says so too: only a stall of this
  // write counts.
  const size_t before = server.lines().size();
  std::ofstream(hold).close();
  auto answer = std::async(std::launch::async, [&] { return writer.call("putw free1 6 2.5"); });
  // Shown to another client at once, while its answer waits: a read behind
  // the write waits for its application, not for its answer (as it would up
  // to half a second, or until the record said it stalls).
  int64_t shownAt = -1;
  for (int round = 0; round < 50 && shownAt < 0; ++round) {
    const auto began = std::chrono::steady_clock::now();
    const bool shown = other.call("get free1 6") == "value=2.5";
    if (shown && std::chrono::steady_clock::now() - began < std::chrono::milliseconds(250))
      shownAt = testsupport::stampMs(KELTimer::GetDateString());
  }
  ASSERT_GE(shownAt, 0) << "no read showed the write at once";
  const int64_t stalled =
      server.stampOf("cannot be written (the disk has not finished writing it", before);
  EXPECT_TRUE(stalled < 0 || shownAt + 100 < stalled)
      << "the write was shown at once only once its answer had come";
  // A plain put and a get behind it (caput's order) wait for nothing.
  EXPECT_EQ(other.call("caput mode 5 7"), "value=7");
  EXPECT_EQ(other.call("get mode 5"), "value=7");
  // Answered meanwhile only once the record stalled.
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_TRUE(saidStalledBy(server, testsupport::stampMs(KELTimer::GetDateString()), before))
        << "answered while the record's disk is held, before its stall bound";
  }
  fs::remove(hold);
  EXPECT_EQ(answer.get(), "status=1");
  EXPECT_TRUE(testsupport::eventually(
      [&] { return onDisk().find(" free1 analog 6 2.5\n") != std::string::npos; }));
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);
}

// What a killed replacement left beside the record, on a disk that is held,
// does not hold the start: the server serves while the disk still holds its
// removal, which comes once the disk takes it; an operator's copy of the
// record beside it stays.
TEST_F(OperatorRecordServerTest, AStartWithALeftoverOnAHeldDiskServesWhileTheDiskIsHeld) {
  describe(kVantor);
  writeAndKill();
  const fs::path leftover = record().string() + ".tmp-ostroserver-Ab12Cd";
  const fs::path backup = record().string() + ".backup";
  std::ofstream(leftover) << "ostroserver operator record 1\n";
  std::ofstream(backup) << readAll(record());
  // The kill may have cut a replacement of its own short (the text's, each
  // second while writes come): its file is a leftover too.
  const auto leftovers = [&] {
    std::vector<fs::path> found;
    for (const fs::directory_entry& at : fs::directory_iterator(record().parent_path()))
      if (at.path().filename().string().find(".tmp-ostroserver-") != std::string::npos)
        found.push_back(at.path());
    return found;
  };
  const size_t left = leftovers().size();
  ASSERT_GE(left, 1u);
  const testsupport::ScopedEnv env = standInDisk();
  const fs::path hold = m_dir.path() / "hold";
  std::ofstream(hold).close();
  struct release {
    fs::path hold;
    ~release() { fs::remove(hold); }
  } releaseAtEnd{hold};
  ServerProcess server(m_dir.path(), {config().string()});
  ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
  testsupport::PyCaClient client(m_env.port(), m_env.repeater());
  EXPECT_EQ(client.call("get mode 5"), "value=5");
  EXPECT_TRUE(fs::exists(leftover)) << "the disk was not held";
  fs::remove(hold);
  EXPECT_TRUE(testsupport::eventually([&] { return leftovers().empty(); }))
      << testing::PrintToString(leftovers());
  EXPECT_TRUE(testsupport::eventually([&] {
    return server.hasLine(
        "Operator record " + record().string() + ": " +
        (left == 1 ? std::string("1 temporary file") : std::to_string(left) + " temporary files") +
        " of replacements cut short removed");
  })) << server.tail();
  EXPECT_TRUE(fs::exists(backup));
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);
  EXPECT_TRUE(fs::exists(backup));
}

// Completion puts of eight clients made while one replacement of the file is
// held all share the next.
TEST_F(OperatorRecordServerTest, PutsMadeWhileAReplacementIsHeldShareTheNext) {
  const testsupport::ScopedEnv env = standInDisk();
  const fs::path hold = m_dir.path() / "hold", journal = m_dir.path() / "journal";
  describe(kVantor);
  ServerProcess server(m_dir.path(), {config().string()});
  ASSERT_TRUE(server.waitForLine(m_engine.started)) << server.tail();
  std::vector<std::unique_ptr<testsupport::PyCaClient>> clients;
  for (int i = 0; i <= kClients; ++i)
    clients.push_back(std::make_unique<testsupport::PyCaClient>(m_env.port(), m_env.repeater()));
  const auto name = [](int i) {
    return i == 0 ? std::string("free1") : "c" + std::to_string(i - 1);
  };
  for (int i = 0; i <= kClients; ++i)
    ASSERT_EQ(clients[i]->call("connect " + name(i)).rfind("native=", 0), 0u);
  testsupport::PyCaClient reader(m_env.port(), m_env.repeater());

  std::ofstream(hold).close();
  std::vector<std::future<std::string>> answers;
  const auto put = [&](int i) {
    answers.push_back(std::async(std::launch::async, [&clients, i, n = name(i)] {
      return clients[i]->call("putw " + n + " 6 " + std::to_string(i + 1));
    }));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return reader.call("get " + name(i) + " 6") == "value=" + std::to_string(i + 1); }));
  };
  // The first, whose replacement the disk holds; then the eight.
  put(0);
  for (int i = 1; i <= kClients; ++i) put(i);
  const size_t before = linesOf(journal).size();
  fs::remove(hold);
  for (auto& a : answers) EXPECT_EQ(a.get(), "status=1");
  // The held replacement, then one for all that came meanwhile.
  EXPECT_LE(linesOf(journal).size() - before, 2u) << readAll(journal);
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);
}

// A script's write is shown at once, and returns to the script (its next
// line runs) once the file holds it, or once the record said it stalls.
TEST_F(OperatorRecordServerTest, AScriptsWriteReturnsOnceTheFileHoldsIt) {
  const testsupport::ScopedEnv env = standInDisk();
  const fs::path hold = m_dir.path() / "hold";
  std::ofstream(config()) << R"(<system type="vantor"><loopcontrollers/><interpreter><devices>
  <epicscas name="cas"/>
  <script name="scr" type="script"><channels>
    <channel name="scr_run" wire="string_out_run_script_file"/>
  </channels></script>
  <memblock name="mb" type="memblock" size="1"><channels>
    <channel name="free1" wire="analog_out_1"/>
  </channels></memblock>
</devices></interpreter></system>)";
  std::ofstream(m_dir.path() / "job.py") << "p = libvantor_py.pythonvariant()\n"
                                            "p.analog = 2.5\n"
                                            "libvantor_py.pythonutilities.setChannel('free1', p)\n"
                                            "print('written')\n";
  ServerProcess server(m_dir.path(), {config().string()});
  ASSERT_TRUE(server.waitForLine(kVantor.started)) << server.tail();
  testsupport::PyCaClient client(m_env.port(), m_env.repeater());
  std::ofstream(hold).close();
  EXPECT_EQ(client.call("putw scr_run 0 job.py"), "status=1");
  EXPECT_TRUE(testsupport::eventually([&] { return client.call("get free1 6") == "value=2.5"; }));
  const int64_t released = testsupport::stampMs(KELTimer::GetDateString());
  fs::remove(hold);
  const int64_t written = server.stampOf("[PYTHON LOG]: written");
  ASSERT_GE(written, 0) << server.tail();
  // Before the disk was let go only once the record stalled.
  if (written < released) {
    EXPECT_TRUE(saidStalledBy(server, written))
        << "the script went on while the record's disk was held";
  }
  EXPECT_TRUE(testsupport::eventually(
      [&] { return onDisk().find(" free1 analog 6 2.5\n") != std::string::npos; }));
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0);
}

// A value the record holds that a client's write of it would have been
// refused (beyond the limits the description gives today, NaN, infinite, a
// real number for an integer channel, as a hand-edited line may hold): not
// given back, one line naming each, the channel in alarm, saying why, until
// a client writes it, under both engines (the simulation's steps included),
// to a monitor subscribed before and to every read.
TEST_F(OperatorRecordServerTest, AValueAClientCouldNotWriteIsNotGivenBackAndInAlarmUntilWritten) {
  for (const engine& e : {kVantor, kSimulation}) {
    SCOPED_TRACE(e.type);
    describe(e);
    std::ofstream(record()) << "ostroserver operator record 1\ndescription " << config().string()
                            << "\nv 1 free1 analog 6 250\nv 2 c0 analog 6 nan:7fc00000\n"
                               "v 3 c1 analog 6 -inf\nv 4 label string A \"kept\"\n"
                               "v 5 mode integer 5 2.5\nend\n";
    ServerProcess server(m_dir.path(), {config().string()});
    ASSERT_TRUE(server.waitForLine(e.started)) << server.tail();
    const std::string outside = "Data outside of soft limits";
    EXPECT_TRUE(server.hasLine("Operator record: given back label \"kept\"; refused free1 250 (" +
                               outside + " (limitLow: 0 limitHigh: 200)), c0 nan (" + outside +
                               "), c1 -inf (" + outside + "), mode 2.5 (not an integer)"))
        << server.tail();
    testsupport::PyCaClient client(m_env.port(), m_env.repeater());
    // As DBR_TIME_STRING (14) or DBR_TIME_DOUBLE (20).
    const auto severity = [&](const std::string& name) {
      const std::string answer = client.call("get " + name + (name == "label" ? " 14" : " 20"));
      const size_t at = answer.find("severity=");
      return at == std::string::npos ? answer : answer.substr(at + 9, 1);
    };
    EXPECT_EQ(severity("label"), "0");
    for (const char* name : {"free1", "c0", "c1", "mode"})
      ASSERT_EQ(client.call(std::string("watch ") + name + " " + name + " 5"), "ok");
    // Many steps of the simulation later, still in alarm.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* name : {"free1", "c0", "c1", "mode"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(severity(name), "3");
      const std::vector<std::string> before =
          eventsOf(client.call(std::string("events ") + name + " 1"));
      EXPECT_EQ(client.call(std::string("putw ") + name + " 6 5"), "status=1");
      EXPECT_EQ(severity(name), "0");
      // The monitor: in alarm from its first event until the write.
      const std::vector<std::string> events = eventsOf(
          client.call(std::string("events ") + name + " " + std::to_string(before.size() + 1)));
      ASSERT_GT(events.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i)
        EXPECT_NE(events[i].find("/3/"), std::string::npos) << events[i];
      EXPECT_NE(events.back().find("/0/"), std::string::npos) << events.back();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
}

}  // namespace

}  // namespace operatorrecordservertest_cpp
