/*
 * Turns an XML channel list and a comma-separated text file into a flat array of 32-bit values.
 * ParseMapXML yields one type per channel in document order, and Read takes such a list as its
 * column layout. Read goes through the file line by line and has ReadField turn each field into 4
 * raw bytes, so floats and integers share one vector, row after row. Both clear their results
 * first and report failure through an error code plus a message.
 */
#include "KELMapFile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "XMLNode.h"

namespace KELMapFile {

KEL_Error ParseMapXML(const XMLNode& map, std::vector<int>* types, std::string* text) {
  types->clear();
  for (XMLNode channel = map.firstChild("channel"); !channel.isEmpty();
       channel = channel.nextSibling("channel")) {
    const char* name = channel.getAttribute("name");
    const char* type = channel.getAttribute("type");
    // The name only has to be present; it is not stored. On this error the types gathered so far
    // stay in the vector.
    if (!name || !type) {
      *text = "Invalid map XML configuration.";
      return KEL_InvalidConfiguration;
    }
    if (std::strcmp(type, "analog") == 0) {
      types->push_back(Analog);
    } else if (std::strcmp(type, "integer") == 0) {
      types->push_back(Integer);
    } else if (std::strcmp(type, "digital") == 0) {
      types->push_back(Digital);
    } else {
      *text = "Invalid map channel type in XML configuration.";
      return KEL_IllegalParameter;
    }
  }
  return None;
}

namespace {

// Judges a line by its first character alone, so headings and blank lines are skipped without an
// error. "-1.5,2" is a row, while a line starting with a space or a plus sign is not.
bool IsRow(const std::string& line) {
  if (line.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(line[0]);
  return std::isdigit(c) || c == '-' || c == '.';
}

// Reads a field as its column's 4 bytes; false when it does not read.
bool ReadField(const char* field, int type, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  switch (type) {
    case Analog: {
      float v = std::strtof(field, &end);
      // strtof leaves end at the start when it finds no number, which is how an empty field is
      // refused. Conversion stops at the comma by itself.
      if (end == field) return false;
      std::memcpy(out, &v, 4);
      return true;
    }
    case Integer: {
      long v = std::strtol(field, &end, 10);
      // The width of long depends on the platform: ERANGE catches overflow where it has 32 bits,
      // the two comparisons where it has 64.
      if (end == field || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
      int32_t s = static_cast<int32_t>(v);
      std::memcpy(out, &s, 4);
      return true;
    }
    case Digital: {
      while (*field == ' ' || *field == '\t') ++field;
      if (*field != '0' && *field != '1') return false;
      *out = static_cast<uint32_t>(*field - '0');
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

KEL_Error Read(const char* path, const std::vector<int>& types, std::vector<uint32_t>* values,
               uint32_t* rows, std::string* text) {
  values->clear();
  *rows = 0;
  std::ifstream file(path ? path : "", std::ios::binary);
  if (!path || !file.is_open()) {
    *text = "Unable to open map file.";
    return KEL_FileError;
  }
  const size_t columns = types.size();
  std::string line;
  for (;;) {
    std::getline(file, line);
    // The read that reaches the end of the file brings no row.
    if (file.eof()) break;
    if (file.fail()) {
      *text = "Error reading map file.";
      return KEL_FileError;
    }
    if (!IsRow(line)) continue;
    const char* field = line.c_str();
    size_t c = 0;
    while (c < columns) {
      // Position in the flat array: with 3 columns, row 2 and column 1 give 2 * 3 + 1 = 7. Testing
      // it before the push keeps the vector within kMaxValues.
      const size_t index = static_cast<size_t>(*rows) * columns + c;
      if (index >= kMaxValues) {
        *text = "Map file is too large.";
        return KEL_FileError;
      }
      const int type = types[c];
      if (type < Analog || type > Digital) {
        *text = "Invalid map channel type in XML configuration while parsing map file.";
        return KEL_IllegalParameter;
      }
      uint32_t value = 0;
      if (!ReadField(field, type, &value)) {
        *text = "Invalid value in map file.";
        return KEL_FileError;
      }
      values->push_back(value);
      ++c;
      const char* comma = std::strchr(field, ',');
      // A short row leaves the loop here with c below columns: "1,2" for 3 columns stops at c = 2
      // and is refused below.
      if (!comma) break;
      field = comma + 1;
    }
    if (c < columns) {
      *text = "Invalid number of columns in map file.";
      return KEL_FileError;
    }
    // Counted only once the row is complete, so after a failure the vector may hold values of a
    // row that is not in the count.
    ++*rows;
  }
  return None;
}

}  // namespace KELMapFile
