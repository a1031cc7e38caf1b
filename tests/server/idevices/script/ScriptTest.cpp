// The script IDevice and the channel access of scripts, with real script
// files run by the embedded interpreter inside the test process.
#include <Python.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ScriptFixture.h"

namespace scripttest_cpp {

namespace {

using namespace scripttest;

const char* const kScriptDevice = R"(
  <script name="scr" type="script"><channels>
    <channel name="scr_running" wire="string_in_script_running"/>
    <channel name="scr_run" wire="string_out_run_script_file"/>
    <channel name="scr_stop" wire="digital_out_stop_script"/>
    <channel name="scr_gate1" wire="digital_out_1"/>
    <channel name="scr_gate2" wire="digital_out_2"/>
    <channel name="scr_s1" wire="string_out_1"/>
    <channel name="scr_a1" wire="analog_out_1"/>
  </channels></script>)";

const char* const kMemblock = R"(
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="aout" wire="analog_out_1" limitLow="0" limitHigh="10"/>
    <channel name="ain" wire="analog_in_1" scaleB="2" scaleC="0.5"/>
    <channel name="ain2" wire="analog_in_2"/>
    <channel name="aout2" wire="analog_out_2" scaleB="2" scaleC="0.5"/>
    <channel name="dout" wire="digital_out_1"/>
    <channel name="din" wire="digital_in_1"/>
    <channel name="sout" wire="string_out_1"/>
    <channel name="sout2" wire="string_out_2"/>
    <channel name="sin" wire="string_in_1"/>
    <channel name="iout" wire="int_out_1"/>
    <channel name="var" wire="variant_out_1"/>
  </channels></memblock>)";

// Counts the client writes that reach a channel's service handlers.
class WriteCounter : public KELServiceHandler<channels::channel> {
 public:
  void serviceSet(channels::channel&) override { ++m_count; }
  int count() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{0};
};

// Refuses every client write, as a device that answered an error does.
class Refuser : public KELServiceHandler<channels::channel> {
 public:
  void serviceSet(channels::channel&) override { KELWriteVerdict::refuse(); }
};

// Every value a channel was given, as text.
class TextRecorder : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_values.push_back(c.stringValue());
  }
  // The values with repeats of the same value folded into one.
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> folded;
    for (const std::string& v : m_values)
      if (folded.empty() || folded.back() != v) folded.push_back(v);
    return folded;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_values.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_values.empty() ? std::string("<none>") : m_values.back();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_values;
};

using ScriptTest = ScriptFixture;

// The lines a script printed.
std::vector<std::string> printed() { return LogLines::after("[PYTHON LOG]: "); }

bool hasPrinted(const std::string& text) {
  for (const std::string& line : printed())
    if (line == text) return true;
  return false;
}

TEST_F(ScriptTest, OutputAndErrorsOfAScriptReachTheLogLineByLine) {
  load(kScriptDevice);
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> logged;  // lines printed, in order
    const char* firstError;           // the first error line, or null
    const char* lastError;            // how the last error line begins, or null for none
  };
  const Case cases[] = {
      {"print", "print('hello')\nprint(6 * 7)\n", {"hello", "42"}, nullptr, nullptr},
      {"one print of several parts", "print('set', True)\n", {"set True"}, nullptr, nullptr},
      {"line ends within and across writes, the last part at the end",
       "import sys\nsys.stdout.write('a\\nb')\nsys.stdout.write('c\\n\\nd')\n",
       {"a", "bc", "", "d"},
       nullptr,
       nullptr},
      // flush() does not end a line: print goes on with it.
      {"writers of Python 3",
       "import sys\nn = sys.stdout.write('abc')\nsys.stdout.flush()\nprint(n)\n"
       "m = sys.stderr.write('oops')\nsys.stderr.flush()\nprint(m)\n",
       {"abc3", "4"},
       "oops",
       "oops"},
      {"raise",
       "print('before')\nraise ValueError('boom')\nprint('after')\n",
       {"before"},
       "Traceback (most recent call last):",
       "ValueError: boom"},
      {"syntax error", "print('never'\n", {}, nullptr, "SyntaxError"},
      // sys.exit ends the script, not the server.
      {"sys.exit",
       "import sys\nprint('leaving')\nsys.exit()\nprint('not reached')\n",
       {"leaving"},
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::clear();
    script::executeScriptFile(writeScript("case.py", c.text).string());
    EXPECT_EQ(printed(), c.logged);
    const std::vector<std::string> errors = LogLines::after("[PYTHON ERROR]: ");
    std::string joined;
    for (const std::string& e : errors) joined += e + "|";
    if (c.lastError == nullptr) {
      EXPECT_TRUE(errors.empty()) << joined;
      continue;
    }
    ASSERT_FALSE(errors.empty());
    if (c.firstError != nullptr) {
      EXPECT_EQ(errors.front(), c.firstError) << joined;
    }
    EXPECT_EQ(errors.back().rfind(c.lastError, 0), 0u) << joined;
    for (const std::string& e : errors) {
      EXPECT_FALSE(e.empty()) << joined;
      EXPECT_EQ(e.find('\n'), std::string::npos) << joined;
    }
  }
  // Module-level names of every run share one namespace.
  script::executeScriptFile(writeScript("set.py", "shared_value = 17\n").string());
  LogLines::clear();
  script::executeScriptFile(writeScript("get.py", "print(shared_value)\n").string());
  EXPECT_EQ(printed(), std::vector<std::string>{"17"});
}

