// The R36's own text commands: measurement queries, and setters that edit a
// copy of a device-side record and apply it through the R36's synchronous
// command, so the model's checks hold for text commands too.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "AsciiTokenizer.h"
#include "KELRTDatabases.h"
#include "R36.h"

namespace {

constexpr const char* kInvalidConfiguration = "Current configuration is invalid";
constexpr const char* kSamplesText = "Number of samples must be 0-65535";
constexpr const char* kChannelText = "Channel must be 0-3.";
constexpr const char* kProfileLimitsText = "Invalid profile limits.";
// The most values one loop message carries to the map.
constexpr int kMaxProfileValues = 37496;

// Queries carry their question mark as part of the keyword, so "MODE" and "MODE?" are separate
// tests and the order of the two in a handler does not matter.
bool Is(const char* token, const char* shortForm, const char* longForm) {
  return MatchScpiKeyword(token, shortForm, longForm);
}

// Standard stream extraction of one number.
template <class T>
bool Read(const char* token, T* value) {
  // A null token becomes an empty stream, so a missing argument fails like an unreadable one.
  // Extraction stops at the first character that does not fit and the rest is ignored: "12abc"
  // reads as 12, and "1.5" read into an integer gives 1.
  std::istringstream in(token ? token : "");
  in >> *value;
  return !in.fail();
}

float Float(const uint8_t* at) {
  // The bytes are taken as little-endian whatever the host's order, and at need no alignment. For
  // example 00 00 80 3F gives 0x3F800000, which is 1.0f.
  const uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                        static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  float value;
  // Copying the bits reinterprets them without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int32_t Int(const uint8_t* at) {
  // Assembled unsigned so that shifting the top byte cannot overflow a signed type. FF FF FF FF
  // becomes 0xFFFFFFFF and is returned as -1.
  const uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                        static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  return static_cast<int32_t>(bits);
}

// A real-time record's values, copied out while the store's lock is held.
struct Values {
  KEL_RPC::timespec time{};
  // The listings print this as an unsigned number at the end of each line.
  int32_t word = 0;
  std::vector<uint8_t> bytes;
  // Whole 4-byte values only; a trailing fragment is not counted, so 46 bytes give 11.
  uint32_t count() const { return static_cast<uint32_t>(bytes.size() / 4); }
  // Neither accessor checks its index. The caller must compare count() with the highest index it
  // uses first.
  float f(unsigned i) const { return Float(&bytes[4 * i]); }
  int32_t n(unsigned i) const { return Int(&bytes[4 * i]); }
};

// The caller must hold the store's lock, because values points at memory the record does not hand
// over. Once this returns, the copy can be used without the lock.
Values Copy(const RTDatabase& record) {
  Values v;
  v.time = record.time;
  v.word = record.word;
  // The declared count is capped by the bytes the record says it has. With count 11 and length 40,
  // 44 is cut to 40 and the copy's count() is 10, which the listings can then detect.
  uint32_t length = record.count * 4;
  if (length > record.length) length = record.length;
  // A record without values leaves bytes empty, so count() is 0 and the listings answer
  // KEL_CorruptMessage instead of reading it.
  if (record.values) v.bytes.assign(record.values, record.values + length);
  return v;
}

// The reply buffer: a listing writes line after line into the room left.
class Reply {
 public:
  // Borrows the caller's buffer and length, which must outlive this object.
  Reply(char* text, unsigned size, unsigned* length)
      : m_text(text), m_size(size), m_length(length) {}

  // Cannot wrap below zero, because each writer keeps m_used at or below m_size.
  unsigned room() const { return m_size - m_used; }

  // One line (or a whole reply) cut to the room left.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (room() == 0) return;
    va_list args;
    va_start(args, format);
    // The return value is the length the whole line would have had, not what was stored, so it
    // cannot be added to m_used unchecked.
    int n = std::vsnprintf(m_text + m_used, room(), format, args);
    va_end(args);
    if (n < 0) n = 0;
    // A cut line advances by room() - 1, which leaves the terminator outside the counted text.
    // With room 10, a 25-character line stores 9 characters and a zero, and m_used grows by 9.
    m_used += static_cast<unsigned>(n) < room() ? static_cast<unsigned>(n) : room() - 1;
  }
  void CrLf() {
    // Both characters go in or neither does, so a reply never ends in half a separator.
    if (room() < 2) return;
    m_text[m_used++] = '\r';
    m_text[m_used++] = '\n';
    // With exactly two bytes left the pair fills the buffer and no terminator fits; the reported
    // length then marks the end.
    if (room() > 0) m_text[m_used] = 0;
  }
  // A text of any length, cut to the buffer.
  void Text(const std::string& text) {
    // Unlike Line, this may use the last byte too, so a long text can end without a terminator.
    // Readers must rely on the length.
    const size_t n = text.size() < room() ? text.size() : room();
    std::memcpy(m_text + m_used, text.data(), n);
    m_used += static_cast<unsigned>(n);
    if (room() > 0) m_text[m_used] = 0;
  }
  // Writes the length: the characters the buffer holds.
  void Done() { *m_length = m_used; }

