#include "wires/loopboard.h"

#include <map>
#include <mutex>

#include "wires/kelwire.h"

namespace interpreter_X5 {
namespace loopboard {

namespace {

// The pending reads by board. A reply finds its reader here; a reader that
// goes first takes its entry with it, so a late reply finds nothing.
std::mutex& registryMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}
std::map<const KELHardware*, serialreader*>& pending() {
  static std::map<const KELHardware*, serialreader*> s_pending;
  return s_pending;
}

}  // namespace

void refuse(const wire::channel& c, const std::string& text, const std::string& why) {
  refuseWrite(text + ": " + why);
}

void refuse(const wire::channel&, const std::string& text, const KEL_Return& result) {
  refuseWrite(commandRefusal(text, true, result));
}

serialreader::serialreader(completion done) : m_done(std::move(done)) {}

serialreader::~serialreader() {
  std::lock_guard<std::mutex> guard(registryMutex());
  auto it = pending().find(m_board);
  if (it != pending().end() && it->second == this) pending().erase(it);
}

void serialreader::readOnce(KELBoard* board) {
  {
    std::lock_guard<std::mutex> guard(registryMutex());
    if (m_board || !board) return;
    m_board = board;
    pending()[board] = this;
  }
  if (board->GetConfigurationSystem(KEL_PriorityHigh, &serialreader::answered)) return;
  // Not queued: unless the refusal already reached answered(), say so here.
  std::lock_guard<std::mutex> guard(registryMutex());
  auto it = pending().find(board);
  if (it == pending().end() || it->second != this) return;
  pending().erase(it);
  m_done(KEL_NoDevice, std::string());
}

void serialreader::answered(KEL_Return result) {
  // Held while the reader completes, so that it cannot go meanwhile.
  std::lock_guard<std::mutex> guard(registryMutex());
  auto it = pending().find(result.Source);
  if (it == pending().end()) return;
  serialreader* reader = it->second;
  pending().erase(it);
  if (result.Status != None) {
    reader->m_done(result.Status, std::string());
    return;
  }
  unsigned char configuration[KELBoard::kSystemConfigurationSize];
  reader->m_board->GetSystemConfiguration(configuration);
  reader->m_done(None, serialNumber(configuration));
}

}  // namespace loopboard
}  // namespace interpreter_X5