// Output and errors reach the log in the order the script wrote them: a
// line one stream left open is logged as the other is written (an error, a
// traceback, the exit's message), not when the run ends.
TEST_F(ScriptTest, OutputAndErrorsAreLoggedInTheOrderTheScriptWroteThem) {
  load(kScriptDevice);
  const struct {
    const char* what;
    const char* text;
    std::vector<std::string> first;  // the first lines, in order
    bool more;                       // a traceback follows
  } cases[] = {
      {"a last line left open, then the exit's message",
       "import sys\nprint('in')\nsys.stdout.write('last')\nsys.exit('bye')\n",
       {"[PYTHON LOG]: in", "[PYTHON LOG]: last", "[PYTHON ERROR]: bye"},
       false},
      {"a line left open, then an error",
       "import sys\nsys.stdout.write('half')\nraise ValueError('boom')\n",
       {"[PYTHON LOG]: half", "[PYTHON ERROR]: Traceback (most recent call last):"},
       true},
      {"the streams written in turn",
       "import sys\nsys.stdout.write('a')\nsys.stderr.write('b')\nsys.stdout.write('c\\n')\n",
       {"[PYTHON LOG]: a", "[PYTHON ERROR]: b", "[PYTHON LOG]: c"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::clear();
    script::executeScriptFile(writeScript("order.py", c.text).string());
    std::vector<std::string> lines;
    for (const std::string& line : LogLines::all())
      if (line.rfind("[PYTHON ", 0) == 0) lines.push_back(line);
    ASSERT_GE(lines.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.first.size()), c.first);
    if (!c.more) {
      EXPECT_EQ(lines.size(), c.first.size());
    }
  }
}

// An exit says what Python's own exit would print, once; a number other
// than 0 is named, as a script has no process status to carry it.
TEST_F(ScriptTest, AnExitWithAMessageOrAFailureCodeIsLoggedOnce) {
  load(kScriptDevice);
  const struct {
    const char* exit;
    std::vector<std::string> errors;
  } cases[] = {
      {"sys.exit('lost the beam')", {"lost the beam"}},
      {"raise SystemExit('bye')", {"bye"}},
      {"sys.exit(3)", {"script exited with code 3"}},
      {"sys.exit(-1)", {"script exited with code -1"}},
      {"sys.exit(2**70)", {"script exited with code 1180591620717411303424"}},
      {"sys.exit(True)", {"script exited with code 1"}},
      {"sys.exit(['a', 1])", {"['a', 1]"}},
      {"sys.exit('two\\nlines')", {"two", "lines"}},
      {"sys.exit()", {}},
      {"sys.exit(0)", {}},
      {"sys.exit(None)", {}},
      {"sys.exit(False)", {}},
      {"sys.exit('')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    LogLines::clear();
    script::executeScriptFile(writeScript("exit.py", std::string("import sys\nprint('in')\n") +
                                                         c.exit + "\nprint('not reached')\n")
                                  .string());
    EXPECT_EQ(printed(), std::vector<std::string>{"in"});
    EXPECT_EQ(LogLines::after("[PYTHON ERROR]: "), c.errors);
  }
  // The run after an exit runs as any other.
  LogLines::clear();
  script::executeScriptFile(writeScript("after.py", "print('next')\n").string());
  EXPECT_EQ(printed(), std::vector<std::string>{"next"});
}

TEST_F(ScriptTest, GetChannelReadsSetPointsOfOutputsAndValuesOfInputs) {
  load(kMemblock);
  channel("dout")->setBooleanValue(true);
  channel("dout")->update(false);  // the set point, not the value, is read
  channel("aout")->setFloatValue(2.5f);
  channel("sout")->setStringValue("abc");
  channel("din")->update(true);
  channel("ain")->update(1.0f);  // scaled for the user: 2 * 1 + 0.5
  channel("sin")->update(std::string("xyz"));
  writeScript("get.py",
              "u = libvantor_py.pythonutilities\n"
              "for name in ['dout', 'aout', 'sout', 'din', 'ain', 'sin', 'var', 'iout',\n"
              "             'nope', 'ain2', 'sout2']:\n"
              "    try:\n"
              "        r = u.getChannel(name)\n"
              "        print('%s error=%s analog=%g digital=%s string=%s text=%s' %\n"
              "              (name, r.error, r.analog, r.digital, r.string, r.text))\n"
              "    except RuntimeError as e:\n"
              "        print('%s raised %s' % (name, e))\n");
  script::executeScriptFile("get.py");

  const std::map<std::string, std::string> expected = {
      {"dout", "dout error=False analog=0 digital=True string= text="},
      {"aout", "aout error=False analog=2.5 digital=False string= text="},
      {"sout", "sout error=False analog=0 digital=False string=abc text="},
      {"din", "din error=False analog=0 digital=True string= text="},
      {"ain", "ain error=False analog=2.5 digital=False string= text="},
      {"sin", "sin error=False analog=0 digital=False string=xyz text="},
      {"var", "var error=True analog=0 digital=False string= text="},
      {"iout", "iout error=True analog=0 digital=False string= text="},
      {"nope", "nope error=True analog=0 digital=False string= text="},
      // Exceptions of the channel reach the script with their text.
      {"ain2", "ain2 raised Error - channel ain2 has no value yet"},
      {"sout2", "sout2 raised Error - PropertyValue holds"},
  };
  std::map<std::string, std::string> got;
  for (const std::string& line : printed()) got[line.substr(0, line.find(' '))] = line;
  for (const auto& [name, line] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got[name].substr(0, line.size()), line);
  }
  for (const char* line :
       {"pythonutilities::getChannel error - channel: var is not a supported type",
        "pythonutilities::getChannel error - channel: iout is not a supported type",
        "pythonutilities::getChannel error - could not locate channel: nope"})
    EXPECT_TRUE(LogLines::has(line)) << line;
}

TEST_F(ScriptTest, SetChannelWritesOutputsAsAClientAndPublishesWhatWasTaken) {
  load(kMemblock);
  WriteCounter aout, ain, dout, sout;
  Refuser refuser;
  channel("aout")->addServiceHandler(&aout);
  channel("ain")->addServiceHandler(&ain);
  channel("dout")->addServiceHandler(&dout);
  channel("sout")->addServiceHandler(&sout);
  // aout2 stands for a device's output, which shows nothing while written.
  WriteCounter aout2;
  channel("aout2")->removeServiceHandlers();
  channel("aout2")->addServiceHandler(&aout2);
  // sout2 stands for an output whose device refuses every write.
  channel("sout2")->removeServiceHandlers();
  channel("sout2")->addServiceHandler(&refuser);
  writeScript("set.py",
              "def put(name, field, value):\n"
              "    p = libvantor_py.pythonvariant()\n"
              "    setattr(p, field, value)\n"
              "    print('%s %s' % (name, libvantor_py.pythonutilities.setChannel(name, p)))\n"
              "put('aout', 'analog', 3.0)\n"
              "put('aout', 'analog', 50.0)\n"  // beyond the limit of 10
              "put('aout2', 'analog', 4.5)\n"   // 2 * 2 + 0.5 for the user
              "put('ain', 'analog', 7.0)\n"
              "put('dout', 'digital', True)\n"
              "put('din', 'digital', True)\n"
              "put('sout', 'string', 'hi')\n"
              "put('sin', 'string', 'there')\n"
              "put('sout2', 'string', 'refused')\n"
              "put('var', 'analog', 1.0)\n"
              "put('iout', 'analog', 1.0)\n"
              "put('nope', 'analog', 1.0)\n");
  script::executeScriptFile("set.py");
  EXPECT_EQ(printed(), (std::vector<std::string>{"aout True", "aout False", "aout2 True",
                                                 "ain True", "dout True",
                                                 "din True", "sout True", "sin True", "sout2 False",
                                                 "var False", "iout False", "nope False"}));
  // The write the limits refused stored nothing, reached no handler and is not
  // shown: clients still see the value a device took.
  EXPECT_EQ(aout.count(), 1);
  EXPECT_FLOAT_EQ(channel("aout")->setPoint().floatValue(), 3.0f);
  EXPECT_FLOAT_EQ(channel("aout")->value().floatValue(), 3.0f);
  // A scaled output shows the set point its write took, as a client's write
  // of it does.
  EXPECT_FLOAT_EQ(channel("aout2")->setPoint().floatValue(), 2.0f);
  EXPECT_FLOAT_EQ(channel("aout2")->value().floatValue(), 2.0f);
  // Refused by a handler: not shown either.
  EXPECT_EQ(channel("sout2")->value()._d(), 0);
  // An input only shows the value.
  EXPECT_EQ(ain.count(), 0);
  EXPECT_FLOAT_EQ(channel("ain")->value().floatValue(), 7.0f);
  EXPECT_EQ(dout.count(), 1);
  EXPECT_TRUE(channel("dout")->setPoint().booleanValue());
  EXPECT_TRUE(channel("dout")->booleanValue());
  EXPECT_TRUE(channel("din")->booleanValue());
  EXPECT_EQ(sout.count(), 1);
  EXPECT_EQ(std::string(channel("sout")->setPoint().stringValue()), "hi");
  EXPECT_EQ(channel("sout")->stringValue(), "hi");
  EXPECT_EQ(channel("sin")->stringValue(), "there");
  EXPECT_EQ(channel("var")->value()._d(), 0);
  for (const char* line :
       {"Write refused - channel: aout - value: 50 - Data outside of soft limits",
        "Write refused - channel: sout2 - value: \"refused\" - Write refused",
        "pythonutilities::setChannel error - channel: var is not a supported type",
        "pythonutilities::setChannel error - channel: iout is not a supported type",
        "pythonutilities::setChannel error - could not locate channel: nope"})
    EXPECT_TRUE(LogLines::has(line)) << line;
}

TEST_F(ScriptTest, WithoutAnEngineEveryChannelAccessFails) {
  // No engine was built: the module has none to adopt.
  LogLines::clear();
  setEngineLogHook(&LogLines::hook);
  writeScript("none.py",
              "u = libvantor_py.pythonutilities\n"
              "print('%s %s' % (u.getChannel('x').error,\n"
              "                u.setChannel('x', libvantor_py.pythonvariant())))\n");
  script::executeScriptFile("none.py");
  EXPECT_EQ(printed(), std::vector<std::string>{"True False"});
  EXPECT_TRUE(LogLines::has("pythonutilities::getChannel error - _activeEngine not set"));
  EXPECT_TRUE(LogLines::has("pythonutilities::setChannel error - _activeEngine not set"));
}

TEST_F(ScriptTest, QueuedRunsRunInOrderAndTheStatusFollowsTheFlag) {
  load(kScriptDevice);
  EXPECT_EQ(m_engine->idevice("scr")->itype(), interpreterdevice::SCRIPT);
  TextRecorder status;
  channel("scr_running")->addClientHandler(&status);
  channel("scr_gate1")->setBooleanValue(false);
  channel("scr_gate2")->setBooleanValue(false);
  const char* const body =
      "import time\n"
      "print('%s start')\n"
      "while not libvantor_py.pythonutilities.getChannel('%s').digital:\n"
      "    time.sleep(0.01)\n"
      "print('%s end')\n";
  char text[512];
  std::snprintf(text, sizeof text, body, "A", "scr_gate1", "A");
  writeScript("a.py", text);
  std::snprintf(text, sizeof text, body, "B", "scr_gate2", "B");
  writeScript("b.py", text);
  ASSERT_TRUE(eventually([&] { return status.count() > 0; }));
  EXPECT_EQ(status.last(), "");

  channel("scr_run")->setStringValue("a.py");
  channel("scr_run")->setStringValue("b.py");
  ASSERT_TRUE(eventually([] { return hasPrinted("A start"); }));
  // The status names the run under way, not the last request.
  EXPECT_EQ(script::runningPath(), "a.py");
  EXPECT_TRUE(eventually([&] { return status.last() == "a.py"; }));
  channel("scr_gate1")->setBooleanValue(true);
  ASSERT_TRUE(eventually([] { return hasPrinted("B start"); }));
  EXPECT_TRUE(eventually([&] { return status.last() == "b.py"; }));
  EXPECT_FALSE(hasPrinted("B end"));
  channel("scr_gate2")->setBooleanValue(true);
  ASSERT_TRUE(eventually([] { return hasPrinted("B end"); }));
  EXPECT_TRUE(eventually([&] { return status.last() == ""; }));
  EXPECT_EQ(printed(), (std::vector<std::string>{"A start", "A end", "B start", "B end"}));
  EXPECT_EQ(status.changes(), (std::vector<std::string>{"", "a.py", "b.py", ""}));
  channel("scr_running")->removeClientHandler(&status);
}

TEST_F(ScriptTest, RunRequestsAndTheSharedValues) {
  load(kScriptDevice);
  writeScript("quick.py", "print('quick ran')\n");
  channel("scr_stop")->setBooleanValue(true);

  // A missing file: one line, nothing else changes.
  EXPECT_FALSE(channel("scr_run")->setStringValue("missing.py"));
  EXPECT_TRUE(LogLines::has(
      "Write refused - channel: scr_run - value: \"missing.py\" - Can't find script file: missing.py"));
  EXPECT_FALSE(script::running());
  EXPECT_TRUE(channel("scr_stop")->setPoint().booleanValue());
  // A folder is no script either.
  EXPECT_FALSE(channel("scr_run")->setStringValue(m_dir.string()));
  EXPECT_TRUE(LogLines::has("Write refused - channel: scr_run - value: \"" + m_dir.string() +
                            "\" - Can't find script file: " + m_dir.string()));

  // A run clears the stop request first.
  channel("scr_run")->setStringValue("quick.py");
  EXPECT_FALSE(channel("scr_stop")->setPoint().booleanValue());
  EXPECT_TRUE(eventually([] { return hasPrinted("quick ran") && !script::running(); }));

  // string_out_1 reads back what was written; analog_out_1 keeps only the set point.
  channel("scr_s1")->setStringValue("echo");
  EXPECT_EQ(channel("scr_s1")->stringValue(), "echo");
  channel("scr_a1")->setFloatValue(1.5f);
  EXPECT_FLOAT_EQ(channel("scr_a1")->setPoint().floatValue(), 1.5f);
  EXPECT_EQ(channel("scr_a1")->value()._d(), 0);
}

TEST_F(ScriptTest, AScriptMadeByTheEngineNeverShowsARunningPath) {
  load(kScriptDevice);
  ASSERT_TRUE(m_engine->addScript("extra"));
  ideviceptr extra = m_engine->idevice("extra");
  EXPECT_EQ(extra->itype(), interpreterdevice::SCRIPT);
  auto shown =
      std::make_shared<channels::channel>("extra_running", "string_in_script_running", "extra",
                                          "script", "", KEL_ChannelString, KEL_ChannelIn);
  m_engine->channelMap()[shown->name()] = shown;
  extra->addChannel(shown.get());

  TextRecorder status;
  channel("scr_running")->addClientHandler(&status);
  channel("scr_gate1")->setBooleanValue(false);
  writeScript("wait.py",
              "import time\n"
              "while not libvantor_py.pythonutilities.getChannel('scr_gate1').digital:\n"
              "    time.sleep(0.01)\n");
  channel("scr_run")->setStringValue("wait.py");
  ASSERT_TRUE(eventually([&] { return status.last() == "wait.py"; }));
  const size_t seen = status.count();
  ASSERT_TRUE(eventually([&] { return status.count() >= seen + 2; }));
  EXPECT_EQ(shown->value()._d(), 0);
  // The status step goes on publishing: the recorder must not outlive its place.
  channel("scr_running")->removeClientHandler(&status);
  channel("scr_gate1")->setBooleanValue(true);
}

// Open descriptors of this process.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Bytes the C heap has handed out (a FILE and its buffer among them).
size_t heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Blocks the interpreter's own allocator holds (its objects).
long pythonBlocks() {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* const sys = PyImport_ImportModule("sys");
  PyObject* const count = PyObject_CallMethod(sys, "getallocatedblocks", nullptr);
  const long blocks = PyLong_AsLong(count);
  Py_DECREF(count);
  Py_DECREF(sys);
  PyGILState_Release(state);
  return blocks;
}

TEST_F(ScriptTest, ManyRunsLeaveNoDescriptorAndNoMemoryBehind) {
  load(kScriptDevice);
  const std::string scripts[] = {
      writeScript("returns.py", "values = [i * i for i in range(100)]\nprint(len(values))\n"),
      writeScript("raises.py", "def f():\n    raise ValueError('boom')\nf()\n"),
      writeScript("exits.py", "import sys\nsys.exit('leaving')\n"),
  };
  const auto runAll = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (const std::string& path : scripts) script::executeScriptFile(path);
      LogLines::clear();
    }
  };
  // What fills once (imports, the log's buffers, the interpreter's caches and
  // tables, which settle after some hundred runs) fills here.
  runAll(300);
  const size_t descriptors = openDescriptors();
  const size_t heap = heapBytes();
  const long blocks = pythonBlocks();
  constexpr int kRounds = 300;
  runAll(kRounds);
  // A descriptor, a FILE with its 4 kB buffer, or an object kept per run
  // would be 900 of them; the margins are the allocators' own ups and downs.
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_LT(heapBytes(), heap + 256 * 1024) << "from " << heap;
  EXPECT_LT(pythonBlocks(), blocks + 450) << "from " << blocks;
  // And the runs did run.
  script::executeScriptFile(scripts[1]);
  EXPECT_EQ(LogLines::after("[PYTHON ERROR]: ").back(), "ValueError: boom");
}

