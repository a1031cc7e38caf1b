// A chair positioner on memory-block channels in an engine whose hardware is
// stood in: the tests write the drive and panel channels as the adapters
// would, drive the 5 ms step by hand on a fake clock, and read back every
// drive and output-word write in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AnalysisFixture.h"
#include "FakeClock.h"
#include "analysis/chairstate.h"

namespace chairtest {

using namespace analysistest;
using interpreter_X5::chairstate;

// The wire type a test binds to a drive or panel attribute, which decides how the test can write
// it and how its value is read back.
enum ValueKind { UNUSED, BOOL_OUT, INT_OUT, FLOAT_OUT, SEQUENCE };

// How the tests bind each of the 88 attributes; the channel is named as the
// attribute.
inline ValueKind kindOf(int index) {
  // Indexes count from 0 and the ranges do not overlap, so the order of these checks does not
  // matter. What none of them claims falls through to INT_OUT at the end: 7 to 11, 17 to 31, 52 to
  // 56, 86 and 87.
  if (index < 2 || (index >= 67 && index < 76)) return UNUSED;
  if ((index >= 2 && index < 7) || (index >= 12 && index < 17) || (index >= 57 && index < 62))
    return BOOL_OUT;
  if ((index >= 32 && index < 52) || (index >= 62 && index < 67)) return FLOAT_OUT;
  if (index >= 76 && index < 86) return SEQUENCE;
  return INT_OUT;
}

// The drive and panel channels: one block of cells, one block per sequence.
inline std::string driveBlocks() {
  // The block has 88 cells because each channel takes the wire number of its own index plus one,
  // whatever its type: index 2 is digital_out_3 and index 32 is analog_out_33. Numbers are thus
  // not shared between types, and some stay unused in each.
  std::string xml = "<memblock name=\"drives\" type=\"memblock\" size=\"88\"><channels>";
  std::string sequences;
  for (int i = 0; i < chairstate::CHANNELS; ++i) {
    const std::string name = chairstate::channelattributes[i];
    const std::string n = std::to_string(i + 1);
    switch (kindOf(i)) {
      case UNUSED:
        // Unused attributes still get a channel, so that the element can name one for each of
        // them.
        xml += "<channel name=\"" + name + "\" wire=\"analog_in_" + n + "\"/>";
        break;
      case BOOL_OUT:
        xml += "<channel name=\"" + name + "\" wire=\"digital_out_" + n + "\"/>";
        break;
      case INT_OUT:
        xml += "<channel name=\"" + name + "\" wire=\"int_out_" + n + "\"/>";
        break;
      case FLOAT_OUT:
        xml += "<channel name=\"" + name + "\" wire=\"analog_out_" + n + "\"/>";
        break;
      case SEQUENCE:
        // A sequence gets a block of its own, named after its number: index 76 is variant_out_1 of
        // seq77. These blocks are gathered in a second string because the drives block is still
        // open at this point.
        sequences += "<memblock name=\"seq" + n + "\" type=\"memblock\" size=\"1\"><channels>" +
                     "<channel name=\"" + name +
                     "\" wire=\"variant_out_1\"/></channels></memblock>";
        break;
    }
  }
  return xml + "</channels></memblock>" + sequences;
}

// This list is used to write the positioner's channel elements, and the tests find the same
// channels by chairChannelName. A wire left out here has no channel to read or write.
inline const char* const kSubwireNames[] = {"int_in_op_state",
                                            "int_in_enable_state",
                                            "int_in_home_state",
                                            "int_in_load_state",
                                            "int_in_xray_state",
                                            "int_in_treat_state",
                                            "int_in_op_error_code",
                                            "digital_out_op_clear_error",
                                            "string_in_op_error_description",
                                            "int_in_version",
                                            "analog_out_seatbase",
                                            "analog_out_rodlength1",
                                            "analog_out_rodlength2",
                                            "analog_out_rodlength3",
                                            "analog_out_motorheight",
                                            "analog_out_z0",
                                            "analog_out_beamheight",
                                            "analog_out_beamhorizpos",
                                            "analog_out_linear2_offset",
                                            "analog_out_linear3_offset",
                                            "analog_out_loadpositionoffset",
                                            "int_out_set_state_position",
                                            "digital_out_start",
                                            "analog[5]_out_corrections",
                                            "analog[5]_in_forward_kinematics"};

// The positioner's own channels are named "chair_" + the sub-wire name.
inline std::string chairChannelName(const std::string& wire) { return "chair_" + wire; }

// The element with every attribute; overrides replace a value, an empty
// override drops the attribute.
inline std::string chairElement(const std::map<std::string, std::string>& overrides = {},
                                const std::string& loadOffset = "400") {
  // Every channel attribute starts out with its own name as value, which matches the channel names
  // of driveBlocks. The geometry and then the overrides are laid over that.
  std::map<std::string, std::string> attributes;
  for (const char* a : chairstate::channelattributes) attributes[a] = a;
  const char* const geometry[] = {
      "350",         "302.5", "302.5",    "302.5",           "70.5", "180.5", "1370",
      "738.9921875", "175",   "388.5823", loadOffset.c_str()};
  // The values are matched to geometryattributes by position, so the two lists must keep the same
  // order and length.
  for (int i = 0; i < chairstate::GEOMETRY; ++i)
    attributes[chairstate::geometryattributes[i]] = geometry[i];
  // Overrides come last and win over the defaults, including loadOffset. A key that is in neither
  // attribute list has no effect, since the element is written by walking those two lists.
  for (const auto& o : overrides) attributes[o.first] = o.second;
  std::string xml = "<chairstate name=\"chair\" type=\"chairstate\"";
  for (const char* a : chairstate::channelattributes)
    if (!attributes[a].empty()) xml += std::string(" ") + a + "=\"" + attributes[a] + "\"";
  for (const char* a : chairstate::geometryattributes)
    if (!attributes[a].empty()) xml += std::string(" ") + a + "=\"" + attributes[a] + "\"";
  xml += "><channels>";
  for (const char* wire : kSubwireNames)
    xml += "<channel name=\"" + chairChannelName(wire) + "\" wire=\"" + wire + "\"/>";
  return xml + "</channels></chairstate>";
}

// Gives one text form per kind, so that writes of different types can be compared in one list of
// strings. Nine significant digits are enough to tell any two floats apart, and 450 still reads
// "450". Other kinds, sequences among them, become "?".
inline std::string valueText(const VantorDDS::PropertyValue& v) {
  char buffer[64];
  switch (v._d()) {
    case VantorDDS::kind::Boolean:
      return v.booleanValue() ? "1" : "0";
    case VantorDDS::kind::Int:
      return std::to_string(v.intValue());
    case VantorDDS::kind::Float:
      std::snprintf(buffer, sizeof buffer, "%.9g", v.floatValue());
      return buffer;
    default:
      return "?";
  }
}

// Uses the same format as valueText; the two must stay alike, or expected texts would no longer
// match the log.
inline std::string f9(float v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

// Every write the positioner makes on a drive or output channel, in order,
// as "NAME=value" (the memory block echoes each write as an update).
class WriteLog : public KELClientHandler<channels::channel> {
 public:
  // Runs inside the channel's update, on whichever thread makes it, so the list is guarded by the
  // mutex that take also holds.
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writes.push_back(c.name() + "=" + valueText(c.value()));
  }
  // Hands over the writes since the last call and leaves the log empty. Calling it and dropping
  // the result is how tests skip the writes they do not care about.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    out.swap(m_writes);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_writes;
};

// Tests set inputs on the channels, advance the clock with step or run, and compare what WriteLog
// has gathered. The worker thread is not started, so the positioner moves on only when a test
// steps it.
class ChairFixture : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    // Far from 0, so that a timer that was never restarted has expired.
    m_clock.setMillis(10000000);
  }

  void TearDown() override {
    // The channels hold a plain pointer to m_writes, so the handler is taken off before anything
    // is let go. The shared pointers are dropped next, so the fixture does not keep channels or
    // the positioner alive while the base class tears down.
    for (const channels::channelPtr& c : m_watched) c->removeClientHandler(&m_writes);
    m_watched.clear();
    m_chair.reset();
    AnalysisFixture::TearDown();
  }

  // Tables that only have to exist.
  void writeEmptyTables() {
    // A single header line is enough for a table to load. Tests that need real kinematics have to
    // write full tables instead.
    for (const char* file :
         {"rangeMap.csv", "KinLookupZ.csv", "KinLookupY.csv", "KinLookupPitch.csv"})
      std::ofstream(m_dir / file) << "Pos3/Pos2\n";
  }

  // Builds the engine; "" when built. The positioner is not started.
  std::string buildChair(const std::string& element = chairElement()) {
    // The blocks must come before the element, which refers to their channels by name.
    const std::string thrown = build(driveBlocks() + element);
    if (!thrown.empty()) return thrown;
    m_chair = std::dynamic_pointer_cast<chairstate>(m_engine->idevice("chair"));
    if (!m_chair) return "no chairstate";
    for (int i = 0; i < chairstate::CHANNELS; ++i) {
      // These index ranges are the channels watched for writes; index 87 is watched as well. The
      // others get no handler, so what a test writes there does not show up in the log.
      const bool written =
          (i >= 2 && i < 7) || (i >= 12 && i < 17) || (i >= 22 && i < 62) || i == 87;
      if (!written) continue;
      channels::channelPtr c = channel(chairstate::channelattributes[i]);
      c->addClientHandler(&m_writes);
      // Remembered so that TearDown can take the handler off exactly the channels that got it.
      m_watched.push_back(c);
    }
    return "";
  }

  // What start does, without starting the worker.
  void startByHand() {
    // The writes made on entering the start state are thrown away, so a test's first take returns
    // what came after it.
    m_chair->enterStart();
    m_writes.take();
  }

  void step(int count = 1) {
    for (int i = 0; i < count; ++i) {
      // The clock moves before the event, so each step sees 5 ms more than the last. run divides
      // by that step: 3005 ms are 601 steps, and a remainder below 5 ms is dropped.
      m_clock.advanceMillis(5);
      m_chair->processTimerEvent();
    }
  }
  // Steps for ms of the clock.
  void run(int ms) { step(ms / 5); }

  // Replaces the whole input word; bits that are to stay set must be given again, as 0x4000 is in
  // the courses below.
  void setInputs(int word) { channel("modbusInputs")->setIntValue(word); }
  // Takes the prefix with its underscore: "DRV_MOTIONSTAT_" reaches the five channels ending in 1,
  // 2, 3, R and X.
  void setAll(const char* prefix, int value) {
    for (const char* k : {"1", "2", "3", "R", "X"})
      channel(std::string(prefix) + k)->setIntValue(value);
  }
  void setPosition(const char* drive, float value) {
    channel(std::string("PL_FB_") + drive)->setFloatValue(value);
  }
  void setCodes(const std::string& name, const std::vector<double>& codes) {
    channel(name)->update(sequence(codes));
  }

  // The course up to a stage, unchecked (the scenario test checks it): all
  // drives enabled, lift drive 1 at 450.
  void toHomed() {
    // Status and position go in before the first step, so the positioner finds them there when it
    // first looks.
    setAll("MODBUS_DRVSTAT_", 1);
    setPosition("1", 450.0f);
    // The word is first stepped without bit 0 and then with it, so the positioner sees the bit
    // change from one step to the next. Setting 0x4001 straight away would skip that change.
    setInputs(0x4000);
    step();
    setInputs(0x4001);
    step();
    // One step more than 3000 ms, so that a wait of 3 s has run out on the clock before the motion
    // status is set.
    run(3005);
    setAll("DRV_MOTIONSTAT_", 0x804);
    step();
    // The request bit is taken back, and the course runs on for 202 steps before it returns.
    setInputs(0x4000);
    run(1010);
  }
  void toLoadPosition() {
    // The stages build on each other: toXrayPosition calls toLoadPosition, which calls toHomed. A
    // test calls just the last one it needs, after startByHand.
    toHomed();
    setInputs(0x4080);
    step();
    run(3005);
    setAll("DRV_MOTIONSTAT_", 0x804);
    step();
    setAll("DRV_MOTIONSTAT_", 0x804);
    step();
    setInputs(0x4000);
    run(1010);
  }
  void toXrayPosition() {
    toLoadPosition();
    setInputs(0x4040);
    step(2);
    run(3005);
    setAll("DRV_MOTIONSTAT_", 0x804);
    step();
    setAll("DRV_MOTIONSTAT_", 0x804);
    step();
    setInputs(0x4000);
    run(1010);
  }
  // Whether the correction was taken.
  bool correct(const std::vector<double>& values) {
    // The result is what the channel's setValue returns, so a refusal by the positioner shows as
    // false.
    return channel(chairChannelName("analog[5]_out_corrections"))->setValue(sequence(values));
  }

  std::vector<int> states() {
    // Copied into a vector so that tests can compare it with a list and index it freely.
    const auto s = m_chair->states();
    return std::vector<int>(s.begin(), s.end());
  }
  // Reads the value as an int, so it suits the int_in wires and not the string, boolean or
  // sequence ones.
  int published(const std::string& wire) {
    return channel(chairChannelName(wire))->value().intValue();
  }

  // Members are destroyed in reverse order, so the write log outlives the channel and positioner
  // pointers declared after it.
  FakeClock m_clock;
  WriteLog m_writes;
  std::vector<channels::channelPtr> m_watched;
  std::shared_ptr<chairstate> m_chair;
};

