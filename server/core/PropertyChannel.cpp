#include "core/PropertyChannel.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>

#include "core/interpreterlog.h"
#include "core/keptwrites.h"
#include "core/operatorrecord.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {
const char* const kRefused = "Write refused - ";
const char* const kOutsideLimits = "Data outside of soft limits";

// The channels holdUntilWritten put in alarm; a write taken releases one.
// Counted, so that a write looks at the set only while it holds any.
struct heldchannels {
  std::mutex lock;
  std::set<const void*> channels;
  std::atomic<size_t> count{0};
};
heldchannels& held() {
  static heldchannels* const channels = new heldchannels;  // written at exit too
  return *channels;
}

void passOrLog(const std::string& body) {
  if (KELWriteVerdict* outer = KELWriteVerdict::current())
    outer->deferInner(body);
  else
    logAfterAnswer(kRefused + body);
}

template <typename Seq>
std::string listOf(const Seq& items) {
  std::ostringstream out;
  out << '[';
  // A long array is shown by its first values and its length.
  const uint32_t shown = items.length() < 8 ? items.length() : 8;
  for (uint32_t i = 0; i < shown; ++i) out << (i ? " " : "") << items[i];
  if (shown < items.length()) out << " ... (" << items.length() << ")";
  out << ']';
  return out.str();
}
}  // namespace

std::string describeWritten(const VantorDDS::PropertyValue& v) {
  namespace kind = VantorDDS::kind;
  std::ostringstream out;
  switch (v._d()) {
    case kind::Boolean:
      return v.booleanValue() ? "1" : "0";
    case kind::Float:
      out << v.floatValue();
      break;
    case kind::Double:
      out << v.doubleValue();
      break;
    case kind::Int:
      out << v.intValue();
      break;
    case kind::Long:
      out << v.longValue();
      break;
    case kind::Short:
      out << v.shortValue();
      break;
    case kind::String:
      // A text's line ends must not break the line it is shown in.
      return "\"" + util::escapedControls(v.stringValue()) + "\"";
    case kind::FloatSeq:
      return listOf(v.floatValueSeq());
    case kind::DoubleSeq:
      return listOf(v.doubleValueSeq());
    case kind::LongSeq:
      return listOf(v.longValueSeq());
    default:
      return "(kind " + std::to_string(static_cast<int>(v._d())) + ")";
  }
  return out.str();
}

void logRefusedWrite(const std::string& channel, const std::string& value, const std::string& why) {
  passOrLog("channel: " + channel + " - value: " + value + " - " + why);
}

bool numberOf(const VantorDDS::PropertyValue& v, double& out) {
  namespace kind = VantorDDS::kind;
  switch (v._d()) {
    case kind::Byte:
      out = v.byteValue();
      return true;
    case kind::Double:
      out = v.doubleValue();
      return true;
    case kind::Float:
      out = v.floatValue();
      return true;
    case kind::Int:
      out = v.intValue();
      return true;
    case kind::Long:
      out = static_cast<double>(v.longValue());
      return true;
    case kind::Short:
      out = v.shortValue();
      return true;
    default:
      return false;
  }
}

std::string outsideLimits(const KELChannelX5<VantorDDS::PropertyValue>* c) {
  if (c == nullptr || (c->limitLow() == -FLT_MAX && c->limitHigh() == FLT_MAX))
    return kOutsideLimits;
  std::ostringstream why;
  why << kOutsideLimits << " (limitLow: " << c->limitLow() << " limitHigh: " << c->limitHigh()
      << ")";
  return why.str();
}

