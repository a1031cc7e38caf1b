// The J84's own text commands (FETch, TRIGger, CONFigure, SCAN, PULSe,
// COUNTs), on the records the device keeps. Setters change a copy of the
// configuration in force and send it through the blocking command, so the
// command's checks decide.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "AsciiTokenizer.h"
#include "J84.h"

namespace {

// Text limit passed to Format for the two FETch count replies; the smaller of this and the buffer
// size wins.
constexpr unsigned kSampleReportLimit = 1020;

const char kInvalidConfiguration[] = "Current configuration is invalid";

// Writes one text answer into the caller's buffer and keeps the caller's length in step with it.
// It borrows all three pointers, so it must not outlive the call that supplied them.
class Reply {
 public:
  Reply(char* buffer, unsigned size, unsigned* length)
      : m_buffer(buffer), m_size(size), m_length(length) {
    // Zeroed up front, so a command that returns without writing text reports an empty reply.
    if (m_length) *m_length = 0;
  }

  // printf into the reply, never past `limit` bytes of text nor the buffer.
  void Format(unsigned limit, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    // With no buffer the text is dropped and the length stays 0, while the caller still gets the
    // command's code.
    if (!m_buffer || m_size == 0) return;
    // The size counts the terminating zero, hence limit + 1. A limit of ~0u would wrap to 0 here,
    // which is why callers with no limit of their own pass ~0u - 1.
    const unsigned size = limit + 1 < m_size ? limit + 1 : m_size;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(m_buffer, size, format, args);
    va_end(args);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would have had, not what was stored. With a
    // 256-byte buffer and 300 bytes of text the length becomes 255.
    if (m_length) *m_length = static_cast<unsigned>(n) < size ? static_cast<unsigned>(n) : size - 1;
  }
  void Text(const char* text) { Format(~0u - 1, "%s", text); }
  // Pairs a code with its text in one return statement; the code passes through unchanged, even if
  // the text had to be cut.
  KEL_Error Answer(KEL_Error code, const char* text) {
    Text(text);
    return code;
  }