TEST_F(ScriptTest, AScriptThatCannotBeReadIsRefusedWithItsPathAndWhy) {
  load(kScriptDevice);
  TextRecorder status;
  channel("scr_running")->addClientHandler(&status);
  ASSERT_TRUE(eventually([&] { return status.count() > 0; }));
  fs::create_directory(m_dir / "folder");
  ASSERT_EQ(mkfifo((m_dir / "pipe.py").c_str(), 0600), 0);
  // Past the size a script may have; sparse, so it costs no disk.
  fs::resize_file(writeScript("huge.py", "print('huge')\n"), (8u << 20) + 1);
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {"missing.py", "Can't find script file: missing.py"},
      {"folder", "Can't find script file: folder"},
      {"pipe.py", "Can't find script file: pipe.py"},  // not opened: no wait for a writer
      {"missing/x.py", "Can't find script file: missing/x.py"},
      // Opens even for root, and no read of it succeeds.
      {"/proc/self/mem", "Can't read script file: /proc/self/mem (Input/output error)"},
      {"huge.py", "Can't read script file: huge.py (larger than 8 MiB)"},
  };
  channel("scr_stop")->setBooleanValue(true);
  const size_t descriptors = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogLines::clear();
    EXPECT_FALSE(channel("scr_run")->setStringValue(c.path)) << "a refused write";
    EXPECT_EQ(LogLines::all(), std::vector<std::string>{"Write refused - channel: scr_run - value: \"" +
                                                        c.path + "\" - " + c.line});
    EXPECT_FALSE(script::running());
    // Nothing else touched: the stop request stands.
    EXPECT_TRUE(channel("scr_stop")->setPoint().booleanValue());
    // Run directly, the same line and no run.
    LogLines::clear();
    script::executeScriptFile(c.path);
    EXPECT_EQ(LogLines::all(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  const size_t seen = status.count();
  ASSERT_TRUE(eventually([&] { return status.count() >= seen + 2; }));
  EXPECT_EQ(status.changes(), std::vector<std::string>{""});
  channel("scr_running")->removeClientHandler(&status);
}

// A script that never ends until told: `finally` prints, so a test sees it ran.
const char* const kNeverEnds =
    "import time\n"
    "print('started')\n"
    "try:\n"
    "    while True:\n"
    "        try:\n"
    "            time.sleep(0.05)\n"
    "        except Exception:\n"
    "            pass\n"
    "finally:\n"
    "    print('finally ran')\n";

bool hasErrors() { return !LogLines::after("[PYTHON ERROR]: ").empty(); }

TEST_F(ScriptTest, AStopRequestLetsAScriptEndThenEndsItByAnException) {
  load(kScriptDevice);
  const struct {
    const char* what;
    const char* text;
    bool forced;  // ended by the exception after the grace time
  } cases[] = {
      {"polls the stop channel",
       "import time\nprint('started')\n"
       "while not libvantor_py.pythonutilities.getChannel('scr_stop').digital:\n"
       "    time.sleep(0.01)\nprint('finally ran')\n",
       false},
      {"never polls, and swallows every Exception", kNeverEnds, true},
      {"computes without end",
       "print('started')\nn = 0\ntry:\n    while True:\n        n += 1\n"
       "finally:\n    print('finally ran')\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::clear();
    writeScript("job.py", c.text);
    channel("scr_run")->setStringValue("job.py");
    ASSERT_TRUE(eventually([] { return hasPrinted("started"); }));
    const auto asked = std::chrono::steady_clock::now();
    channel("scr_stop")->setBooleanValue(true);
    ASSERT_TRUE(eventually([] { return !script::running(); }));
    EXPECT_TRUE(hasPrinted("finally ran"));
    EXPECT_FALSE(hasErrors()) << "no traceback for a stop";
    const bool forced = LogLines::has(
        "[script] job.py did not end within 3 s of the stop request: ended by an exception "
        "raised into it");
    EXPECT_EQ(forced, c.forced);
    if (c.forced) {
      EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    }
    // The next run is not touched by the last one's stop.
    LogLines::clear();
    writeScript("next.py", "import time\ntime.sleep(0.2)\nprint('next ran')\n");
    channel("scr_run")->setStringValue("next.py");
    ASSERT_TRUE(eventually([] { return !script::running(); }));
    EXPECT_TRUE(hasPrinted("next ran"));
    EXPECT_FALSE(hasErrors());
  }
}

TEST_F(ScriptTest, AScriptBlockedWhereNoExceptionReachesIsNamed) {
  load(kScriptDevice);
  // Opening a pipe for reading waits, outside the interpreter, for a writer.
  const fs::path pipe = m_dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  writeScript("blocked.py",
              "print('started')\n"
              "try:\n"
              "    with open('pipe') as f:\n"
              "        f.read()\n"
              "    print('not reached')\n"
              "finally:\n"
              "    print('finally ran')\n");
  channel("scr_run")->setStringValue("blocked.py");
  ASSERT_TRUE(eventually([] { return hasPrinted("started"); }));
  channel("scr_stop")->setBooleanValue(true);
  const std::string named =
      "[script] blocked.py did not end within 3 s of the stop request nor 2 s after the "
      "exception raised into it: blocked in a call the exception cannot reach (or it held the "
      "exception), at blocked.py line 3";
  ASSERT_TRUE(eventually([&] { return LogLines::has(named); }));
  EXPECT_TRUE(script::running());
  EXPECT_EQ(script::runningPath(), "blocked.py");
  // The call returns: the exception ends the script at its next step.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  ASSERT_TRUE(eventually([] { return !script::running(); }));
  EXPECT_TRUE(hasPrinted("finally ran"));
  EXPECT_FALSE(hasPrinted("not reached"));
  EXPECT_TRUE(LogLines::has(
      "[script] blocked.py did not end within 3 s of the stop request: ended by an exception "
      "raised into it"));
}

TEST_F(ScriptTest, RequestsWaitBehindTheRunUpToABoundAndAStopDropsThem) {
  load(kScriptDevice);
  writeScript("forever.py", kNeverEnds);
  writeScript("queued.py", "print('queued ran')\n");
  TextRecorder status;
  channel("scr_running")->addClientHandler(&status);
  ASSERT_TRUE(channel("scr_run")->setStringValue("forever.py"));
  ASSERT_TRUE(eventually([] { return hasPrinted("started"); }));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(channel("scr_run")->setStringValue("queued.py")) << i;
  LogLines::clear();
  // The ninth waiting request is a failed write, with its reason.
  EXPECT_FALSE(channel("scr_run")->setStringValue("queued.py"));
  bool told = false;
  for (const std::string& line : LogLines::all())
    told = told || line.find("the script queue is full: 8 runs wait behind forever.py") !=
                       std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_EQ(script::runningPath(), "forever.py");

  ASSERT_TRUE(eventually([&] { return status.last() == "forever.py"; }));
  channel("scr_stop")->setBooleanValue(true);
  EXPECT_TRUE(LogLines::has("[script] stop request: dropped 8 queued script runs"));
  // The script runs on through its grace time: the status names it.
  EXPECT_EQ(script::runningPath(), "forever.py");
  const size_t seen = status.count();
  ASSERT_TRUE(eventually([&] { return status.count() >= seen + 2; }));
  EXPECT_EQ(status.last(), "forever.py");
  ASSERT_TRUE(eventually([] { return !script::running(); }));
  EXPECT_TRUE(hasPrinted("finally ran"));
  EXPECT_FALSE(hasPrinted("queued ran"));
  channel("scr_running")->removeClientHandler(&status);
  std::vector<std::string> shown = status.changes();
  while (!shown.empty() && shown.back() == "") shown.pop_back();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "forever.py") << "nothing but the running script until it ended";
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "forever.py"), 1);

  // Requests are taken again and run in turn; a file removed while its
  // request waits is named when its turn comes.
  LogLines::clear();
  writeScript("gone.py", "import os\nos.remove('gone.py')\nprint('gone ran')\n");
  writeScript("gate.py",
              "import time\n"
              "while not libvantor_py.pythonutilities.getChannel('scr_gate1').digital:\n"
              "    time.sleep(0.01)\n");
  channel("scr_gate1")->setBooleanValue(false);
  ASSERT_TRUE(channel("scr_run")->setStringValue("gate.py"));
  ASSERT_TRUE(channel("scr_run")->setStringValue("gone.py"));
  ASSERT_TRUE(channel("scr_run")->setStringValue("gone.py"));
  ASSERT_TRUE(channel("scr_run")->setStringValue("queued.py"));
  channel("scr_gate1")->setBooleanValue(true);
  ASSERT_TRUE(eventually([] { return !script::running(); }));
  EXPECT_EQ(printed(), (std::vector<std::string>{"gone ran", "queued ran"}));
  EXPECT_TRUE(LogLines::has("Can't find script file: gone.py"));
}

