// Feeds arbitrary bytes as the operator's record file, read as the server
// reads it at its start: files cut, edited by hand, or written by another
// build; then the same bytes as the journal beside it, applied over what
// the text gave. What either makes, written as the record writes it, reads
// back the same and whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/operatorrecord.h"

using interpreter_X5::operatorrecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The description the seed corpus's records were written for.
  static const std::string description = "/srv/ostro/config/plant.xml";
  static const operatorrecord::channeltypes channels = {
      {"free1", KEL_ChannelAnalog},  {"mode", KEL_ChannelInteger}, {"label", KEL_ChannelString},
      {"table", KEL_ChannelVariant}, {"run", KEL_ChannelDigital},  {"y8_out1", KEL_ChannelAnalog}};
  const std::string text(reinterpret_cast<const char*>(data), size);
  const operatorrecord::reading read = operatorrecord::readText(text, description, channels);
  const auto writtenWhole = [&](const std::vector<operatorrecord::entry>& entries) {
    const std::string written = operatorrecord::textOf(description, entries, channels);
    const operatorrecord::reading again = operatorrecord::readText(written, description, channels);
    if (!again.usable || !again.problems.empty() || !again.duplicated.empty() ||
        !again.movedFrom.empty() || again.entries.size() != entries.size() ||
        operatorrecord::textOf(description, again.entries, channels) != written)
      std::abort();
  };
  if (read.usable) writtenWhole(read.entries);
  writtenWhole(
      operatorrecord::withJournal(read.usable ? read.entries : std::vector<operatorrecord::entry>(),
                                  text, description, channels));
  return 0;
}