 private:
  char* m_buffer;
  unsigned m_size;
  unsigned* m_length;
};

// Whole-token numbers; anything left over is a failure.
bool ParseUnsigned(const char* text, uint32_t* value) {
  // strtoull skips blanks and accepts a sign, turning "-1" into a huge positive number. Requiring
  // a digit first shuts that out, along with null and empty tokens.
  if (!text || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // "12x" stops at the x and fails, and 4294967296 fails the 32-bit limit. On failure *value is
  // left untouched.
  if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ParseInt(const char* text, int32_t* value) {
  // Without this test an empty token would pass as 0, because strtoll stops at once on the
  // terminating zero and reports no error.
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // The conversion is done in long long and then narrowed, so 2147483648 is refused instead of
  // wrapping. A leading minus sign is accepted here, unlike in ParseUnsigned.
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseNumber(const char* text, double* value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod also reads "inf" and "nan", so the finite test is needed to keep them out of voltages
  // and times.
  if (errno != 0 || *end != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Four numbers from tokens[first...].
bool ParseFour(const std::vector<const char*>& tokens, size_t first, float values[4]) {
  for (int i = 0; i < 4; ++i) {
    double v = 0;
    // A missing token fails like a malformed one. Values before the bad one have been written by
    // then, so on false the caller must discard the whole array.
    if (first + i >= tokens.size() || !ParseNumber(tokens[first + i], &v)) return false;
    values[i] = static_cast<float>(v);
  }
  return true;
}

// Commands with a single spelling pass an empty long form. A query's question mark belongs to the
// keyword, so setter and query are matched separately.
bool Is(const char* token, const char* shortForm, const char* longForm) {
  return MatchScpiKeyword(token, shortForm, longForm);
}

// Reply text for a stored trigger mode, or null for a number outside the list, which the caller
// must test before printing. It covers DiscriminatorSweep, which ParseMode does not accept because
// SCAN sets that mode.
const char* ModeName(int32_t mode) {
  switch (mode) {
    case J84::Custom:
      return "CUSTom";
    case J84::Internal:
      return "INTernal";
    case J84::ExternalStart:
      return "EXTERNAL_START";
    case J84::ExternalStartStop:
      return "EXTERNAL_START_STOP";
    case J84::ExternalStartHold:
      return "EXTERNAL_START_HOLD";
    case J84::ExternalWindowed:
      return "EXTERNAL_WINDOWED";
    case J84::DiscriminatorSweep:
      return "DISCRIMINATOR_SWEEP";
    default:
      return nullptr;
  }
}

// Leaves *mode as it was when it returns false, so the caller's configuration copy keeps its old
// mode.
bool ParseMode(const char* token, int32_t* mode) {
  if (Is(token, "INT", "INTERNAL"))
    *mode = J84::Internal;
  else if (Is(token, "CUST", "CUSTOM"))
    *mode = J84::Custom;
  else if (Is(token, "EXTERNAL_START", ""))
    *mode = J84::ExternalStart;
  else if (Is(token, "EXTERNAL_START_STOP", ""))
    *mode = J84::ExternalStartStop;
  else if (Is(token, "EXTERNAL_START_HOLD", ""))
    *mode = J84::ExternalStartHold;
  else if (Is(token, "EXTERNAL_WINDOWED", ""))
    *mode = J84::ExternalWindowed;
  else
    return false;
  return true;
}

// Maps to 0 for internal and 1 for BNC. The TRIGger SOURce query turns the same two numbers back
// into text, so both places must change together.
bool ParseSource(const char* token, int32_t* source) {
  if (Is(token, "INT", "INTERNAL"))
    *source = 0;
  else if (Is(token, "BNC", ""))
    *source = 1;
  else
    return false;
  return true;
}

float Seconds(const KEL_RPC::timespec& time) { return KELDeviceX5ModelBase::TimespecSeconds(time); }

}  // namespace

KEL_Error J84::ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens,
                                                 char* replyBuffer, unsigned replySize,
                                                 unsigned* replyLength) {
  // Built before the first return, so the reply length is reset on every path out of this method.
  Reply reply(replyBuffer, replySize, replyLength);
  const size_t n = tokens.size();
  if (n == 0) return KEL_UndefinedHeader;
  // Stands in an empty string for a missing token. The number parsers refuse an empty string, so
  // SCAN can parse its arguments without counting them first.
  auto at = [&](size_t i) -> const char* { return i < n ? tokens[i] : ""; };
  const char* first = tokens[0];

  // These are recognised just to answer KEL_NotSupported; without them they would fall to the end
  // and be reported as undefined headers.
  if (Is(first, "*RCL", "")) return KEL_NotSupported;
  if (Is(first, "FET?", "FETCH?")) return KEL_NotSupported;

  // ---------------------------------------------------------------- FETch
  if (Is(first, "FET", "FETCH") && n >= 2) {
    const char* what = tokens[1];
    const bool counts = Is(what, "COUN?", "COUNTS?");
    const bool rate = Is(what, "RATE?", "");
    if (counts || rate) {
      if (n >= 3) {
        // The two queries differ by one in the largest sample count they take, so the limit and
        // the message are picked together.
        const uint32_t limit = counts ? 65535 : 65536;
        uint32_t samples = 0;
        // A bad count is reported before the lack of history: "FETCH COUNTS? 70000" gives
        // KEL_IllegalParameter, and 100 gives KEL_DataNotCollected.
        if (!ParseUnsigned(tokens[2], &samples) || samples > limit)
          return reply.Answer(KEL_IllegalParameter, counts ? "Number of samples must be 0-65535"
                                                           : "Number of samples must be 0-65536");
        // No sample history is kept.
        return KEL_DataNotCollected;
      }
      // One copy supplies the whole line, so the counts, duration and voltages come from the same
      // call to data().
      const J84Data d = data();
      const float duration = Seconds(d.duration);
      if (counts) {
        reply.Format(kSampleReportLimit,
                     "%.4e S,%u,%u,%u,%u,%.4e S,%u,%.2f V,%.2f V,%.2f V,%.2f V,%u", duration,
                     d.counts[0], d.counts[1], d.counts[2], d.counts[3], Seconds(d.time), d.byte0,
                     d.voltages[0], d.voltages[1], d.voltages[2], d.voltages[3], d.byte2);
      } else {
        // Duration is a float, so the divisions are not integer ones: 500 counts in 0.5 s print as
        // 1.0000e+03 Hz. Apart from the Hz fields the layout matches COUNts.
        reply.Format(kSampleReportLimit,
                     "%.4e S,%.4e Hz,%.4e Hz,%.4e Hz,%.4e Hz,%.4e S,%u,%.2f V,%.2f V,%.2f V,"
                     "%.2f V,%u",
                     duration, d.counts[0] / duration, d.counts[1] / duration,
                     d.counts[2] / duration, d.counts[3] / duration, Seconds(d.time), d.byte0,
                     d.voltages[0], d.voltages[1], d.voltages[2], d.voltages[3], d.byte2);
      }
      return None;
    }
    if (Is(what, "HIVO?", "HIVOLTAGE?")) {
      const J84AuxiliaryReadbacks aux = auxiliaryReadbacks();
      reply.Format(~0u - 1, "%.4e V,%.4e V,%.4e V,%.4e V", aux.hvVoltage[0], aux.hvVoltage[1],
                   aux.hvVoltage[2], aux.hvVoltage[3]);
      return None;
    }
    if (Is(what, "ENCO?", "ENCODER?")) {
      reply.Format(~0u - 1, "%d", data().encoder);
      return None;
    }
    if (Is(what, "DIG?", "DIGITAL?")) {
      reply.Format(~0u - 1, "%d", static_cast<int>(status()));
      return None;
    }
    // Stops an unknown FETch item here. A bare FETCH with no item skips this block and gets the
    // same code from the last line of the method.
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- TRIGger
  if (Is(first, "TRIG", "TRIGGER") && n >= 2) {
    // Guards queries as well as setters, since both work from the configuration read on the next
    // line.
    if (!configurationValid()) return reply.Answer(KEL_InvalidConfiguration, kInvalidConfiguration);
    // A local copy. Any early return below drops it, so a half-applied change does not reach the
    // device.
    J84VariableConfiguration c = configuration();
    const char* what = tokens[1];
    // Captures c by reference, so it sends the copy as it stands when called; fields must be set
    // before that.
    auto send = [&] { return static_cast<KEL_Error>(SetConfiguration(c)); };
    if (n >= 3 && Is(what, "MODE", "")) {
      // An unknown mode name is treated as part of the header, so it gives KEL_UndefinedHeader and
      // not KEL_IllegalParameter.
      if (!ParseMode(tokens[2], &c.triggerMode)) return KEL_UndefinedHeader;
      return send();
    }
    if (n >= 4 && Is(what, "SOUR", "SOURCE")) {
      // Points into the copy c, so parsing through it changes the configuration that send passes
      // on.
      int32_t* source = nullptr;
      if (Is(tokens[2], "STAR", "START"))
        source = &c.startSource;
      else if (Is(tokens[2], "PAU", "PAUSE"))
        source = &c.pauseSource;
      else if (Is(tokens[2], "STOP", ""))
        source = &c.stopSource;
      // An unmatched name does not return here: it goes on to the query form below, where the
      // third token carries the question mark, as in "TRIG SOUR STAR?".
      if (source) {
        if (!ParseSource(tokens[3], source)) return KEL_UndefinedHeader;
        return send();
      }
    }
    if (n >= 3 && Is(what, "POL", "POLARITY")) {
      int32_t p = 0;
      if (!ParseInt(tokens[2], &p) || (p != 0 && p != 1))
        return reply.Answer(KEL_IllegalParameter,
                            "POLarity must be 0 (rising edge) or 1 (falling edge)");
      c.triggerPolarity = p;
      return send();
    }
    if (n >= 3 && Is(what, "BUF", "BUFFER")) {
      // Checks the text alone: any whole number that fits 32 bits goes into the copy, and
      // SetConfiguration decides on the range. The burst count below works the same way.
      if (!ParseUnsigned(tokens[2], &c.bufferSize))
        return reply.Answer(KEL_IllegalParameter, "BUFfer size must be 0-65536.");
      return send();
    }
    if (n >= 3 && Is(what, "BUR", "BURST")) {
      if (!ParseUnsigned(tokens[2], &c.burstCount))
        return reply.Answer(KEL_IllegalParameter, "BURst count must be 0-65536.");
      return send();
    }
    // Queries.
    if (Is(what, "MODE?", "")) {
      const char* name = ModeName(c.triggerMode);
      // The stored mode has no name in ModeName, so the configuration is reported as invalid
      // instead of printing a bare number.
      if (!name) return reply.Answer(KEL_InvalidConfiguration, kInvalidConfiguration);
      reply.Text(name);
      return None;
    }
    if (n >= 3 && Is(what, "SOUR", "SOURCE")) {
      const int32_t* source = nullptr;
      if (Is(tokens[2], "STAR?", "START?"))
        source = &c.startSource;
      else if (Is(tokens[2], "PAU?", "PAUSE?"))
        source = &c.pauseSource;
      else if (Is(tokens[2], "STOP?", ""))
        source = &c.stopSource;
      if (!source) return KEL_UndefinedHeader;
      if (*source == 0) return reply.Answer(None, "INTernal");
      if (*source == 1) return reply.Answer(None, "BNC");
      // A stored source other than 0 or 1 has no text form.
      return reply.Answer(KEL_InvalidConfiguration, kInvalidConfiguration);
    }
    if (Is(what, "POL?", "POLARITY?")) {
      reply.Format(~0u - 1, "%d", c.triggerPolarity);
      return None;
    }
    if (Is(what, "BUF?", "BUFFER?")) {
      reply.Format(~0u - 1, "%u", c.bufferSize);
      return None;
    }
    if (Is(what, "BUR?", "BURST?")) {
      reply.Format(~0u - 1, "%u", c.burstCount);
      return None;
    }
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- CONFigure
  if (Is(first, "CONF", "CONFIGURE") && n >= 2) {
    // As for TRIGger, a valid configuration is needed even for items that do not use c, such as
    // PULSer and the HIVOltage supply query.
    if (!configurationValid()) return reply.Answer(KEL_InvalidConfiguration, kInvalidConfiguration);
    J84VariableConfiguration c = configuration();
    const char* what = tokens[1];
    auto send = [&] { return static_cast<KEL_Error>(SetConfiguration(c)); };
    // Shared by the DAC, DLO, DHI and HIVOltage VOLts queries, so the four print alike.
    auto fourVolts = [&](const float v[4]) {
      reply.Format(~0u - 1, "%.4e V,%.4e V,%.4e V,%.4e V", v[0], v[1], v[2], v[3]);
      return None;
    };

    if (n >= 3 && Is(what, "DEAD", "DEADTIME")) {
      // The sign is accepted, so a negative dead time is passed on for SetConfiguration to judge.
      if (!ParseInt(tokens[2], &c.deadTime))
        return reply.Answer(KEL_IllegalParameter, "DEADtime must be a whole number of ns");
      return send();
    }
    if (n >= 4 && Is(what, "DAC", "")) {
      int32_t channel = 0;
      double volts = 0;
      // The channel must be tested before it is used as an index. Channels are 1-4 in the text and
      // 0-3 in the array: "CONF DAC 3 1.5" sets analogOut[2].
      if (!ParseInt(tokens[2], &channel) || channel < 1 || channel > 4 ||
          !ParseNumber(tokens[3], &volts))
        return reply.Answer(KEL_IllegalParameter, "DAC must select channel 1-4 and value in volts");
      c.analogOut[channel - 1] = static_cast<float>(volts);
      return send();
    }
    // Polarity has no field of its own: it is the sign of the two discriminator thresholds.
    // Setting it keeps their magnitudes, so -0.5 V with P becomes 0.5 V.
    if (n >= 6 && Is(what, "POL", "POLARITY")) {
      for (int i = 0; i < 4; ++i) {
        // Just the first letter counts, in either case, so P and POS mean the same. An empty token
        // yields the terminating zero and is refused.
        const char letter = tokens[2 + i][0];
        float sign;
        if (letter == 'P' || letter == 'p')
          sign = 1.0f;
        else if (letter == 'N' || letter == 'n')
          sign = -1.0f;
        else
          return reply.Answer(KEL_IllegalParameter, "POLarity must be P or N.");
        c.discriminatorLow[i] = sign * std::fabs(c.discriminatorLow[i]);
        c.discriminatorHigh[i] = sign * std::fabs(c.discriminatorHigh[i]);
      }
      return send();
    }
    const bool low = Is(what, "DLO", "");
    if (n >= 6 && (low || Is(what, "DHI", ""))) {
      float values[4];
      if (!ParseFour(tokens, 2, values))
        return reply.Answer(KEL_IllegalParameter, low ? "DLO must be 4 values in volts"
                                                      : "DHI must be 4 values in volts");
      for (int i = 0; i < 4; ++i) {
        // The sign typed by the user is ignored; the channel keeps the polarity its high threshold
        // has now. With high at -1.2 V, "DLO 0.3" stores -0.3 V and "DHI 0.8" stores -0.8 V. The
        // sign is read before the high value is overwritten.
        const float sign = c.discriminatorHigh[i] < 0 ? -1.0f : 1.0f;
        (low ? c.discriminatorLow : c.discriminatorHigh)[i] = sign * std::fabs(values[i]);
      }
      return send();
    }
    if (Is(what, "ENCO", "ENCODER")) return KEL_NotSupported;
    if (n >= 3 && Is(what, "HIVO", "HIVOLTAGE")) {
      const char* which = tokens[2];
      const char* kVolts = "HIVOltage must be 4 values in volts";
      if (n >= 7 && Is(which, "VOL", "VOLTS")) {
        // Parses straight into the copy. If the third value is bad the first two are already
        // changed, but the return drops the copy unsent.
        if (!ParseFour(tokens, 3, c.hvVolts)) return reply.Answer(KEL_IllegalParameter, kVolts);
        return send();
      }
      if (n >= 7 && Is(which, "MAX", "MAXVALUE")) {
        // The numbers are parsed for their syntax alone: malformed ones give KEL_IllegalParameter,
        // well-formed ones KEL_NotSupported.
        float ignored[4];
        if (!ParseFour(tokens, 3, ignored)) return reply.Answer(KEL_IllegalParameter, kVolts);
        return KEL_NotSupported;
      }
      if (n >= 7 && Is(which, "EN", "ENABLE")) {
        // The four flags are collected first, so c changes once all of them have proved to be 0 or
        // 1.
        KELBool32 enable[4];
        for (int i = 0; i < 4; ++i) {
          int32_t v = 0;
          if (!ParseInt(tokens[3 + i], &v) || (v != 0 && v != 1))
            return reply.Answer(KEL_IllegalParameter,
                                "HIVOltage:ENable must be 0 or 1 for 4 channels.");
          enable[i] = v;
        }
        for (int i = 0; i < 4; ++i) c.hvEnable[i] = enable[i];
        return send();
      }
      if (Is(which, "VOL?", "VOLTS?")) return fourVolts(c.hvVolts);
      if (Is(which, "MAX?", "MAXVALUE?")) return KEL_NotSupported;
      if (Is(which, "EN?", "ENABLE?")) {
        reply.Format(~0u - 1, "%d,%d,%d,%d", c.hvEnable[0], c.hvEnable[1], c.hvEnable[2],
                     c.hvEnable[3]);
        return None;
      }
      if (Is(which, "SUP?", "SUPPLY?")) {
        // The supply values come from the hardware record, not from the configuration copy the
        // other HIVOltage queries read.
        const J84HardwareConfiguration hw = hardwareConfiguration();
        reply.Format(~0u - 1, "%d V,%d V,%d V,%d V", hw.hvSupply[0], hw.hvSupply[1], hw.hvSupply[2],
                     hw.hvSupply[3]);
        return None;
      }
      return KEL_UndefinedHeader;
    }
    if (n >= 3 && Is(what, "PER", "PERIOD")) {
      double seconds = 0;
      // Two ways to fail share one message: text that is no finite number, and a number that
      // TimespecFromSeconds will not convert.
      if (!ParseNumber(tokens[2], &seconds) || !TimespecFromSeconds(seconds, &c.period))
        return reply.Answer(KEL_IllegalParameter, "PERiod must be a value in seconds");
      return send();
    }
    if (n >= 4 && Is(what, "PULS", "PULSER")) {
      // The pulser has its own record and its own command, so send is not used. Starting from the
      // current record keeps the channel enables that PULSe sets.
      J84TestPulseConfiguration pulser = testPulseConfiguration();
      if (!ParseInt(tokens[2], &pulser.periodNs) || !ParseInt(tokens[3], &pulser.widthNs))
        return reply.Answer(KEL_IllegalParameter,
                            "PULSer period and width must be whole numbers of ns");
      return static_cast<KEL_Error>(SetTestPulseConfiguration(pulser));
    }
    if (n >= 3 && Is(what, "ACCUM", "ACCUMULATE")) {
      int32_t a = 0;
      if (!ParseInt(tokens[2], &a) || (a != 0 && a != 1))
        return reply.Answer(KEL_IllegalParameter, "ACCUMulate must be 0 or 1");
      c.accumulate = a;
      return send();
    }
    // Queries.
    if (Is(what, "DEAD?", "DEADTIME?")) {
      reply.Format(~0u - 1, "%d", c.deadTime);
      return None;
    }
    if (Is(what, "DAC?", "")) return fourVolts(c.analogOut);
    if (Is(what, "POL?", "POLARITY?")) {
      char letters[4];
      // Reads polarity back from the sign of the high threshold, the same one DLO and DHI take
      // their sign from.
      for (int i = 0; i < 4; ++i) letters[i] = c.discriminatorHigh[i] > 0 ? 'P' : 'N';
      reply.Format(~0u - 1, "%c,%c,%c,%c", letters[0], letters[1], letters[2], letters[3]);
      return None;
    }
    if (Is(what, "DLO?", "")) return fourVolts(c.discriminatorLow);
    if (Is(what, "DHI?", "")) return fourVolts(c.discriminatorHigh);
    if (Is(what, "PER?", "PERIOD?")) {
      reply.Format(~0u - 1, "%.4e S", Seconds(c.period));
      return None;
    }
    if (Is(what, "PULS?", "PULSER?")) {
      const J84TestPulseConfiguration pulser = testPulseConfiguration();
      reply.Format(~0u - 1, "%u ns,%u ns", static_cast<unsigned>(pulser.periodNs),
                   static_cast<unsigned>(pulser.widthNs));
      return None;
    }
    if (Is(what, "ACCUM?", "ACCUMULATE?")) {
      reply.Format(~0u - 1, "%d", c.accumulate);
      return None;
    }
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- SCAN
  if (Is(first, "SCAN", "")) {
    // SCAN has no minimum token count in its condition, so missing arguments reach the usage text
    // below instead of an undefined header.
    if (!configurationValid()) return reply.Answer(KEL_InvalidConfiguration, kInvalidConfiguration);
    const char* kUsage = "Usage: scan start_V stop_V window_V period_S";
    // Holds start, stop, window and period in that order. "SCAN 0 1 0.01 0.5" sweeps from 0 V to 1
    // V with an increment of 0.01 V and a period of 0.5 s.
    double v[4];
    for (int i = 0; i < 4; ++i)
      if (!ParseNumber(at(1 + i), &v[i])) return reply.Answer(KEL_IllegalParameter, kUsage);
    J84VariableConfiguration c = configuration();
    // The period is converted first because it is the one argument that can still be refused after
    // parsing.
    if (!TimespecFromSeconds(v[3], &c.sweep.period))
      return reply.Answer(KEL_IllegalParameter, kUsage);
    c.sweep.start = static_cast<float>(v[0]);
    c.sweep.end = static_cast<float>(v[1]);
    c.sweep.increment = static_cast<float>(v[2]);
    c.triggerMode = DiscriminatorSweep;
    const int16_t code = SetConfiguration(c);
    // Initiate must wait for an accepted configuration; otherwise it would run with the settings
    // in force before this command.
    if (code != 0) return static_cast<KEL_Error>(code);
    return static_cast<KEL_Error>(Initiate());
  }

  // ---------------------------------------------------------------- PULSe
  if (Is(first, "PULS", "PULSE") && n >= 2) {
    uint32_t mask = 0;
    // Four channels give four bits, so 15 is the largest mask.
    if (!ParseUnsigned(tokens[1], &mask) || mask > 15)
      return reply.Answer(KEL_IllegalParameter, "Channels must be a bit mask, 0-15.");
    J84TestPulseConfiguration pulser = testPulseConfiguration();
    // Bit 0 is the first channel: mask 5 is binary 0101 and enables entries 0 and 2 while clearing
    // 1 and 3. Period and width keep the values CONFigure PULSer gave them.
    for (int i = 0; i < 4; ++i) pulser.enable[i] = (mask >> i) & 1;
    return static_cast<KEL_Error>(SetTestPulseConfiguration(pulser));
  }

  // ---------------------------------------------------------------- COUNTs
  if (Is(first, "COUNT", "COUNTS") && n >= 3 && Is(tokens[1], "OVER", "OVERFLOW") &&
      Is(tokens[2], "CLE", "CLEAR")) {
    // With no channel named, -1 is passed in place of a channel index.
    if (n == 3) return static_cast<KEL_Error>(ClearOverflow(-1));
    int32_t channel = 0;
    // Only text that is no 32-bit number is refused here. Channel 3 is sent on as index 2.
    if (!ParseInt(tokens[3], &channel))
      return reply.Answer(KEL_IllegalParameter, "Channel number must be 1-4");
    // Wraps like the device's own arithmetic; the device judges the channel.
    return static_cast<KEL_Error>(
        ClearOverflow(static_cast<int32_t>(static_cast<uint32_t>(channel) - 1u)));
  }

  // Also reached by known headers with too few tokens, since their blocks test the count in the
  // same condition as the name.
  return KEL_UndefinedHeader;
}
