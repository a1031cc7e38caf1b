/*
 * Converts Q51 records to bytes and back with one field walk per record type. Encode and Decode
 * hand a Writer or a Reader to the Visit overload for that record, which calls it on the fields in
 * turn. As both directions share the walk they cannot drift apart, but moving, adding or dropping
 * a call shifts the bytes after it for whoever holds the other end of the image.
 */
#ifndef DEVCTL_MODELS_Q51IMAGES_H
#define DEVCTL_MODELS_Q51IMAGES_H

// The Q51's records as the device's memory images (KELRecordImage.h): each
// record's fields listed once, in order, for the writer and the reader.

#include "Q51.h"
#include "models/KELRecordImage.h"

namespace q51image {

// The unnamed last parameter only selects the overload and is passed as null, so it must not be
// read. R is deduced separately because it is const when writing and not const when reading.
template <class V, class R>
void Visit(V& v, R& r, const Q51VariableConfiguration*) {
  v(r.integrationTime), v(r.conversionsPerSample), v(r.currentRange), v(r.chargeRange);
  v(r.triggerExtension.enable), v(r.triggerExtension.words);
  v(r.acquisitionMode), v(r.startTriggerSource), v(r.pauseTriggerSource), v(r.stopTriggerSource);
  v(r.triggerPolarity), v(r.bufferedAcquisition), v(r.stopCount), v(r.burstCount);
  v(r.calibrationSource), v(r.calibrationChannel);
  v(r.hcc.range), v(r.hcc.combineChannels), v(r.hcc.float1), v(r.hcc.float2), v(r.hcc.int1);
  v(r.hcc.double1), v(r.hcc.monitorCharge), v(r.hcc.filter), v(r.hcc.alignment);
  v(kelimage::Gap{4});  // the nested HCC record ends on its double's boundary
  v(r.fit.float1), v(r.fit.float2), v(r.fit.int1), v(r.fit.curveFitChamberType);
  v(r.analogConversionsPerSample), v(r.filter), v(r.analogInputMode), v(r.savedMarker);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51Output*) {
  v(r.enableExternalHv), v(r.hv), v(r.outputFloat1), v(r.outputFloat2);
  v(r.actuatorDigitals), v(r.digitals), v(r.dac), v(r.outputFloat3), v(r.outputFloat4);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51Calibrations*) {
  // A channel bank is written as three whole runs: its valid flags, then its gains, then its
  // offsets.
  for (auto& bank : r.channels) v(bank.valid), v(bank.gain), v(bank.offset);
  // The HCC and high-voltage entries are laid out one after another instead, with flag, gain and
  // offset together.
  auto entry = [&v](auto& e) { v(e.valid), v(e.gain), v(e.offset); };
  for (auto& e : r.hcc) entry(e);
  entry(r.hvDac);
  for (auto& e : r.hvAdc) entry(e);
  v(r.adc.flags), v(r.adc.gain), v(r.adc.offset);
  v(r.dac.flags), v(r.dac.gain), v(r.dac.offset);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51DosimetrySettings*) {
  v(r.targetDose), v(r.optEnable);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51Compensation*) {
  v(r.flags), v(r.hccGain), v(r.hccOffset), v(r.gain), v(r.offset);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51ICReadbacks*) {
  v(r.temperature), v(r.pressure), v(r.humidity), v(r.reference), v(r.icWord1), v(r.icWord2);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51HardwareConfiguration*) {
  v(r.boardOption), v(r.hvRange), v(r.hwFloat1), v(r.hwFloat2), v(r.hwFloat3);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51AuxiliaryReadbacks*) {
  v(r.internalHv), v(r.externalHv), v(r.auxFloat), v(r.auxWord), v(r.status);
  v(r.interlockReadbacks);
}

template <class V, class R>
void Visit(V& v, R& r, const Q51Data*) {
  v(r.timestamp), v(r.flags), v(r.channelMask), v(r.current), v(r.extra), v(r.hccProcessed);
  v(r.dataFloat1), v(r.dataFloat2), v(r.dataInt), v(r.integrationTime), v(r.hcc), v(r.hccDose);
  v(r.adc), v(r.dataFloat3), v(r.state);
}

// The record's image into `size` bytes (zero gaps; the caller's size is the
// record's in-memory size).
template <class R>
void Encode(const R& record, unsigned char* out, unsigned size) {
  // `record` is const here, so this walk can only read the fields.
  kelimage::Writer writer(out, size);
  Visit(writer, record, static_cast<const R*>(nullptr));
}

// The record from `size` bytes of image; missing bytes read as 0.
template <class R>
R Decode(const unsigned char* in, unsigned size) {
  // Starts from a value-initialised record, so a field the reader leaves alone still has a defined
  // value.
  R record{};
  kelimage::Reader reader(in, size);
  Visit(reader, record, static_cast<const R*>(nullptr));
  return record;
}

}  // namespace q51image

#endif
