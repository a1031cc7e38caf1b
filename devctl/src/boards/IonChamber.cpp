/*
 * Builds an ion chamber from its XML element and converts raw board readings to dose, temperature,
 * pressure and humidity. CreateFromXML is strict: a missing or malformed attribute gives null, not
 * a default. The conversions keep no state; the board version picks the sensor model, which
 * changes the humidity formula alone.
 */
#include "IonChamber.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "XMLNode.h"

const double IonChamber::TEMPERATURE_STP = 22.0;
const double IonChamber::PRESSURE_STP = 14.6967;

namespace {

// The whole text must be the number.
bool ParseInt(const char* text, int* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseReal(const char* text, double* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace

IonChamber::IonChamber(int numStrips, double k1, double k2, double k3)
    : m_numStrips(numStrips), m_k1(k1), m_k2(k2), m_k3(k3) {}

IonChamber* IonChamber::CreateFromXML(const XMLNode& element) {
  if (element.isEmpty() || !element.getName() || std::strcmp(element.getName(), "ionchamber") != 0)
    return nullptr;
  int strips = 0;
  if (!element.getAttribute("name") || !ParseInt(element.getAttribute("numStrips"), &strips))
    return nullptr;
  XMLNode dose = element.getChildNode("dose");
  if (dose.isEmpty()) return nullptr;
  double k1, k2, k3;
  if (!ParseReal(dose.getAttribute("K1"), &k1) || !ParseReal(dose.getAttribute("K2"), &k2) ||
      !ParseReal(dose.getAttribute("K3"), &k3))
    return nullptr;
  // The caller owns the new object.
  return new IonChamber(strips, k1, k2, k3);
}

IonChamber::Model IonChamber::modelFromBoardVersion(unsigned char version) {
  return version == 2 ? SecondModel : FirstModel;
}

double IonChamber::calibrateDoseGp(double value, double x) const {
  return (value * m_k1) * std::pow(x - m_k2, m_k3);
}

double IonChamber::convertTemperature(double value, double, Model) { return value * 100.0; }

double IonChamber::convertPressure(double value, double reference, Model) {
  // A ratio of 0.1 is the zero point: value 0.9 of reference 1.0 gives 0.8 * 18.75 = 15.
  return (value / reference - 0.1) * 18.75;
}

double IonChamber::convertHumidity(double value, double reference, Model model) {
  if (model == SecondModel) return (value / reference) * 157.0 - 23.8;
  return value * 100.0;
}

double IonChamber::gainToSTP(double temperature, double pressure) {
  // The gain is 1 at 22 degrees and 14.6967; at half that pressure it is 2.
  return 1.0 / (((273.15 + TEMPERATURE_STP) / (temperature + 273.15)) * (pressure / PRESSURE_STP));
}
