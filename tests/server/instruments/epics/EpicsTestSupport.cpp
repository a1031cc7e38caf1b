/*
 * Splits what follows "values=" at each bar: "values=a||c" gives a, an empty text and c, while a
 * bare "values=" or another prefix gives an empty vector.
 */
#include "EpicsTestSupport.h"

namespace epicstest {

std::vector<std::string> eventValues(const std::string& answer) {
  std::vector<std::string> out;
  if (answer.rfind("values=", 0) != 0) return out;
  std::string rest = answer.substr(7);
  if (rest.empty()) return out;
  size_t pos = 0;
  for (;;) {
    const size_t bar = rest.find('|', pos);
    out.push_back(rest.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  return out;
}

}  // namespace epicstest
