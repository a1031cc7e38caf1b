/*
 * Builds a magnet calibration from an XML element and applies it to positions. The factory accepts
 * an element only when its tag, name attribute and both numbers check out; the gain and offset it
 * read then drive calibratePosition.
 */
#include "ScanMagnet.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// The child's text as a decimal number; false when missing or unreadable.
bool readNumber(const XMLNode& element, const char* child, double* value) {
  const XMLNode node = element.getChildNode(child);
  if (node.isEmpty()) return false;
  const char* text = node.getText();
  if (text == nullptr) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // Nothing was consumed, as with "abc" or an empty text.
  if (end == text) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  // "1.5 " reads as 1.5, while "1.5mm" fails and leaves *value untouched.
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace

ScanMagnet::ScanMagnet(double gain, double offset) : m_gain(gain), m_offset(offset) {}

ScanMagnet* ScanMagnet::CreateFromXML(const XMLNode& element) {
  if (element.isEmpty() || element.getName() == nullptr ||
      strcasecmp(element.getName(), "scanmagnet") != 0)
    return nullptr;
  if (element.getAttribute("name") == nullptr) return nullptr;
  double gain = 0.0;
  double offset = 0.0;
  if (!readNumber(element, "gain", &gain) || !readNumber(element, "offset", &offset))
    return nullptr;
  return new ScanMagnet(gain, offset);
}

double ScanMagnet::calibratePosition(double a, double b) const {
  // Gain 2, offset 1, a 3 and b 4 give 2 * 4 * 2 = 16.
  return m_gain * (a + m_offset) * std::sqrt(b);
}
