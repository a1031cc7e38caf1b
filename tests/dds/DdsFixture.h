// What the DDS layer tests share: an application object that records what
// its listeners deliver, and the table of values of every kind that the C
// peer's "allkinds" command publishes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "communication/dds/VantorDDS.h"

namespace ddstest {

// Samples are delivered on another thread than the one the test checks from, so the methods lock
// the mutex. Each sample is copied, and stays readable after the listener's object is gone.
struct RecordingApp {
  void update(VantorDDS::Channel* c) {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(*c);
    threads.push_back(std::this_thread::get_id());
  }
  void update(VantorDDS::Channel_seq* s) {
    std::lock_guard<std::mutex> lock(mutex);
    seqs.push_back(*s);
  }
  void update(VantorDDS::Command* c) {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(*c);
  }
  size_t channelCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return channels.size();
  }
  // Finds the first sample of that name; out is left unchanged when there is none.
  bool channel(const std::string& name, VantorDDS::Channel& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : channels)
      if (c.name == name) {
        out = c;
        return true;
      }
    return false;
  }
  std::vector<std::string> channelNames() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const auto& c : channels) names.push_back(c.name);
    return names;
  }

  // Mutable so that the const readers can lock it. Tests also lock it themselves to read the
  // vectors, and must not call the locking methods meanwhile, since it is not recursive.
  mutable std::mutex mutex;
  std::vector<VantorDDS::Channel> channels;
  std::vector<VantorDDS::Channel_seq> seqs;
  std::vector<VantorDDS::Command> commands;
  // One entry per Channel sample, in step with channels; the other two kinds of sample add none.
  std::vector<std::thread::id> threads;
};

struct KindCase {
  char label;  // the peer's letter
  VantorDDS::PropertyValue value;
};

// Mirrors kind_value() of tests/peers/ddspeer.c.
inline std::vector<KindCase> allKinds() {
  using namespace VantorDDS;
  std::vector<KindCase> cases;
  auto add = [&](char label, const PropertyValue& v) { cases.push_back({label, v}); };
  // One variable serves many cases: each setter replaces its kind and value, and add stores a
  // copy.
  PropertyValue v;
  v.booleanValue(true);
  add('1', v);
  v.byteValue(0xAB);
  add('2', v);
  v.bytesValue(OctetSeq{0, 1, 2, 255});
  add('3', v);
  v.charValue('q');
  add('4', v);
  v.doubleValue(-1234.5678);
  add('5', v);
  v.floatValue(3.25f);
  add('6', v);
  v.intValue(-123456);
  add('7', v);
  v.longValue(-9000000000123LL);
  add('8', v);
  v.shortValue(-1234);
  add('9', v);
  v.stringValue("hello, world");
  add('A', v);
  v.stringValueSeq(StringSeq{"", "alpha", "beta gamma"});
  add('B', v);
  // 1e-300 would become 0 in a float, so it shows that doubles keep their range.
  v.doubleValueSeq(DoubleSeq{1.5, -2.25, 1e-300});
  add('C', v);
  v.longValueSeq(LongSeq{-1, 0, 2147483647, -2147483647 - 1});
  add('D', v);
  FloatSeq floats;
  // Quarter steps from 0 to 1023.75 are exact in a float, so comparing for equality is sound.
  for (int i = 0; i < 4096; ++i) floats.push_back(static_cast<float>(i) / 4.0f);
  v.floatValueSeq(floats);
  add('E', v);
  PropertyValue seven, x, one, empty, inner;
  seven.intValue(7);
  x.stringValue("x");
  one.doubleValue(1.0);
  empty.propValueSeq(PropertyValueSeq{});
  inner.propValueSeq(PropertyValueSeq{one, empty});
  // Three levels deep: the sequence holds inner, which holds a double and an empty sequence.
  v.propValueSeq(PropertyValueSeq{seven, x, inner});
  add('F', v);
  add('G', empty);
  add('Z', PropertyValue());  // an unknown label arrives as a value of no kind
  return cases;
}

}  // namespace ddstest