const char* const kStopped = "no script worker running: scripts are stopped";

TEST_F(ScriptTest, TheServersStopEndsARunningScriptTheSameWay) {
  load(kScriptDevice);
  writeScript("forever.py", kNeverEnds);
  channel("scr_run")->setStringValue("forever.py");
  ASSERT_TRUE(eventually([] { return hasPrinted("started"); }));
  ASSERT_TRUE(m_engine->stop());
  // The stop returns once the script has ended.
  EXPECT_FALSE(script::running());
  EXPECT_TRUE(hasPrinted("finally ran"));
  EXPECT_TRUE(channel("scr_stop")->setPoint().booleanValue());
  EXPECT_TRUE(LogLines::has(
      "[script] forever.py did not end within 3 s of the stop request: ended by an exception "
      "raised into it"));
  // Stopped, the server takes no run request (a failed put); started again,
  // it does.
  LogLines::clear();
  writeScript("after.py", "print('after ran')\n");
  EXPECT_FALSE(channel("scr_run")->setStringValue("after.py"));
  EXPECT_TRUE(LogLines::has("Write refused - channel: scr_run - value: \"after.py\" - " +
                            std::string(kStopped)));
  m_engine->start();
  channel("scr_run")->setStringValue("after.py");
  EXPECT_TRUE(eventually([] { return hasPrinted("after ran") && !script::running(); }));

  // A script may stop the server itself: the stop does not wait for its
  // caller, which goes on to its end; started again, the server runs scripts.
  LogLines::clear();
  writeScript("stopper.py",
              "s = libvantor_py.pythonservice(False)\n"
              "print('stopped %s' % s.stop())\n"
              // Module-level names outlive the run: the engine is let go.
              "del s\n");
  channel("scr_run")->setStringValue("stopper.py");
  ASSERT_TRUE(eventually([] { return hasPrinted("stopped True") && !script::running(); }));
  m_engine->start();
  channel("scr_run")->setStringValue("after.py");
  EXPECT_TRUE(eventually([] { return hasPrinted("after ran") && !script::running(); }));
}