 private:
  char* m_text;
  unsigned m_size;
  // Written only by Done(). A command that returns a bare code without calling it leaves the
  // caller's length as it was.
  unsigned* m_length;
  unsigned m_used = 0;
};

// The seconds of a sample's integration time (ticks of 4 us).
float IntegrationSeconds(const R36Data& sample) {
  // For example, 250 ticks give 0.001 s.
  return static_cast<float>(sample.integrationTicks) * 4.0e-6f;
}

// Sensor and Currents share one layout with four values in amperes; Analog has two values in
// volts.
enum class SampleLine { Sensor, Currents, Analog };

void WriteSample(Reply& reply, SampleLine kind, const R36Data& s) {
  const double t = IntegrationSeconds(s);
  const double stamp = KELDeviceX5ModelBase::TimespecSeconds(s.time);
  // Only the low 8 bits of the status are reported, so the last field stays within 0-255.
  const unsigned status = s.status & 0xFF;
  if (kind == SampleLine::Analog) {
    reply.Line("%.4e S,%.4e V,%.4e V,%.4e S,%u", t, s.analogIn[0], s.analogIn[1], stamp, status);
    return;
  }
  const float* v = kind == SampleLine::Sensor ? s.sensor : s.current;
  reply.Line("%.4e S,%.4e A,%.4e A,%.4e A,%.4e A,%.4e S,%u", t, v[0], v[1], v[2], v[3], stamp,
             status);
}

}  // namespace

// Everything the handler needs of the device, with the token list.
class R36Scpi {
 public:
  // Keeps references to the device, the tokens and the reply, so it must not outlive the call that
  // created it.
  R36Scpi(R36* device, const std::vector<const char*>& tokens, Reply& reply)
      : d(*device), t(tokens), reply(reply) {}

  KEL_Error Run() {
    const char* first = token(0);
    if (!first) return KEL_UndefinedHeader;
    // These two are tested before the token count because they are complete as one word. Every
    // command below needs a second token, which is why the handlers can read token(1) without a
    // null check.
    if (Is(first, "*RCL", "")) return KEL_NotSupported;
    if (Is(first, "FET?", "FETCH?")) return KEL_NotYetSupported;
    if (t.size() < 2) return KEL_UndefinedHeader;
    if (Is(first, "FET", "FETCH")) return Fetch();
    if (Is(first, "TRIG", "TRIGGER")) return Trigger();
    if (Is(first, "OUT", "OUTPUT")) return Output();
    if (Is(first, "CONF", "CONFIGURE")) return Configure();
    if (Is(first, "CALIB", "CALIBRATION")) return Calibration();
    if (Is(first, "PID", "PID")) return Pid();
    return KEL_UndefinedHeader;
  }

 private:
  // Null past the end of the list. Read turns that into a failed number, but keyword tests on
  // optional tokens are preceded by a size check.
  const char* token(size_t i) const { return i < t.size() ? t[i] : nullptr; }

  KEL_Error Fail(KEL_Error code, const char* text) {
    // The text goes out together with the error code, so the sender gets both.
    reply.Text(text);
    reply.Done();
    return code;
  }

  template <class... A>
  KEL_Error Answer(const char* format, A... args) {
    // The arguments pass through C varargs, so their types must match the format exactly; hence
    // the casts to double, int and unsigned at the calls.
    reply.Line(format, args...);
    reply.Done();
    return None;
  }

  // The verdict of a command run for the handler: its text as the reply when
  // there is one, its code (4 when it was not carried out at all).
  KEL_Error Verdict(bool carriedOut, const KEL_Return& result) {
    // The message is passed on whether or not the command succeeded. With no message, nothing is
    // written and the reply length stays untouched.
    if (!result.Message.empty()) {
      reply.Text(result.Message);
      reply.Done();
    }
    // A command that was not carried out but left its status at None would look like success, so
    // it is reported as a timeout. A status that already names an error is kept.
    if (!carriedOut && result.Status == None) return KEL_Timeout;
    return result.Status;
  }

  // The parameter type accepts only AbstractR36Sync members that return bool and fill a
  // KEL_Return, so passing a name such as SetConfiguration selects the synchronous form. T ties
  // the record type to the command, and a mismatched pair does not compile.
  template <class T>
  KEL_Error Apply(bool (AbstractR36Sync::*command)(const T&, KEL_Return*), const T& record) {
    KEL_Return result;
    const bool done = (static_cast<AbstractR36Sync&>(d).*command)(record, &result);
    return Verdict(done, result);
  }

  // ---------------------------------------------------------------- FETCH

  KEL_Error Fetch() {
    // The second argument to Samples is the room a history line needs. A sensor line is about 86
    // characters at its widest, and with CR LF it still fits in 100.
    const char* what = token(1);
    if (Is(what, "SEN?", "SENSOR?")) return Samples(SampleLine::Sensor, 100);
    if (Is(what, "CUR?", "CURRENTS?")) return Samples(SampleLine::Currents, 100);
    if (Is(what, "ANA?", "ANALOGIN?")) return Samples(SampleLine::Analog, 90);
    if (Is(what, "PROF?", "PROFILE?")) return MapRows();
    if (Is(what, "PID?", "PID?")) return Timeslices();
    if (Is(what, "HIVO?", "HIVOLTAGE?"))
      return Answer("%.4e V", static_cast<double>(d.auxiliaryReadbacks().hvVoltage));
    if (Is(what, "DIG?", "DIGital?")) return Answer("%d", static_cast<int>(d.status()));
    return KEL_UndefinedHeader;
  }

