/*
 * Turns Q85 records into flat byte images and back. Encode() and Decode() run the same Visit()
 * list, once with a writer and once with a reader, so the order of the v() calls is the order of
 * the image in both directions. Moving, adding or dropping a call changes the layout that queued
 * payloads and posted samples rely on.
 */
#ifndef DEVCTL_MODELS_Q85IMAGES_H
#define DEVCTL_MODELS_Q85IMAGES_H

// The Q85's records as the device's memory images (KELRecordImage.h): each
// record's fields listed once, in order, for the writer and the reader.

#include "Q85.h"
#include "models/KELRecordImage.h"

namespace q85image {

// Kept separate because the same block occurs twice in the configuration, once at the top level
// and once inside hcc.
template <class V, class R>
void VisitAuxBlock(V& v, R& r) {
  v(r.enable), v(r.words1), v(r.words2), v(r.word1), v(r.word2), v(r.word3), v(r.words3);
}

// R is const when encoding and plain when decoding, and it would match records of different types
// equally well. The unnamed pointer, passed as null and not read, is what selects the overload.
template <class V, class R>
void Visit(V& v, R& r, const Q85VariableConfiguration*) {
  v(r.integrationTime), v(r.configDouble1), v(r.configDouble2), v(r.capacitor), v(r.configCount);
  VisitAuxBlock(v, r.auxBlock);
  v(r.acquisitionMode), v(r.startTriggerSource), v(r.pauseTriggerSource), v(r.stopTriggerSource);
  v(r.triggerPolarity), v(r.bufferedAcquisition), v(r.stopCount), v(r.burstCount);
  v(r.calibrationSource), v(r.calibrationChannel);
  v(r.hcc.mode), v(r.hcc.range), v(r.hcc.flag), v(r.hcc.capacitor), v(r.hcc.float1);
  v(r.hcc.int1), v(r.hcc.int2), v(r.hcc.double1), v(r.hcc.float2), v(r.hcc.filter);
  v(r.hcc.word1);
  VisitAuxBlock(v, r.hcc.auxBlock);
  v(r.hcc.word2);
  v(r.extra.float1), v(r.extra.float2), v(r.extra.int1), v(r.extra.words);
  v(r.filter), v(r.analogConversionsPerSample), v(r.analogInputMode), v(r.configWord);
  v(r.configWords);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85Output*) {
  v(r.outputWord1), v(r.outputFloat1), v(r.outputFloat2), v(r.outputFloat3);
  v(r.actuatorDigitals), v(r.digitals), v(r.dac), v(r.outputWord2), v(r.outputWord3);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85Calibrations*) {
  // A bank is visited whole, valid then gain then offset, before the next one begins, so the image
  // is not grouped by field.
  for (auto& bank : r.banks) v(bank.valid), v(bank.gain), v(bank.offset);
  auto entry = [&v](auto& e) { v(e.valid), v(e.gain), v(e.offset); };
  for (auto& e : r.rangeEntries) entry(e);
  for (auto& e : r.pairEntries) entry(e);
  entry(r.single1), entry(r.single2), entry(r.single3);
  v(r.quad.flags), v(r.quad.gain), v(r.quad.offset);
  v(r.pair.flags), v(r.pair.gain), v(r.pair.offset);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85DosimetrySettings*) {
  v(r.doseValue), v(r.dosimetryWord);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85Compensation*) {
  // Gains come before offsets here, the reverse of the argument order used by the checks in
  // Q85::SetCompensation().
  v(r.flags), v(r.hccGain), v(r.hccOffset), v(r.gain), v(r.offset);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85AuxiliaryReadbacks*) {
  v(r.internalHv), v(r.externalHv), v(r.auxFloat), v(r.auxWord), v(r.status);
  v(r.interlockReadbacks);
  v(r.ic.temperature), v(r.ic.pressure), v(r.ic.humidity), v(r.ic.reference);
  v(r.ic.icWord1), v(r.ic.icWord2);
  v(r.extra);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85HardwareConfiguration*) {
  v(r.boardOption), v(r.hvRange), v(r.values1), v(r.values2), v(r.values3);
  v(r.value1), v(r.value2), v(r.value3), v(r.value4), v(r.value5), v(r.words);
}

template <class V, class R>
void Visit(V& v, R& r, const Q85Data*) {
  v(r.timestamp), v(r.time2), v(r.flags), v(r.channelMask), v(r.channel), v(r.extra);
  v(r.value1), v(r.value2), v(r.value3), v(r.value4), v(r.value5), v(r.value6);
  v(r.values1), v(r.values2), v(r.state);
}

// The record's image into `size` bytes (zero gaps; the caller's size is the
// record's in-memory size).
template <class R>
void Encode(const R& record, unsigned char* out, unsigned size) {
  kelimage::Writer writer(out, size);
  Visit(writer, record, static_cast<const R*>(nullptr));
}

// The record from `size` bytes of image; missing bytes read as 0.
template <class R>
R Decode(const unsigned char* in, unsigned size) {
  // The record is zeroed first, so a member that Visit() does not list has a defined value as
  // well.
  R record{};
  kelimage::Reader reader(in, size);
  Visit(reader, record, static_cast<const R*>(nullptr));
  return record;
}

}  // namespace q85image

#endif
