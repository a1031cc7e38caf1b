// The SCPI-style text commands every networked device answers; the model's
// own commands go to ProcessDeviceSpecificAsciiMessage.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AsciiTokenizer.h"
#include "KELDeviceX5.h"
#include "osi/osiSocket.h"

namespace {

// The one size limit for the replies built here: Format cuts its text to it, and ModelAsciiMessage
// passes it to the model as the room it has. The caller's buffer must therefore hold at least this
// many bytes.
constexpr uint32_t kReplySize = KELAsciiDevice::kReplyBufferSize;

// printf into the reply buffer, never past it.
void Format(char* reply, uint32_t* replyLength, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the whole text would have had, not what it stored, so the reported
// length is capped. A text of kReplySize + 5 characters is cut and reported as kReplySize - 1,
// which leaves out the closing zero. A formatting error reports length 0.
void Format(char* reply, uint32_t* replyLength, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(reply, kReplySize, format, args);
  va_end(args);
  if (n < 0) n = 0;
  *replyLength = static_cast<uint32_t>(n) < kReplySize ? static_cast<uint32_t>(n) : kReplySize - 1;
}

// Picks one byte of a packed version: for 0x010203, shift 16 gives 1, shift 8 gives 2 and shift 0
// gives 3.
unsigned Byte(uint32_t version, int shift) { return (version >> shift) & 0xFF; }

// The code of a synchronous command run for its blocking form; a command
// that was not carried out (a device not started) is a time-out.
KEL_Error Blocking(bool carriedOut, const KEL_Return& result) {
  // A status that already names an error is kept even if the command was not carried out, as it
  // says more than a time-out.
  if (!carriedOut && result.Status == None) return KEL_Timeout;
  return result.Status;
}

}  // namespace

// Runs the model's own handler and hands its code back unchanged. The caller's *replyLength is
// read first, so it must be set on entry: a model that leaves the length alone leaves that value
// standing.
KEL_Error KELDeviceX5::ModelAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                                         uint32_t* replyLength) {
  unsigned length = *replyLength;
  KEL_Error code = ProcessDeviceSpecificAsciiMessage(tokens, reply, kReplySize, &length);
  // A model that claims more than the buffer holds is held to the buffer.
  *replyLength = length < kReplySize ? length : kReplySize;
  return code;
}

// Takes the oldest event off the queue and writes its text, so each query consumes one event. An
// empty queue is a normal answer, not an error.
void KELDeviceX5::NextEventText(char* reply, uint32_t* replyLength) {
  std::lock_guard<std::mutex> g(m_eventLock);
  if (DeviceEvent* event = m_events.Front()) {
    // The event's text may fill its array with no closing zero, so it is copied into a buffer one
    // byte longer and ended there.
    char text[sizeof event->text + 1];
    std::memcpy(text, event->text, sizeof event->text);
    text[sizeof event->text] = 0;
    Format(reply, replyLength, "%s", text);
    // Popped only after the text is copied, since event points at the queue's front entry.
    m_events.PopFront();
  } else {
    Format(reply, replyLength, "0,\"%s\"", "No error");
  }
}

