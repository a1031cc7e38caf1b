#ifndef DEVCTL_KELMAPFILE_H
#define DEVCTL_KELMAPFILE_H

// The map of a real-time controller as a host reads it: the column types
// from the configuration's "map" element, and the rows from a text file of
// comma-separated values, one row per line. A row is a line that begins with
// a digit, '-' or '.'; every other line (headings, comments) is skipped, and
// the last row must end with a line end.

#include <cstdint>
#include <string>
#include <vector>

#include "KEL_Return.h"

class XMLNode;

namespace KELMapFile {

enum ColumnType { Analog = 1, Integer = 2, Digital = 3 };

// The map is gathered in a buffer of this many values.
constexpr uint32_t kMaxValues = 80000;

// One type per "channel" child of the map element; the code and text of the
// first bad channel otherwise.
KEL_Error ParseMapXML(const XMLNode& map, std::vector<int>* types, std::string* text);

// The values of the file, row after row, each as the 4 bytes of its column
// type; *rows gets the row count. A code and text on error.
KEL_Error Read(const char* path, const std::vector<int>& types, std::vector<uint32_t>* values,
               uint32_t* rows, std::string* text);

}  // namespace KELMapFile

#endif