  KEL_Error Samples(SampleLine kind, unsigned lineRoom) {
    // Without a count the answer is the single sample from data(); with one, the history is
    // drained instead.
    if (t.size() == 2) {
      WriteSample(reply, kind, d.data());
      reply.Done();
      return None;
    }
    unsigned n = 0;
    if (!Read(token(2), &n) || n > 65535) return Fail(KEL_IllegalParameter, kSamplesText);
    // The callback refuses a sample before writing anything when too little room is left, so no
    // line is cut in the middle. CR LF goes between lines, only when the callback is told that
    // more follow.
    const bool listed = d.DrainHistory(n, [&](const R36Data& sample, bool more) {
      if (reply.room() <= lineRoom) return false;
      WriteSample(reply, kind, sample);
      if (more) reply.CrLf();
      return true;
    });
    // Returns without Done(), so the reply length is not written when there was no history to
    // list.
    if (!listed) return KEL_DataNotCollected;
    reply.Done();
    return None;
  }

  KEL_Error MapRows() {
    KEL_Error code = None;
    // Room is tested before the next row is requested, so a row is not taken only to be cut.
    while (reply.room() > 62) {
      Values row;
      {
        // The item only points at the store's record, so the lock has to cover both the request
        // and the copy. The braces release it before the slower formatting starts.
        std::lock_guard<std::recursive_mutex> guard(d.rtDatabases().lock());
        DeviceData item;
        item.type = KEL_DataRTDatabase;
        unsigned size = 0;
        code = d.dataByType(&item, &size);
        // Running out of rows also ends the loop here. The code of that last request is returned
        // together with the rows already written.
        if (code != None || !item.value.pointer) break;
        row = Copy(*static_cast<RTDatabase*>(item.value.pointer));
      }
      // Indexes 0 to 2 are read below; a shorter row would be read past its end.
      if (row.count() < 3) {
        code = KEL_CorruptMessage;
        break;
      }
      reply.Line("%.4e V,%.4e V,%.4e,%.4e S,%u", static_cast<double>(row.f(0)),
                 static_cast<double>(row.f(1)), static_cast<double>(row.f(2)),
                 static_cast<double>(KELDeviceX5ModelBase::TimespecSeconds(row.time)),
                 static_cast<unsigned>(row.word));
      // Tested before the separator: CR LF takes 2 bytes and the loop wants more than 62 for the
      // next row. With 70 left, the separator leaves 68 and another row follows.
      if (reply.room() < 64) break;
      reply.CrLf();
    }
    reply.Done();
    return code;
  }

  // One waiting time slice, copied; the code of the take.
  KEL_Error TakeSlice(Values* slice, bool* got) {
    // Held from the request until the copy is complete, since the item points into the store.
    std::lock_guard<std::recursive_mutex> guard(d.rtDatabases().lock());
    DeviceData item;
    item.type = KEL_DataTimesliceRTDatabase;
    unsigned size = 0;
    // The code and the slice are independent: KEL_MoreQueued can come with a slice, so callers
    // look at got for the data and at the code to decide whether to go on.
    const KEL_Error code = d.dataByType(&item, &size);
    *got = item.value.pointer != nullptr;
    if (*got) *slice = Copy(*static_cast<RTDatabase*>(item.value.pointer));
    return code;
  }

  KEL_Error Timeslices() {
    // Without a count, only the newest slice is listed.
    unsigned n = 1;
    if (t.size() > 2 && (!Read(token(2), &n) || n > 65535))
      return Fail(KEL_IllegalParameter, kSamplesText);
    // A ring of no entries keeps nothing: nothing is taken or listed.
    if (n == 0) return KEL_DataNotCollected;
    // The queue is drained completely before anything is written, and only the newest n slices are
    // kept. With n = 2 and slices A, B, C waiting, A is dropped and B and C are listed, oldest
    // first.
    std::deque<Values> ring;
    KEL_Error code;
    do {
      Values slice;
      bool got = false;
      code = TakeSlice(&slice, &got);
      if (got) {
        ring.push_back(std::move(slice));
        if (ring.size() > n) ring.pop_front();
      }
    } while (code == KEL_MoreQueued);
    // The last request's code no longer matters once something was kept. With an empty ring it is
    // returned as the reason there is nothing to list.
    if (!ring.empty()) code = None;
    while (!ring.empty() && reply.room() > 90) {
      const Values& s = ring.front();
      // The line uses indexes 0 to 10, so 11 values are required. Lines written before a short
      // slice stay in the reply next to the error code.
      if (s.count() < 11) {
        code = KEL_CorruptMessage;
        break;
      }
      reply.Line("%d,%.4e V,%.4e V,%.4e V,%.4e,%.4e,%.4e,%.4e,%d,%d,%d,%.4e S,%u", s.n(0),
                 static_cast<double>(s.f(1)), static_cast<double>(s.f(2)),
                 static_cast<double>(s.f(3)), static_cast<double>(s.f(4)),
                 static_cast<double>(s.f(5)), static_cast<double>(s.f(6)),
                 static_cast<double>(s.f(7)), s.n(8), s.n(9), s.n(10),
                 static_cast<double>(KELDeviceX5ModelBase::TimespecSeconds(s.time)),
                 static_cast<unsigned>(s.word));
      ring.pop_front();
      // 92 is the 90 the loop condition asks for plus the 2 bytes of CR LF.
      if (reply.room() < 92) break;
      reply.CrLf();
    }
    reply.Done();
    return code;
  }