// Writes of the drive task channels (the enable channels and the output word
// left out), in order.
inline std::vector<std::string> taskWrites(const std::vector<std::string>& writes) {
  // 10 and 13 are the lengths of the two prefixes and must change with them. What remains keeps
  // its order, which is what the callers compare.
  std::vector<std::string> out;
  for (const std::string& w : writes)
    if (w.compare(0, 10, "DRV_EN_DIS") != 0 && w.compare(0, 13, "modbusOutputs") != 0)
      out.push_back(w);
  return out;
}

inline std::vector<std::string> only(const std::vector<std::string>& writes,
                                     const std::string& prefix) {
  // Keeps the entries that begin with the prefix. "MT_LOAD" therefore catches the writes for each
  // drive, and an empty result proves that none was made.
  std::vector<std::string> out;
  for (const std::string& w : writes)
    if (w.compare(0, prefix.size(), prefix) == 0) out.push_back(w);
  return out;
}

// The lift drives come first, so a count of 3 in each and runTask selects them alone, and 5 adds R
// and X.
inline const char* const kDrives[] = {"1", "2", "3", "R", "X"};

// each("MT_NUM_", "3", 3) gives MT_NUM_1=3, MT_NUM_2=3 and MT_NUM_3=3. The count must not exceed
// the five names in kDrives.
inline std::vector<std::string> each(const std::string& prefix, const std::string& value,
                                     int drives = 5) {
  std::vector<std::string> out;
  for (int k = 0; k < drives; ++k) out.push_back(prefix + kDrives[k] + "=" + value);
  return out;
}