// Tokens are matched from the left, and the first match decides. Paths that write no text, such as
// *CLS, leave *replyLength as the caller set it.
KEL_Error KELDeviceX5::ProcessAsciiMessage(const char* request, uint32_t length, char* reply,
                                           uint32_t* replyLength) {
  // Split in place, on a copy: the request belongs to the caller. The line
  // end of a serial request closes the last token.
  std::string text(request ? request : "", request ? strnlen(request, length) : 0);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  AsciiTokenizer tokenizer(&text[0]);
  tokenizer.AddDelimiter(' ', 0);
  tokenizer.AddDelimiter('\t', 0);
  tokenizer.AddDelimiter(':', 0);
  tokenizer.AddQuotes('\'', '\'', true);
  tokenizer.AddQuotes('"', '"', true);
  std::vector<const char*> tokens;
  // Empty tokens and those starting with white space are dropped, so every token kept has a first
  // character to test. The tokens point into text, which must stay unchanged while they are used.
  for (char* t = tokenizer.NextToken(); t; t = tokenizer.NextToken())
    if (*t != 0 && !std::isspace(static_cast<unsigned char>(*t))) tokens.push_back(t);
  if (tokens.empty()) return KEL_UndefinedHeader;

  const char* first = tokens[0];
  if (first[0] == '*') {
    if (MatchScpiKeyword(first, "*CLS", "")) {
      KEL_Return ignored;
      ClearError(&ignored);  // its code is not the command's
      return None;
    }
    if (MatchScpiKeyword(first, "*ERR?", "")) {
      NextEventText(reply, replyLength);
      return None;
    }
    if (MatchScpiKeyword(first, "*IDN?", "")) {
      // The order fixes the reply: these four versions fill the four bracketed groups from left to
      // right.
      const FirmwareVersion v[4] = {OSVersion(), RTPVersion(), FPGAVersion(),
                                    SecondaryFPGAVersion()};
      unsigned sum[3] = {0, 0, 0};
      // Adds the versions byte by byte without carry, so the leading number changes when a single
      // part does. Versions 1.2.3, 1.0.0, 2.1.0 and 0.0.4 give 4.3.7.
      for (const FirmwareVersion& f : v)
        for (int i = 0; i < 3; ++i) sum[i] += Byte(f.major, 16 - 8 * i);
      const std::string serial = serialNumber();
      Format(reply, replyLength,
             "VANTORLAB,%s-REV%d,%-10.10s,%d.%d.%d(%d.%d.%d/%d.%d.%d/%d.%d.%d/%d.%d.%d)",
             deviceName(), static_cast<int>(HardwareVersion()), serial.c_str(), sum[0], sum[1],
             sum[2], Byte(v[0].major, 16), Byte(v[0].major, 8), Byte(v[0].major, 0),
             Byte(v[1].major, 16), Byte(v[1].major, 8), Byte(v[1].major, 0), Byte(v[2].major, 16),
             Byte(v[2].major, 8), Byte(v[2].major, 0), Byte(v[3].major, 16), Byte(v[3].major, 8),
             Byte(v[3].major, 0));
      return None;
    }
    if (MatchScpiKeyword(first, "*RCL", "")) return ModelAsciiMessage(tokens, reply, replyLength);
    if (MatchScpiKeyword(first, "*RST", "")) return KEL_NotSupported;
    if (MatchScpiKeyword(first, "*SAV", "")) return static_cast<KEL_Error>(SaveConfiguration());
    return KEL_UndefinedHeader;
  }
  // Refused here so that it does not fall through to the model below.
  if (first[0] == '&') return KEL_UndefinedHeader;
  if (MatchScpiKeyword(first, "ABOR", "ABORT")) return static_cast<KEL_Error>(Abort());
  if (MatchScpiKeyword(first, "INIT", "INITIATE")) return static_cast<KEL_Error>(Initiate());
  // A bare SYST also goes to the model; with a second token the command is settled below and never
  // reaches it.
  if (!MatchScpiKeyword(first, "SYST", "SYSTEM") || tokens.size() == 1)
    return ModelAsciiMessage(tokens, reply, replyLength);

  const char* second = tokens[1];
  const char* third = tokens.size() > 2 ? tokens[2] : nullptr;
  const char* fourth = tokens.size() > 3 ? tokens[3] : nullptr;
  if (MatchScpiKeyword(second, "COMM", "COMMUNICATION")) {
    if (!third) return KEL_UndefinedHeader;
    if (MatchScpiKeyword(third, "TIME", "TIMEOUT") || MatchScpiKeyword(third, "TIME?", "TIMEOUT?"))
      return KEL_NotSupported;
    // Changes are made on a copy of this configuration, so setting one field sends the others back
    // as they were.
    const IPConfiguration current = ipConfiguration();
    if (MatchScpiKeyword(third, "IPMODE", "")) {
      if (!fourth) return KEL_UndefinedHeader;
      IPConfiguration changed = current;
      if (MatchScpiKeyword(fourth, "DHCP", "")) {
        changed.mode = 1;
      } else if (MatchScpiKeyword(fourth, "Static", "StaticIPv4")) {
        changed.mode = 0;
      } else {
        Format(reply, replyLength, "IPMODE must be DHCP or Static.");
        return KEL_IllegalParameter;
      }
      KEL_Return result;
      return Blocking(SetIPConfiguration(changed, &result), result);
    }
    if (MatchScpiKeyword(third, "IPMODE?", "")) {
      if (current.mode == 0) {
        Format(reply, replyLength, "Static");
      } else if (current.mode == 1) {
        Format(reply, replyLength, "DHCP");
      } else {
        Format(reply, replyLength, "Current IP configuration is invalid.");
        return KEL_InvalidConfiguration;
      }
      return None;
    }
    // Pairs the keywords with a pointer to the member they set, so one loop serves queries and
    // changes of all four addresses.
    struct AddressSetting {
      const char* shortForm;
      const char* longForm;
      uint32_t IPConfiguration::*field;
    };
    static const AddressSetting kSettings[] = {
        {"IP", "IPADDRESS", &IPConfiguration::address},
        {"NET", "NETMASK", &IPConfiguration::netmask},
        {"GATE", "GATEWAY", &IPConfiguration::gateway},
        {"LOG", "LOGIPADDRESS", &IPConfiguration::syslogServer},
    };
    // SYST:COMM:NET? splits at the colons, and its third token NET? matches the second row's query
    // form, which answers with the netmask. NET with a fourth token sets it instead.
    for (const AddressSetting& s : kSettings) {
      const std::string queryShort = std::string(s.shortForm) + "?";
      const std::string queryLong = std::string(s.longForm) + "?";
      if (MatchScpiKeyword(third, queryShort.c_str(), queryLong.c_str())) {
        const std::string dotted = devctl::osi::dotted(current.*s.field);
        std::snprintf(reply, 20, "%s", dotted.c_str());
        *replyLength = static_cast<uint32_t>(std::strlen(reply));
        return None;
      }
      if (MatchScpiKeyword(third, s.shortForm, s.longForm)) {
        if (!fourth) return KEL_UndefinedHeader;
        uint32_t address = 0;
        // Parsed before anything is changed: a bad address leaves the configuration untouched.
        if (!devctl::osi::parseDotted(fourth, &address)) {
          Format(reply, replyLength, "Invalid IP address.");
          return KEL_IllegalParameter;
        }
        IPConfiguration changed = current;
        changed.*s.field = address;
        KEL_Return result;
        return Blocking(SetIPConfiguration(changed, &result), result);
      }
    }
    return KEL_UndefinedHeader;
  }
  if (MatchScpiKeyword(second, "SERIAL?", "SERIALNUMBER?")) {
    std::string serial = serialNumber();
    // A zero byte would end the printed text early, so it becomes the digit 0, as does 0xFF.
    for (char& c : serial)
      if (c == 0 || static_cast<unsigned char>(c) == 0xFF) c = '0';
    Format(reply, replyLength, "%-10.10s", serial.c_str());
    return None;
  }
  if (MatchScpiKeyword(second, "VERS?", "VERSION?")) {
    // A fixed answer, unrelated to the firmware versions that *IDN? reports.
    Format(reply, replyLength, "1999.0");
    return None;
  }
  // ERR:NEXT? arrives as two tokens because the colon separates them. Both spellings draw on the
  // same queue as *ERR?.
  if (MatchScpiKeyword(second, "ERR?", "ERROR?") ||
      (MatchScpiKeyword(second, "ERR", "ERROR") && third && MatchScpiKeyword(third, "NEXT?", ""))) {
    NextEventText(reply, replyLength);
    return None;
  }
  if (MatchScpiKeyword(second, "ERR", "ERROR") && third &&
      MatchScpiKeyword(third, "COUN?", "COUNT?")) {
    // Counts under the lock that guards removal, and takes nothing off the queue.
    std::lock_guard<std::mutex> g(m_eventLock);
    Format(reply, replyLength, "%d", static_cast<int>(m_events.Size()));
    return None;
  }
  // An unknown SYST command ends here rather than being offered to the model.
  return KEL_UndefinedHeader;
}