  // ---------------------------------------------------------------- TRIGGER

  // "INTernal"/"BNC" for a source; another value is no valid configuration.
  KEL_Error SourceName(int32_t source) {
    if (source == 0) return Answer("INTernal");
    if (source == 1) return Answer("BNC");
    return Fail(KEL_InvalidConfiguration, kInvalidConfiguration);
  }

  KEL_Error Trigger() {
    // Applies to the queries as well as the setters, since both work from the stored
    // configuration.
    if (!d.configurationValid()) return Fail(KEL_InvalidConfiguration, kInvalidConfiguration);
    // A copy: setters change one field here and send the whole record back through Apply, so the
    // other fields keep their values and a refused command leaves the device's record as it was.
    R36VariableConfiguration c = d.configuration();
    const char* what = token(1);
    if (Is(what, "MODE", "MODE") && t.size() >= 3) {
      struct Mode {
        const char* shortForm;
        const char* longForm;
        int32_t mode;
      };
      // The order is free because each entry carries its number. An unknown name ends in
      // KEL_UndefinedHeader, not in a parameter error.
      static const Mode kModes[] = {
          {"INT", "INTERNAL", 1},         {"CUST", "CUSTOM", 0},
          {"EXTERNAL_START", "", 2},      {"EXTERNAL_START_STOP", "", 3},
          {"EXTERNAL_START_HOLD", "", 4}, {"EXTERNAL_WINDOWED", "", 5},
      };
      for (const Mode& m : kModes) {
        if (Is(token(2), m.shortForm, m.longForm)) {
          c.triggerMode = m.mode;
          return Apply(&AbstractR36::SetConfiguration, c);
        }
      }
      return KEL_UndefinedHeader;
    }
    if (Is(what, "MODE?", "MODE?")) {
      // Indexed by the mode number, so the order must agree with the numbers in kModes: 0 is
      // CUSTom, 1 is INTernal, and so on to 5.
      static const char* const kNames[] = {"CUSTom",
                                           "INTernal",
                                           "EXTERNAL_START",
                                           "EXTERNAL_START_STOP",
                                           "EXTERNAL_START_HOLD",
                                           "EXTERNAL_WINDOWED"};
      // Keeps a number outside the table from being used as an index.
      if (c.triggerMode < 0 || c.triggerMode > 5)
        return Fail(KEL_InvalidConfiguration, kInvalidConfiguration);
      return Answer("%s", kNames[c.triggerMode]);
    }
    if (Is(what, "SOUR", "SOURCE") && t.size() >= 3) {
      struct Source {
        const char* shortForm;
        const char* longForm;
        // A pointer to member lets one loop set and query all three sources.
        int32_t R36VariableConfiguration::*field;
      };
      static const Source kSources[] = {
          {"STAR", "START", &R36VariableConfiguration::startSource},
          {"PAU", "PAUSE", &R36VariableConfiguration::pauseSource},
          {"STOP", "STOP", &R36VariableConfiguration::stopSource},
      };
      const char* which = token(2);
      for (const Source& s : kSources) {
        // The table holds only the setter keywords, and the query form is made by adding the
        // question mark. The strings are named so that c_str() stays valid during the match.
        const std::string shortQuery = std::string(s.shortForm) + "?";
        const std::string longQuery = std::string(s.longForm) + "?";
        if (Is(which, shortQuery.c_str(), longQuery.c_str())) return SourceName(c.*s.field);
        if (Is(which, s.shortForm, s.longForm) && t.size() >= 4) {
          // The numbers must agree with SourceName, which turns 0 and 1 back into these words.
          if (Is(token(3), "INT", "INTERNAL"))
            c.*s.field = 0;
          else if (Is(token(3), "BNC", "BNC"))
            c.*s.field = 1;
          else
            return KEL_UndefinedHeader;
          return Apply(&AbstractR36::SetConfiguration, c);
        }
      }
      return KEL_UndefinedHeader;
    }
    if (Is(what, "POL", "POLARITY") && t.size() >= 3) {
      int32_t n = 0;
      if (!Read(token(2), &n) || (n != 0 && n != 1))
        return Fail(KEL_IllegalParameter, "POLarity must be 0 (rising edge) or 1 (falling edge)");
      c.triggerPolarity = n;
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "POL?", "POLARITY?")) return Answer("%d", static_cast<int>(c.triggerPolarity));
    if (Is(what, "BUF", "BUFFER") && t.size() >= 3) {
      uint32_t n = 0;
      if (!Read(token(2), &n)) return Fail(KEL_IllegalParameter, "BUFfer size must be 0-65536.");
      c.stopCount = n;
      // Buffering follows the size: 0 switches it off and any other value switches it on.
      c.buffered = n != 0;
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "BUF?", "BUFFER?")) return Answer("%u", static_cast<unsigned>(c.stopCount));
    if (Is(what, "BUR", "BURST") && t.size() >= 3) {
      uint32_t n = 0;
      if (!Read(token(2), &n)) return Fail(KEL_IllegalParameter, "BURst count must be 0-65536.");
      c.burstCount = n;
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "BUR?", "BURST?")) return Answer("%u", static_cast<unsigned>(c.burstCount));
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- OUTPUT

  KEL_Error Output() {
    // A copy, edited and applied like the trigger configuration, but without the validity check,
    // which concerns only the variable configuration.
    R36Output o = d.output();
    const char* what = token(1);
    if (Is(what, "FREQ", "FREQUENCY") && t.size() >= 3) {
      int32_t n = 0;
      if (!Read(token(2), &n) || n < 0 || n > 3)
        return Fail(KEL_IllegalParameter, "Frequency mode must be 0-3.");
      o.frequencyMode = n;
      return Apply(&AbstractR36::SetOutput, o);
    }
    if (Is(what, "FREQ?", "FREQUENCY?")) return Answer("%d", static_cast<int>(o.frequencyMode));
    if (Is(what, "MON", "MONITOR") && t.size() >= 3) {
      int32_t n = 0;
      if (!Read(token(2), &n) || n < 0 || n > 3)
        return Fail(KEL_IllegalParameter, "Monitor output mode must be 0-3.");
      o.monitor = n;
      return Apply(&AbstractR36::SetOutput, o);
    }
    if (Is(what, "MON?", "MONITOR?")) return Answer("%d", static_cast<int>(o.monitor));
    if (Is(what, "HIVO", "HIVOLTAGE") && t.size() >= 3) {
      const char* which = token(2);
      const char* volts = "HIVOltage must be 1 value in volts";
      if (Is(which, "VOL", "VOLTS") && t.size() >= 4) {
        float v = 0;
        if (!Read(token(3), &v)) return Fail(KEL_IllegalParameter, volts);
        o.hv.volts = v;
        return Apply(&AbstractR36::SetOutput, o);
      }
      if (Is(which, "VOL?", "VOLTS?")) return Answer("%.4e V", static_cast<double>(o.hv.volts));
      if (Is(which, "MAX", "MAXVALUE") && t.size() >= 4) {
        float v = 0;
        // The value is still parsed, so a malformed number gets the parameter error and a
        // well-formed one gets KEL_NotYetSupported.
        if (!Read(token(3), &v)) return Fail(KEL_IllegalParameter, volts);
        return KEL_NotYetSupported;
      }
      if (Is(which, "MAX?", "MAXVALUE?")) return KEL_NotYetSupported;
      if (Is(which, "EN", "ENABLE") && t.size() >= 4) {
        int32_t b = 0;
        if (!Read(token(3), &b) || (b != 0 && b != 1))
          return Fail(KEL_IllegalParameter, "HIVOltage:ENable must be 0 or 1.");
        o.hv.enable = static_cast<uint32_t>(b);
        return Apply(&AbstractR36::SetOutput, o);
      }
      // Only the lowest bit is reported, so the answer is 0 or 1 whatever else the word holds.
      if (Is(which, "EN?", "ENABLE?")) return Answer("%d", static_cast<int>(o.hv.enable & 1));
      if (Is(which, "SUP?", "SUPPLY?"))
        return Answer("%d V", static_cast<int>(d.hardwareConfiguration().hvSupply));
      return KEL_UndefinedHeader;
    }
    if (Is(what, "ANA", "ANALOG") && t.size() >= 4) {
      int32_t c = 0;
      float v = 0;
      // The channel indexes analogOut below, so its range must be checked before the value is
      // stored.
      if (!Read(token(2), &c) || !Read(token(3), &v) || c < 0 || c > 3)
        return Fail(KEL_IllegalParameter, kChannelText);
      o.analogOut[c] = v;
      return Apply(&AbstractR36::SetOutput, o);
    }
    if (Is(what, "ANA?", "ANAlog?") && t.size() >= 3) {
      int32_t c = 0;
      if (!Read(token(2), &c) || c < 0 || c > 3) return Fail(KEL_IllegalParameter, kChannelText);
      return Answer("%.4e V", static_cast<double>(o.analogOut[c]));
    }
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- CONFIGURE

  KEL_Error Configure() {
    if (!d.configurationValid()) return Fail(KEL_InvalidConfiguration, kInvalidConfiguration);
    R36VariableConfiguration c = d.configuration();
    const char* what = token(1);
    if (Is(what, "PER", "PERiod") && t.size() >= 3) {
      double s = 0;
      // The conversion writes straight into the copy. If it refuses the value, the copy is
      // discarded and nothing is sent.
      if (!Read(token(2), &s) || !KELDeviceX5ModelBase::TimespecFromSeconds(s, &c.period))
        return Fail(KEL_IllegalParameter, "PERiod must be a value in seconds");
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "PER?", "PERIOD?"))
      return Answer("%.4e S", static_cast<double>(KELDeviceX5ModelBase::TimespecSeconds(c.period)));
    if (Is(what, "RAN", "RANGE") && t.size() >= 4) {
      int32_t ch = 0, r = 0;
      // ch selects the array element and r is the value stored in it; both happen to have the
      // range 0-3.
      if (!Read(token(2), &ch) || !Read(token(3), &r) || ch < 0 || ch > 3 || r < 0 || r > 3)
        return Fail(KEL_IllegalParameter, "RANge must be 0-3.");
      c.range[ch] = r;
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "RAN?", "RANGE?") && t.size() >= 3) {
      int32_t ch = 0;
      if (!Read(token(2), &ch) || ch < 0 || ch > 3) return Fail(KEL_IllegalParameter, kChannelText);
      return Answer("%d", static_cast<int>(c.range[ch]));
    }
    if (Is(what, "PID", "PID") && t.size() >= 3) return ConfigurePid();
    return KEL_UndefinedHeader;
  }

  // A float field of the servo record: set with 4 tokens, or queried.
  KEL_Error ServoValue(float R36PidSetup::*field, R36PidSetup& p, bool query, const char* text,
                       const char* format) {
    // A query returns before token(3) is touched, so it works with three tokens. For a setter, a
    // null text means that a bad number gives only the code, with no reply text, and the format is
    // unused.
    if (query) return Answer(format, static_cast<double>(p.*field));
    float v = 0;
    if (!Read(token(3), &v)) return text ? Fail(KEL_IllegalParameter, text) : KEL_IllegalParameter;
    p.*field = v;
    return Apply(&AbstractR36::SetPidParameters, p);
  }

  KEL_Error ConfigurePid() {
    // The keyword here is token 2, so values start at token 3, one later than in the other
    // CONFIGURE commands.
    R36PidSetup p = d.pidSetup();
    const char* what = token(2);
    const bool four = t.size() >= 4;
    if (Is(what, "MOD", "MODE") && four) {
      // With a single value, the second mode is not preserved: b stays 0 and is stored.
      int32_t a = 0, b = 0;
      if (!Read(token(3), &a)) return KEL_IllegalParameter;
      if (t.size() >= 5 && !Read(token(4), &b)) return KEL_IllegalParameter;
      p.mode[0] = a;
      p.mode[1] = b;
      return Apply(&AbstractR36::SetPidParameters, p);
    }
    if (Is(what, "MOD?", "MODE?")) {
      // The index is optional and defaults to the first mode. It is checked before use because
      // mode is read only at 0 and 1.
      int32_t i = 0;
      if (four && !Read(token(3), &i)) return KEL_IllegalParameter;
      if (i != 0 && i != 1) return KEL_IllegalParameter;
      return Answer("%d", static_cast<int>(p.mode[i]));
    }
    if (Is(what, "RAT", "RATE") && four) {
      float s = 0;
      if (!Read(token(3), &s) || s < 0.0005f || s > 10.0f)
        return Fail(KEL_IllegalParameter, "Period must be 0.0005-10.0.");
      // Adding 0.5 rounds to the nearest microsecond. 0.7 is held as a float slightly below 0.7,
      // about 699999.99 us, which would truncate to 699999; with the 0.5 it becomes 700000.
      p.periodUs = static_cast<uint32_t>(static_cast<double>(s) * 1e6 + 0.5);
      return Apply(&AbstractR36::SetPidParameters, p);
    }
    if (Is(what, "RAT?", "RATE?")) return Answer("%.4e S", p.periodUs / 1e6);
    if (Is(what, "LIM", "LIMIT") && t.size() >= 5) {
      float lo = 0, hi = 0;
      if (!Read(token(3), &lo) || !Read(token(4), &hi))
        return Fail(KEL_IllegalParameter, "Invalid DAC limits.");
      p.dacLowLimit = lo;
      p.dacHighLimit = hi;
      return Apply(&AbstractR36::SetPidParameters, p);
    }
    if (Is(what, "LIM?", "LIMIT?"))
      return Answer("%.2fV,%.2fV", static_cast<double>(p.dacLowLimit),
                    static_cast<double>(p.dacHighLimit));
    if (Is(what, "ILOW", "ILOWLIMIT") && four)
      return ServoValue(&R36PidSetup::lowCurrentLimit, p, false, "Invalid current limit.", "");
    if (Is(what, "ILOW?", "ILOWLIMIT?"))
      return ServoValue(&R36PidSetup::lowCurrentLimit, p, true, nullptr, "%.4e");
    if (Is(what, "KP", "KP") && four) return ServoValue(&R36PidSetup::kp, p, false, nullptr, "");
    if (Is(what, "KP?", "KP?")) return ServoValue(&R36PidSetup::kp, p, true, nullptr, "%.4e");
    if (Is(what, "KI", "KI") && four) return ServoValue(&R36PidSetup::ki, p, false, nullptr, "");
    if (Is(what, "KI?", "KI?")) return ServoValue(&R36PidSetup::ki, p, true, nullptr, "%.4e");
    if (Is(what, "REF", "REFERENCE") && four)
      return ServoValue(&R36PidSetup::reference, p, false, nullptr, "");
    if (Is(what, "REF?", "REFERENCE?"))
      return ServoValue(&R36PidSetup::reference, p, true, nullptr, "%.4e");
    if (Is(what, "PROF", "PROFile") && four) return Profile();
    return KEL_UndefinedHeader;
  }

  KEL_Error Profile() {
    const char* what = token(3);
    std::vector<uint32_t> values;
    if (Is(what, "LIM", "LIMit") && t.size() >= 7) {
      float lo = 0, hi = 0;
      int32_t n = 0;
      // At least one value is needed because n is the divisor below, and the upper bound keeps the
      // ramp within one loop message.
      if (!Read(token(4), &lo) || !Read(token(5), &hi) || !Read(token(6), &n) || n < 1 ||
          n > kMaxProfileValues)
        return Fail(KEL_IllegalParameter, kProfileLimitsText);
      const float span = hi - lo;
      values.reserve(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        // Steps of span / n starting at lo, so hi itself is not among the values: lo 0, hi 10 and
        // n 5 give 0, 2, 4, 6, 8.
        const float v = static_cast<float>(i) / static_cast<float>(n) * span + lo;
        // The map's entries are 32-bit words, so each float is stored as its bit pattern and not
        // converted to an integer.
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        values.push_back(bits);
      }
    } else if (Is(what, "MAP", "MAP") && t.size() >= 5) {
      // All remaining tokens are values. One unreadable value rejects the command before anything
      // reaches the device.
      for (size_t i = 4; i < t.size(); ++i) {
        float v = 0;
        if (!Read(token(i), &v)) return KEL_IllegalParameter;
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        values.push_back(bits);
      }
    } else {
      return KEL_UndefinedHeader;
    }
    // The error is cleared before the upload. If that fails, its verdict is the answer and no map
    // is sent.
    KEL_Return cleared;
    const bool done = d.ClearError(&cleared);
    if (!done || cleared.Status != None) return Verdict(done, cleared);
    RTMap map;
    map.count = static_cast<uint32_t>(values.size());
    // The map only points at the vector, which must stay alive and unchanged until UploadMap
    // returns.
    map.entries = values.data();
    KEL_Return uploaded;
    // Verdict takes the result by reference, so it sees what UploadMap filled in whatever order
    // the arguments are evaluated. Passing it by value would lose that.
    return Verdict(d.UploadMap(map, &uploaded), uploaded);
  }

  // ---------------------------------------------------------------- CALIBRATION

  KEL_Error Calibration() {
    const char* what = token(1);
    if (Is(what, "GAI?", "GAIN?") && t.size() >= 3) {
      int32_t c = 0;
      if (!Read(token(2), &c) || c < 0 || c > 3) return Fail(KEL_IllegalParameter, kChannelText);
      // The answer covers one channel across the four ranges, as gain and offset pairs in range
      // order.
      const R36Calibrations k = d.calibrations();
      return Answer(
          "%.4e,%.4e,%.4e,%.4e,%.4e,%.4e,%.4e,%.4e", static_cast<double>(k.range[0].gain[c]),
          static_cast<double>(k.range[0].offset[c]), static_cast<double>(k.range[1].gain[c]),
          static_cast<double>(k.range[1].offset[c]), static_cast<double>(k.range[2].gain[c]),
          static_cast<double>(k.range[2].offset[c]), static_cast<double>(k.range[3].gain[c]),
          static_cast<double>(k.range[3].offset[c]));
    }
    if (Is(what, "COMP", "COMPENSATION") && t.size() >= 10) {
      R36Compensations k = d.compensations();
      // Gain and offset alternate from token 2, so channel 3 uses tokens 8 and 9, which is why 10
      // tokens are required. Only the local copy changes until all eight have been read.
      for (unsigned ch = 0; ch < 4; ++ch) {
        if (!Read(token(2 + 2 * ch), &k.gain[ch]))
          return Fail(KEL_IllegalParameter, "Gain must be between -2.0 and 2.0.");
        if (!Read(token(3 + 2 * ch), &k.offset[ch]))
          return Fail(KEL_IllegalParameter, "Offset invalid.");
      }
      return static_cast<KEL_Error>(d.SetCompensation(k));
    }
    if (Is(what, "COMP?", "COMPENSATION?") && t.size() >= 3) {
      int32_t c = 0;
      if (!Read(token(2), &c) || c < 0 || c > 3) return Fail(KEL_IllegalParameter, kChannelText);
      const R36Compensations k = d.compensations();
      return Answer("%.4e,%.4e", static_cast<double>(k.gain[c]), static_cast<double>(k.offset[c]));
    }
    if (Is(what, "RAN?", "RANGES?")) {
      const R36HardwareConfiguration h = d.hardwareConfiguration();
      return Answer("%.4e,%.4e,%.4e,%.4e", static_cast<double>(h.rangeScale[0]),
                    static_cast<double>(h.rangeScale[1]), static_cast<double>(h.rangeScale[2]),
                    static_cast<double>(h.rangeScale[3]));
    }
    if (Is(what, "SOUR", "SOURCE") && t.size() >= 3) {
      if (!d.configurationValid()) return Fail(KEL_InvalidConfiguration, kInvalidConfiguration);
      R36VariableConfiguration c = d.configuration();
      int32_t n = 0;
      // Channels 0-3 also choose the source from the channel's range: channel 1 with range 3 gives
      // source 2, and with range 0 gives source 1. Number 4 stores the channel but leaves the
      // source alone.
      if (Read(token(2), &n) && n >= 0 && n <= 4) {
        c.calibrationChannel = static_cast<uint32_t>(n);
        if (n <= 3) {
          if (c.range[n] == 2 || c.range[n] == 3)
            c.calibrationSource = 2;
          else if (c.range[n] == 0 || c.range[n] == 1)
            c.calibrationSource = 1;
        }
      } else {
        // Any other number, or text that is not a number, sets the source to 0 and keeps the
        // stored channel. It is not reported as a parameter error.
        c.calibrationSource = 0;
      }
      return Apply(&AbstractR36::SetConfiguration, c);
    }
    if (Is(what, "SOUR?", "SOURCE?"))
      return Answer("%u", static_cast<unsigned>(d.configuration().calibrationChannel));
    return KEL_UndefinedHeader;
  }

  // ---------------------------------------------------------------- PID

  KEL_Error Pid() {
    const char* what = token(1);
    if (Is(what, "SERV", "SERVO") && t.size() >= 3) {
      int32_t n = 0;
      if (!Read(token(2), &n)) return KEL_IllegalParameter;
      // Zeroed first, so that fields other than enable go out as 0.
      R36PidArgs args{};
      args.enable = n != 0;
      KEL_Return result;
      const bool done = static_cast<AbstractR36&>(d).EnablePid(args, &result);
      if (done && result.Status == None) {
        // The slices of the servo run before are of no use now.
        Values ignored;
        bool got = false;
        while (TakeSlice(&ignored, &got) == KEL_MoreQueued) {
        }
      }
      return Verdict(done, result);
    }
    if (Is(what, "SERV?", "SERVO?")) {
      // The state comes from a waiting time slice, not from a stored flag, and the query takes
      // that slice just as a listing does. Without a usable slice the answer is 0, not an error.
      Values slice;
      bool got = false;
      const KEL_Error code = TakeSlice(&slice, &got);
      int on = 0;
      if ((code == None || code == KEL_MoreQueued) && got && slice.count() > 1) on = slice.n(0);
      return Answer("%d", on);
    }
    if (Is(what, "PROF", "PROFILE") && t.size() >= 3) {
      uint32_t n = 0;
      if (!Read(token(2), &n)) return KEL_IllegalParameter;
      // Read once, so the decisions below all rest on the same state even if the controller moves
      // on meanwhile.
      const ControllerState state = d.state();
      KEL_Return result;
      bool done = true;
      if (n != 0) {
        if (state != 5 && state != 6 && state != 7 && state != 10)
          return Fail(KEL_InvalidState, "Profile configuration and map not ready.");
        // An armed map can be started directly. In the other accepted states the error is cleared
        // and the map armed first, and a failure at either step ends the command with that step's
        // verdict.
        if (state != KEL_ControllerMapArmed) {
          done = d.ClearError(&result);
          if (!done || result.Status != None) return Verdict(done, result);
          // Each step starts with a fresh result, so a message or status from the step before
          // cannot end up in the verdict.
          result = KEL_Return();
          done = d.ArmMap(&result);
          if (!done || result.Status != None) return Verdict(done, result);
        }
        result = KEL_Return();
        done = d.ClearError(&result);
        if (!done || result.Status != None) return Verdict(done, result);
        result = KEL_Return();
        done = d.InitiateMap(0, 0, &result);
      } else if (state == KEL_ControllerMapRunning) {
        done = d.AbortMap(&result);
      }
      return Verdict(done, result);
    }
    if (Is(what, "PROF?", "PROFILE?")) {
      const ControllerState state = d.state();
      // States 8 and 9 both answer 1, every other state 0.
      return Answer("%d", state == 8 || state == 9 ? 1 : 0);
    }
    return KEL_UndefinedHeader;
  }

  R36& d;
  const std::vector<const char*>& t;
  Reply& reply;
};

KEL_Error R36::ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens,
                                                 char* reply, unsigned replySize,
                                                 unsigned* replyLength) {
  // Checked before Reply is built, which writes through both pointers without testing them.
  if (!reply || !replyLength || replySize == 0) return KEL_UndefinedHeader;
  Reply out(reply, replySize, replyLength);
  // The handler exists only for this call, so no parsing state carries over from one message to
  // the next.
  return R36Scpi(this, tokens, out).Run();
}