// A run request past its check while the server's stop empties the queue and
// ends the worker: refused, not queued on the ended worker to run after the
// next start, and the stop's flag stands.
namespace heldrequest {
std::mutex mutex;
std::condition_variable changed;
bool held = false, released = false;
void hold() {
  std::unique_lock<std::mutex> guard(mutex);
  held = true;
  changed.notify_all();
  changed.wait(guard, [] { return released; });
}
}  // namespace heldrequest

TEST_F(ScriptTest, ARunRequestHeldAcrossTheServersStopIsRefused) {
  load(kScriptDevice);
  writeScript("late.py", "print('late ran')\n");
  writeScript("next.py", "print('next ran')\n");
  TextRecorder status;
  channel("scr_running")->addClientHandler(&status);
  script::heldRequestHook = &heldrequest::hold;
  bool taken = true;
  std::thread writer([&] { taken = channel("scr_run")->setStringValue("late.py"); });
  {
    std::unique_lock<std::mutex> guard(heldrequest::mutex);
    ASSERT_TRUE(heldrequest::changed.wait_for(guard, std::chrono::seconds(30),
                                              [] { return heldrequest::held; }));
  }
  script::heldRequestHook = nullptr;
  std::thread stopper([&] { m_engine->stop(); });
  // The stop has turned requests away: the request goes on.
  ASSERT_TRUE(eventually([] { return LogLines::has("[script] CLEANING UP _scriptActiveObj"); }));
  {
    std::lock_guard<std::mutex> guard(heldrequest::mutex);
    heldrequest::released = true;
  }
  heldrequest::changed.notify_all();
  writer.join();
  stopper.join();
  EXPECT_FALSE(taken) << "a failed put";
  EXPECT_TRUE(LogLines::has("Write refused - channel: scr_run - value: \"late.py\" - " +
                            std::string(kStopped)));
  EXPECT_FALSE(script::running());
  EXPECT_EQ(script::runningPath(), "");
  EXPECT_TRUE(channel("scr_stop")->setPoint().booleanValue()) << "the stop's flag stands";
  EXPECT_NE(status.last(), "late.py");
  // Started again, only the new request runs.
  m_engine->start();
  ASSERT_TRUE(channel("scr_run")->setStringValue("next.py"));
  ASSERT_TRUE(eventually([] { return hasPrinted("next ran") && !script::running(); }));
  EXPECT_FALSE(hasPrinted("late ran"));
  channel("scr_running")->removeClientHandler(&status);
}

}  // namespace

}  // namespace scripttest_cpp
