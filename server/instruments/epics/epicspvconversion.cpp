// A client's value made a write of the channel's type, as an IOC converts
// it, and the channel's values made the records clients read.

#include "instruments/epics/epicspv.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "communication/ca/epicsTime.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

// A whole decimal number, signs and surrounding blanks allowed.
bool wholeNumber(const std::string& text, long long& out) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return false;
  // Too large for any channel: its limits refuse it.
  out = errno == ERANGE ? (v < 0 ? INT64_MIN : INT64_MAX) : v;
  return true;
}
}  // namespace

std::unique_ptr<gdd> epicspv::writtenRecord(const writerecord& record) const {
  std::unique_ptr<gdd> made(makeRecord());
  switch (m_type) {
    case KEL_ChannelDigital:
      made->put(aitUint32(record.integer != 0 ? 1 : 0));
      break;
    case KEL_ChannelAnalog:
      made->put(aitFloat32(record.real));
      break;
    case KEL_ChannelInteger:
      made->put(aitInt32(record.integer));
      break;
    case KEL_ChannelString:
      made->put(aitString(record.text));
      break;
    case KEL_ChannelVariant: {
      const aitUint32 n = static_cast<aitUint32>(record.values.size());
      made->setBound(0, 0, n);
      for (aitUint32 i = 0; i < n; ++i) made->putElement(i, record.values[i]);
      break;
    }
    default:
      return nullptr;
  }
  markAlarm(*made, channel());
  const aitTimeStamp now = epicsTime::getCurrent();
  made->setTimeStamp(&now);
  return made;
}

epicspv::scalarsample epicspv::toScalar(const gdd& record) const {
  scalarsample sample{};
  switch (m_type) {
    case KEL_ChannelDigital:
      record.get(sample.digital);
      break;
    case KEL_ChannelAnalog:
      record.get(sample.analog);
      break;
    default:
      record.get(sample.integer);
      break;
  }
  record.getTimeStamp(&sample.stamp);
  return sample;
}

std::string epicspv::describe(const writerecord& record) {
  VantorDDS::PropertyValue written;
  switch (record.type) {
    case KEL_ChannelDigital:
      written.booleanValue(record.integer != 0);
      break;
    case KEL_ChannelAnalog:
      written.floatValue(record.real);
      break;
    case KEL_ChannelString:
      written.stringValue(record.text);
      break;
    case KEL_ChannelVariant: {
      VantorDDS::FloatSeq values;
      values.length(static_cast<uint32_t>(record.values.size()));
      for (uint32_t i = 0; i < values.length(); ++i)
        values[i] = static_cast<float>(record.values[i]);
      written.floatValueSeq(std::move(values));
      break;
    }
    default:
      written.intValue(record.integer);
      break;
  }
  return describeWritten(written);
}

bool epicspv::makeWriteRecord(const gdd& value, writerecord& record) const {
  record.type = m_type;
  const bool text =
      value.primitiveType() == aitEnumString || value.primitiveType() == aitEnumFixedString;
  const auto refuse = [&](const std::string& why) {
    std::string sent;
    value.getElement(0, sent);
    logRefusedWrite(channelName(), text ? "\"" + util::escapedControls(sent) + "\"" : sent, why);
    return false;
  };
  // A number the client sent, or the whole number its text gives.
  const auto number = [&](double& v, bool whole) {
    if (!text) return value.getElement(0, v) == 0;
    std::string sent;
    value.getElement(0, sent);
    if (!whole) return gdd::parseNumber(sent, v);
    // As an IOC takes a text for an integer field: a whole number in
    // decimal, nothing else ("nan", "1.5" and "" are refused).
    long long n = 0;
    if (!wholeNumber(sent, n)) return false;
    v = static_cast<double>(n);
    return true;
  };
  const channel_t* c = channel();
  switch (m_type) {
    case KEL_ChannelDigital: {
      double v = 0;
      if (!number(v, true)) return refuse(text ? "not a whole number" : "no number");
      if (!std::isfinite(v)) return refuse("not a finite number");
      // As an IOC's binary output: any number other than 0 (its fraction cut
      // off) drives it on.
      record.integer = std::trunc(v) != 0 ? 1 : 0;
      break;
    }
    case KEL_ChannelInteger: {
      double v = 0;
      if (!number(v, true)) return refuse(text ? "not a whole number" : "no number");
      // The channel's limits within the 32-bit range; a NaN is never inside.
      double low = INT32_MIN, high = INT32_MAX;
      if (c != nullptr) {
        low = std::max(low, static_cast<double>(c->limitLow()));
        high = std::min(high, static_cast<double>(c->limitHigh()));
      }
      if (!(v >= low && v <= high)) return refuse(outsideLimits(c));
      // A fraction is cut off, as an IOC converts a double for a long.
      record.integer = static_cast<int32_t>(v);
      break;
    }
    case KEL_ChannelAnalog: {
      double v = 0;
      if (!number(v, false)) return refuse(text ? "not a number" : "no number");
      // Checked here on the value as sent, so that its one line shows it so
      // (-1e39 is no float and would read as an infinity). NaN, infinities
      // and numbers beyond a float's range are outside any limits.
      const double low = c != nullptr ? c->limitLow() : -FLT_MAX;
      const double high = c != nullptr ? c->limitHigh() : FLT_MAX;
      if (!(v >= low && v <= high)) return refuse(outsideLimits(c));
      record.real = static_cast<float>(v);
      break;
    }
    case KEL_ChannelString: {
      char buffer[writeTextSize] = {};
      aitString text(buffer, 0, sizeof buffer);
      value.get(text);
      record.text = text.string();
      break;
    }
    case KEL_ChannelVariant: {
      if (value.primitiveType() != aitEnumFloat64) {
        logMessage("EPICS write unsupported type");
        return false;
      }
      record.values.resize(value.getDataSizeElements());
      value.get(record.values.data());
      // A channel value holds no more than this; the rest is cut off.
      if (record.values.size() > variantLimit) record.values.resize(variantLimit);
      break;
    }
    default:
      logMessage("EPICS write unsupported type");
      return false;
  }
  return true;
}

