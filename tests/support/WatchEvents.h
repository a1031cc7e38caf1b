// The events of a PyCaClient's watch ("events KEY N" answers
// "values=<e1>|<e2>|...", each event "<value>/<severity>/<status>/<POSIX
// time>"), read one way for every test.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct WatchEvent {
  std::string text;   // the event as the client wrote it
  std::string value;  // as printed (a text value may hold '/')
  int severity = -1;  // -1: the event carried none
  int status = -1;
  double seconds = 0;  // POSIX time of the value
  // The event without its time: what a repeat of it would show again.
  std::string untimed() const { return text.substr(0, text.rfind('/')); }
  double number() const { return std::strtod(value.c_str(), nullptr); }
};

// The events of an answer in order, after the first `skip`. An event
// without the three fields after its value (a plain monitor's) keeps its
// text as its value.
inline std::vector<WatchEvent> watchEvents(const std::string& answer, size_t skip = 0) {
  std::vector<WatchEvent> out;
  const size_t eq = answer.find('=');
  std::istringstream list(eq == std::string::npos ? std::string() : answer.substr(eq + 1));
  size_t n = 0;
  for (std::string e; std::getline(list, e, '|'); ++n) {
    if (n < skip) continue;
    WatchEvent event;
    event.text = event.value = e;
    const size_t time = e.rfind('/');
    const size_t status = time == std::string::npos || time == 0 ? std::string::npos
                                                                 : e.rfind('/', time - 1);
    const size_t severity = status == std::string::npos || status == 0
                                ? std::string::npos
                                : e.rfind('/', status - 1);
    if (severity != std::string::npos) {
      event.value = e.substr(0, severity);
      event.severity = std::atoi(e.c_str() + severity + 1);
      event.status = std::atoi(e.c_str() + status + 1);
      event.seconds = std::atof(e.c_str() + time + 1);
    }
    out.push_back(event);
  }
  return out;
}

// Events as a trace shows them, "<value>/<severity> " each, from `from` on.
inline std::string shownEvents(const std::vector<WatchEvent>& events, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < events.size(); ++i)
    text += events[i].value + "/" + std::to_string(events[i].severity) + " ";
  return text;
}

// The severities of the events after the first `skip`, in order.
inline std::vector<int> watchSeverities(const std::string& answer, size_t skip = 0) {
  std::vector<int> out;
  for (const WatchEvent& e : watchEvents(answer, skip)) out.push_back(e.severity);
  return out;
}

}  // namespace testsupport
