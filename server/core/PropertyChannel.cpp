#include "core/PropertyChannel.h"

#include <sstream>

#include "core/interpreterlog.h"
#include "core/keptwrites.h"
#include "core/operatorrecord.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {
const char* const kRefused = "Write refused - ";

void passOrLog(const std::string& body) {
  if (KELWriteVerdict* outer = KELWriteVerdict::current())
    outer->deferInner(body);
  else
    logMessage(kRefused + body);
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