std::string refusedAsWritten(const KELChannelX5<VantorDDS::PropertyValue>& c,
                             const VantorDDS::PropertyValue& value) {
  namespace kind = VantorDDS::kind;
  double x = 0;
  const bool number = numberOf(value, x);
  switch (c.type()) {
    case KEL_ChannelDigital:
      return value._d() == kind::Boolean ? "" : "not a digital value";
    case KEL_ChannelString:
      return value._d() == kind::String ? "" : "not a text";
    case KEL_ChannelAnalog: {
      if (!number) return "not a number";
      // The limits hold for the value in engineering units; a NaN or an
      // infinity is inside none.
      const double shown = std::isfinite(x) ? c.scaledIn(static_cast<float>(x)) : x;
      return shown >= c.limitLow() && shown <= c.limitHigh() ? "" : outsideLimits(&c);
    }
    case KEL_ChannelInteger: {
      if (!number) return "not a number";
      // A client's write of an integer channel is kept as an integer: a
      // fraction (or a real number at all) is one no client left there.
      if (value._d() == kind::Double || value._d() == kind::Float) return "not an integer";
      // As Channel Access takes a number for an integer channel: its limits
      // within the 32-bit range.
      const double low = std::max<double>(INT32_MIN, c.limitLow());
      const double high = std::min<double>(INT32_MAX, c.limitHigh());
      return x >= low && x <= high ? "" : outsideLimits(&c);
    }
    default:
      return value._d() != kind::None ? "" : "no value";
  }
}

std::string writtenAsClients(KELChannelX5<VantorDDS::PropertyValue>& c,
                             const VantorDDS::PropertyValue& value) {
  KELWriteVerdict outer;
  if (c.setValue(value)) return "";
  std::string why;
  for (std::string line : outer.inner()) {
    // "channel: NAME - value: V - why": the why alone.
    const size_t at = line.find(" - value: ");
    const size_t rest = at == std::string::npos ? at : line.find(" - ", at + 10);
    if (rest != std::string::npos) line = line.substr(rest + 3);
    why += (why.empty() ? "" : "; ") + line;
  }
  return why.empty() ? std::string("refused") : why;
}

bool heldUntilWritten(const KELChannelX5<VantorDDS::PropertyValue>& c) {
  heldchannels& h = interpreter_X5::held();
  if (h.count.load() == 0) return false;
  std::lock_guard<std::mutex> guard(h.lock);
  return h.channels.count(&c) != 0;
}

void holdUntilWritten(
    const std::vector<std::pair<KELChannelX5<VantorDDS::PropertyValue>*, std::string>>& held) {
  heldchannels& h = interpreter_X5::held();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    h.channels.clear();
    for (const auto& [c, why] : held) h.channels.insert(c);
    h.count.store(h.channels.size());
  }
  for (const auto& [c, why] : held) {
    c->errorDescription(why);
    c->error(true);
  }
}

}  // namespace interpreter_X5

template <>
void KELChannelX5<VantorDDS::PropertyValue>::reportRefusal(const VantorDDS::PropertyValue& written,
                                                           const std::string& why) const {
  interpreter_X5::logRefusedWrite(name(), interpreter_X5::describeWritten(written), why);
}

template <>
void KELChannelX5<VantorDDS::PropertyValue>::reportInnerRefusal(const std::string& line) {
  interpreter_X5::passOrLog(line);
}

template <>
void KELChannelX5<VantorDDS::PropertyValue>::keepTaken(const VantorDDS::PropertyValue& written) {
  using interpreter_X5::operatorrecord;
  // Written: a value the record did not give back no longer holds it in alarm.
  interpreter_X5::heldchannels& held = interpreter_X5::held();
  if (held.count.load() != 0) {
    bool released;
    {
      std::lock_guard<std::mutex> guard(held.lock);
      released = held.channels.erase(this) != 0;
      if (released) held.count.fetch_sub(1);
    }
    if (released) {
      errorDescription("");
      error(false);
    }
  }
  operatorrecord* record = operatorrecord::active();
  if (record == nullptr || operatorrecord::serverwrite::active() || !keepsClientWrites()) return;
  operatorrecord::entry e;
  e.channel = name();
  e.value = written;
  // Order 0: the record gives it the next order, unless it holds the value already.
  interpreter_X5::keptwrites::add(record->submit({e}, {}));
}

template class KELChannelX5<VantorDDS::PropertyValue>;
template class KELChannelX5Handler<VantorDDS::PropertyValue>;
template class KELClientHandler<KELChannelX5<VantorDDS::PropertyValue>>;
template class KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue>>;
