#ifndef DEVCTL_IONCHAMBER_H
#define DEVCTL_IONCHAMBER_H

// The dose calibration of one ionisation chamber and the conversions of its
// readout's raw environment values (temperature, pressure, humidity), with
// the gain correction to standard temperature and pressure. All arithmetic
// is in double precision; nothing checks its arguments (a zero reference
// gives an infinite or NaN result).

class XMLNode;

class IonChamber {
 public:
  enum Model { FirstModel = 0, SecondModel = 1 };

  static const double TEMPERATURE_STP;  // degrees Celsius
  static const double PRESSURE_STP;     // in the unit of convertPressure

  IonChamber(int numStrips, double k1, double k2, double k3);

  // An "ionchamber" element with "name", an integer "numStrips" and a "dose"
  // child holding real "K1", "K2", "K3"; null (owned by the caller otherwise)
  // for any other name, anything missing or a number that does not parse.
  static IonChamber* CreateFromXML(const XMLNode& element);

  static Model modelFromBoardVersion(unsigned char version);
  // (value * K1) * (x - K2)^K3
  double calibrateDoseGp(double value, double x) const;
  static double convertTemperature(double value, double reference, Model model);
  static double convertPressure(double value, double reference, Model model);
  static double convertHumidity(double value, double reference, Model model);
  static double gainToSTP(double temperature, double pressure);

  int numStrips() const { return m_numStrips; }
  double k1() const { return m_k1; }
  double k2() const { return m_k2; }
  double k3() const { return m_k3; }

 private:
  int m_numStrips;
  double m_k1;
  double m_k2;
  double m_k3;
};

#endif
