// The source-measure unit on the GPIB layer, against a stand-in GPIB library
// built by the tests (fake/libgpib.c) and found through LD_LIBRARY_PATH: it
// records every call and answers with a scripted status per thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "Thrown.h"
#include "instruments/gpib/gpib.h"
#include "instruments/gpib/keithley.h"

namespace keithleytest_cpp {

namespace {

using namespace interpreter_X5;
typedef std::vector<std::string> texts;

const int OK = 0x0100;
// Differs from OK by the error bit alone, so a test that reacts to FAIL reacts to that bit.
const int FAIL = gpib::ERR | 0x0100;

// The stand-in's own functions, from the library the layer loaded.
class FakeGpib {
 public:
  FakeGpib() {
    gpib::system();  // loads it, as the first call of an instrument would
    // RTLD_NOLOAD hands back a library already in the process and loads nothing, so the transcript
    // read here is the one the layer writes to. If the layer found no library the handle is null,
    // the function pointers stay null and ready() is false.
    m_handle = dlopen("libgpib.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (m_handle == nullptr) return;
    m_count = reinterpret_cast<int (*)()>(dlsym(m_handle, "fakegpib_count"));
    m_entry = reinterpret_cast<int (*)(int, char*, int)>(dlsym(m_handle, "fakegpib_entry"));
    m_clear = reinterpret_cast<void (*)()>(dlsym(m_handle, "fakegpib_clear"));
    m_script = reinterpret_cast<void (*)(const int*, int)>(dlsym(m_handle, "fakegpib_script"));
  }
  ~FakeGpib() {
    // Gives back the reference that dlopen took, which RTLD_NOLOAD counts as well.
    if (m_handle) dlclose(m_handle);
  }
  // A real libgpib.so.0 would open too but has no fakegpib_ functions; dlsym then gives null and
  // the tests skip instead of driving a real bus.
  bool ready() const { return m_count && m_entry && m_clear && m_script; }
  texts transcript() {
    texts out;
    char text[600];
    for (int i = 0; i < m_count(); ++i)
      if (m_entry(i, text, sizeof text)) out.push_back(text);
    return out;
  }
  // Drops the unused statuses along with the transcript, so a script has to be set after this
  // call.
  void clear() { m_clear(); }
  // Appends to whatever is still queued. Each IFC, LLO or Send takes one status, in call order.
  void script(const std::vector<int>& statuses) {
    m_script(statuses.data(), static_cast<int>(statuses.size()));
  }

 private:
  void* m_handle = nullptr;
  int (*m_count)() = nullptr;
  int (*m_entry)(int, char*, int) = nullptr;
  void (*m_clear)() = nullptr;
  void (*m_script)(const int*, int) = nullptr;
};

const char* const kElement =
    "<keithley name=\"smu\" type=\"keithley\" id=\"2\" address=\"68876\"><channels>"
    "<channel name=\"mode\" wire=\"int_out_sourcemode\"/>"
    "<channel name=\"level\" wire=\"analog_out_sourcelevel\"/>"
    "<channel name=\"compliance\" wire=\"analog_out_compliancevoltage\"/>"
    "<channel name=\"initiate\" wire=\"digital_out_initiate\"/>"
    "<channel name=\"command\" wire=\"string_out_command\"/>"
    "<channel name=\"ok\" wire=\"digital_in_error\"/>"
    "</channels></keithley>";

// Address 68876 keeps its low 16 bits: 3340 (secondary 13, primary 12).
std::string sent(const std::string& text) { return "Send 2 3340 " + text + " 1"; }

class KeithleyTest : public testsupport::InstrumentEngine {
 protected:
  void SetUp() override {
    InstrumentEngine::SetUp();
    // GTEST_SKIP returns from SetUp, which keeps clear() from calling through a null pointer.
    if (!m_fake.ready()) GTEST_SKIP() << "the stand-in GPIB library is not on LD_LIBRARY_PATH";
    m_fake.clear();
  }
  // Lives as long as the test object, so the TearDown and SetUp calls inside a test renew the
  // engine but keep this handle.
  FakeGpib m_fake;
};

TEST_F(KeithleyTest, InitializeResetsTheBusAndTheInstrument) {
  load(kElement);
  EXPECT_EQ(m_fake.transcript(), (texts{"IFC 0", "LLO 0", sent("J0X")}));
  EXPECT_TRUE(channel("ok")->booleanValue());
  TearDown();
  SetUp();
  // Loading makes three calls, IFC, LLO and the J0X Send, so the third status fails the Send. It
  // is queued after SetUp, which clears the script.
  m_fake.script({OK, OK, FAIL});
  load(kElement);
  EXPECT_FALSE(channel("ok")->booleanValue());
}

TEST_F(KeithleyTest, WritesAndTheirTranscripts) {
  struct Write {
    const char* channel;
    std::string value;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::vector<int> statuses;
    texts transcript;
    bool ok;
  };
  const texts start = {"IFC 0", "LLO 0", sent("J0X")};
  // Six calls in all: the three of the reset, then configuration, N1X and H0X. A status list that
  // fails the sixth therefore fails H0X.
  auto startWith = [&](const std::string& configuration) {
    texts t = start;
    t.push_back(sent(configuration));
    t.push_back(sent("N1X"));
    t.push_back(sent("H0X"));
    return t;
  };
  // In the configuration text the mode follows F, the level B and the compliance L. A compliance
  // of zero goes out as 0.01 in mode 0 and as 1 in mode 1, even if 2.5 was set before. 100000
  // still fits six-digit general notation; 1000000 would turn into 1e+06.
  const std::vector<Case> cases = {
      {"initiate with nothing configured",
       {{"initiate", "1"}},
       {},
       startWith("F0,0O0P0Z0S1W1B0,0,0L0.01,0XM0,XM8,X"),
       true},
      {"mode 1 takes a compliance of 1",
       {{"mode", "1"}, {"initiate", "1"}},
       {},
       startWith("F1,0O0P0Z0S1W1B0,0,0L1,0XM0,XM8,X"),
       true},
      {"a zero compliance after a non-zero one",
       {{"compliance", "2.5"}, {"level", "0.125"}, {"compliance", "0"}, {"initiate", "1"}},
       {},
       startWith("F0,0O0P0Z0S1W1B0.125,0,0L0.01,0XM0,XM8,X"),
       true},
      {"level and compliance in general notation",
       {{"mode", "2"}, {"level", "-12.5"}, {"compliance", "100000"}, {"initiate", "1"}},
       {},
       startWith("F2,0O0P0Z0S1W1B-12.5,0,0L100000,0XM0,XM8,X"),
       true},
      {"a failing reset stops the sequence", {{"initiate", "1"}}, {OK, OK, FAIL}, start, false},
      {"a failing trigger",
       {{"initiate", "1"}},
       {OK, OK, OK, OK, OK, FAIL},
       startWith("F0,0O0P0Z0S1W1B0,0,0L0.01,0XM0,XM8,X"),
       false},
      {"false switches the output off", {{"initiate", "0"}}, {}, {sent("N0X")}, true},
      {"a free command goes unchanged", {{"command", "H0X"}}, {}, {sent("H0X")}, true},
      {"a free command that fails", {{"command", "G5,2,0X"}}, {FAIL}, {sent("G5,2,0X")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(kElement);
    // Loading has already sent a reset. Clearing here leaves the calls of the writes alone in the
    // transcript, so the reset in an expected text is the one that initiate sends again.
    m_fake.clear();
    m_fake.script(c.statuses);
    for (const Write& w : c.writes) {
      const auto ch = channel(w.channel);
      // The table holds every value as text; the channel's own type picks the conversion and the
      // setter.
      switch (ch->type()) {
        case KEL_ChannelInteger:
          ch->setIntValue(std::stoi(w.value));
          break;
        case KEL_ChannelAnalog:
          ch->setFloatValue(std::stof(w.value));
          break;
        case KEL_ChannelDigital:
          ch->setBooleanValue(w.value == "1");
          break;
        default:
          ch->setStringValue(w.value);
      }
      // The written channel reads back the value written, whatever happened.
      EXPECT_EQ(ch->value(), ch->setPoint());
    }
    EXPECT_EQ(m_fake.transcript(), c.transcript);
    EXPECT_EQ(channel("ok")->booleanValue(), c.ok);
    // A fresh engine for each case, otherwise a mode or level set in one would show up in the
    // configuration text of the next.
    TearDown();
    SetUp();
  }
}

class GpibLayerTest : public testsupport::InstrumentEngine {};

TEST_F(GpibLayerTest, WithoutTheLibraryEveryCallFailsAndOneLineSaysWhy) {
  load("");
  gpib::library absent({"libgpib-absent.so.7", "libgpib-absent.so"});
  EXPECT_FALSE(absent.loaded());
  EXPECT_EQ(m_log.lines(), (texts{"[gpib] ERROR: GPIB library not found (libgpib-absent.so.7, "
                                  "libgpib-absent.so): every GPIB call fails"}));
  // These calls return nothing, so their failure has to be read from ThreadIbsta, masked to the
  // error bit.
  absent.SendIFC(0);
  absent.Send(0, 1, "J0X", 3, gpib::NLend);
  EXPECT_EQ(absent.ThreadIbsta() & gpib::ERR, gpib::ERR);

  // Takes the library as an argument, which lets the test put the absent one in place of the one
  // gpib::system() loads.
  keithley smu("smu", 0, 1, absent);
  // A failed reset does not make initialize() return false; it shows as a warning in the log.
  EXPECT_TRUE(smu.initialize());
  EXPECT_TRUE(m_log.contains(
      "[keithley] WARNING: could not reset keithley 238. Please check GPIB connection"));
}

TEST(KeithleyFactory, RequiresBoardAndAddress) {
  EXPECT_EQ(testsupport::thrownText([] {
              keithley::createkeithley("smu", XMLNode::parseString("<k address=\"12\"/>"));
            }),
            "[EXCEPTION] Could not find an attribute with the name 'id' in node <k>");
  // The id is valid here, so the exception can come from the address alone: present, but not a
  // number.
  EXPECT_EQ(testsupport::thrownText([] {
              keithley::createkeithley("smu", XMLNode::parseString("<k id=\"0\" address=\"x\"/>"));
            }),
            "[EXCEPTION] Could not parse value of attribute with the name 'address' in node <k>");
  auto made = keithley::createkeithley("smu", XMLNode::parseString("<k id=\"0\" address=\"12\"/>"));
  EXPECT_EQ(made->itype(), interpreterdevice::KEITHLEY);
  // The same number of wires as kElement connects.
  EXPECT_EQ(made->getWireMap().size(), 6u);
}

}  // namespace

}  // namespace keithleytest_cpp