void epicspv::fillRecord(gdd& record, channel_t& c) {
  switch (c.type()) {
    case KEL_ChannelDigital:
      record.put(aitUint32(c.booleanValue() ? 1 : 0));
      break;
    case KEL_ChannelAnalog:
      record.put(aitFloat32(c.floatValue()));
      break;
    case KEL_ChannelString:
      record.put(aitString(c.stringValue()));
      break;
    case KEL_ChannelInteger:
      record.put(aitInt32(c.intValue()));
      break;
    default:
      break;
  }
}

void epicspv::putScalar(gdd& record, const scalarsample& sample) const {
  switch (m_type) {
    case KEL_ChannelDigital:
      record.put(sample.digital);
      break;
    case KEL_ChannelAnalog:
      record.put(sample.analog);
      break;
    case KEL_ChannelInteger:
      record.put(sample.integer);
      break;
    default:
      break;
  }
  record.setTimeStamp(&sample.stamp);
}

aitTimeStamp epicspv::takeStamp(channel_t& c) {
  if (!c.usingTimestamp()) return epicsTime::getCurrent();
  epicspvstate& st = *m_state;
  const timespec source = c.timestamp();
  if (!st.haveSourceStamp || source.tv_sec != st.sourceStamp.tv_sec ||
      source.tv_nsec != st.sourceStamp.tv_nsec) {
    st.haveSourceStamp = true;
    st.sourceStamp = source;
    st.epicsStamp = epicsTime::getCurrent();
  }
  return st.epicsStamp;
}

bool epicspv::fillValue(gdd& record, channel_t& c) {
  try {
    if (c.type() == KEL_ChannelVariant) {
      const VantorDDS::PropertyValue value = c.value();
      if (value._d() != VantorDDS::kind::FloatSeq) return false;
      const VantorDDS::FloatSeq& values = value.floatValueSeq();
      const aitUint32 n = std::min<aitUint32>(values.length(), variantLimit);
      record.setBound(0, 0, n);
      for (aitUint32 i = 0; i < n; ++i) record.putElement(i, values[i]);
    } else {
      fillRecord(record, c);
    }
  } catch (const std::string&) {
    // A value the channel cannot give in its own type is not published.
    return false;
  }
  return true;
}

bool epicspv::takeSample(channel_t& c) {
  if (!fillValue(m_fresh, c)) return false;
  markAlarm(m_fresh, &c);
  const aitTimeStamp stamp = takeStamp(c);
  m_fresh.setTimeStamp(&stamp);
  return true;
}

bool epicspv::takeScalar(channel_t& c, scalarsample& sample) {
  try {
    switch (m_hot.type) {
      case KEL_ChannelDigital:
        sample.digital = c.booleanValue() ? 1 : 0;
        break;
      case KEL_ChannelAnalog:
        sample.analog = c.floatValue();
        break;
      default:
        sample.integer = c.intValue();
        break;
    }
  } catch (const std::string&) {
    return false;
  }
  sample.stamp = takeStamp(c);
  return true;
}

}  // namespace interpreter_X5
