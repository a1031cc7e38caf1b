#ifndef DEVCTL_SCANMAGNET_H
#define DEVCTL_SCANMAGNET_H

#include "XMLNode.h"

// Gain-and-offset calibration of a scanning magnet, read from its own
// "scanmagnet" element (attribute "name", children "gain" and "offset").
class ScanMagnet {
 public:
  ScanMagnet(double gain, double offset);

  // Null for an empty node, another element, a missing name, or a gain or
  // offset that is missing or does not read as a number.
  static ScanMagnet* CreateFromXML(const XMLNode& element);

  // gain * (a + offset) * sqrt(b)
  double calibratePosition(double a, double b) const;

  double gain() const { return m_gain; }
  double offset() const { return m_offset; }

 private:
  double m_gain;
  double m_offset;
};

#endif