// Joins expected lists in the order written. Both operands are standard library types, so argument
// lookup does not find this operator: code outside the namespace needs the using directive.
inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Levelling: task 3 at drive 1's position on the lift drives, then run.
inline std::vector<std::string> levelling(float position) {
  // Each drive gets its six settings before the next drive begins. After that come the three task
  // numbers and then the three moves: 24 entries in all, beginning with MT_P_1=450 for position
  // 450.
  std::vector<std::string> out;
  for (int k = 0; k < 3; ++k) {
    const std::string d = kDrives[k];
    out = out + std::vector<std::string>{"MT_P_" + d + "=" + f9(position),
                                         "MT_ACC_" + d + "=9",
                                         "MT_DEC_" + d + "=9",
                                         "MT_V_" + d + "=9",
                                         "MT_NUM_" + d + "=3",
                                         "MT_SET_" + d + "=1"};
  }
  return out + each("MT_NUM_", "3", 3) + each("MT_MOVE_", "3", 3);
}

// All task numbers come before the first move, so the expected order has every drive prepared
// before one is started. runTask(3, 3) equals the end of levelling.
inline std::vector<std::string> runTask(int task, int drives) {
  return each("MT_NUM_", std::to_string(task), drives) +
         each("MT_MOVE_", std::to_string(task), drives);
}

}  // namespace chairtest
