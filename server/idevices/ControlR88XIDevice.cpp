/*
 * Measures an ion beam from a stream of multi-channel current samples. Two handlers drive it:
 * onAction() changes the mode through processAction(), and onSample() unpacks a sample with
 * processDataRaw() and lets processMode() hand it to the offset, dose, image or dump step. Both
 * change the plain members under m_mutex and collect results in an outbox, which they publish only
 * after the lock is released. Parameters arrive through wires of their own and are read as atomics
 * while a sample is processed.
 */
#include "idevices/ControlR88XIDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

// The name given here is the type under which the factory knows this class.
const RuntimeIDeviceFactory::Registration<ControlR88XIDevice> s_registration("control_r88x");

// 0.0256 s, one sample period, over the elementary charge: the ions of one
// sample at 1 A.
constexpr double kIonsPerAmpereSample = 1.5978329390763776e17;
// The dose constant above contains this same period, so the two have to change together.
constexpr double kSamplePeriod = 0.0256;
// A float sequence value holds at most this many values (the DDS type's bound).
constexpr uint32_t kSequenceBound = VantorDDS::FloatSeq::maximum();

// Indexed by the output enum: the constructor pairs entry o with m_out[o], so a new output goes
// into the enum and this table at the same position, and its wire into declareWires().
const char* const kOutputNames[] = {
    "int_out_action",
    "int_in_mode",
    "digital_in_implant_in_progress",
    "variant_in_current",
    "variant_in_dose",
    "analog_in_total_current",
    "analog_in_selected_current",
    "analog_in_average_current",
    "analog_in_minimum_current",
    "analog_in_maximum_current",
    "analog_in_total_dose",
    "analog_in_selected_dose",
    "analog_in_minimum_dose",
    "analog_in_maximum_dose",
    "analog_in_uniformity",
    "analog_in_beam_current_density",
    "analog_in_dose_rate",
    "analog_in_image_current",
    "analog_in_image_current_density",
    "analog_in_image_full_size_x",
    "analog_in_image_full_size_y",
    "analog_in_image_half_size_x",
    "analog_in_image_half_size_y",
    "variant_in_image_projection_x",
    "variant_in_image_projection_y",
    "variant_in_image_data",
    "int_in_image_tag",
    "analog_in_dump_inner_current",
    "analog_in_dump_outer_current",
    "analog_in_dump_h2_current",
    "analog_in_dump_hp_current",
    "analog_in_dump_hp_total_ratio",
    "analog_in_dump_hp_outer_ratio",
    "variant_in_dump_inner_encoder",
    "variant_in_dump_outer_encoder",
    "variant_in_dump_inner_data",
    "variant_in_dump_outer_data",
    "int_in_dump_tag",
};

// The bits of a float element read as the 32-bit integer the device put there.
int32_t wordOf(float element) {
  // memcpy keeps the bit pattern and, unlike a pointer cast, respects the aliasing rules; a plain
  // conversion would turn the pattern into an unrelated number.
  int32_t word;
  std::memcpy(&word, &element, sizeof word);
  return word;
}

// Truncated toward zero and clamped to [0, top]; a value that is not a number
// is 0 (a float beyond int would make the conversion undefined).
int binOf(float value, int top) {
  // Written as a negated comparison so that NaN lands here too, together with negatives and
  // everything below 1. With top = 9, 3.7 gives 3, 50 gives 9 and -2 gives 0.
  if (!(value >= 1.0f)) return 0;
  if (value >= static_cast<float>(top)) return top;
  return static_cast<int>(value);
}

// One float sequence, or a sequence of them ('F') of at most the bound each,
// in order, for values beyond the bound.
VantorDDS::PropertyValue sequenceValue(const std::vector<float>& values) {
  VantorDDS::PropertyValue value;
  // Clients have to look at the kind of the value, since the same output can arrive flat or in
  // parts depending on its length.
  if (values.size() <= kSequenceBound) {
    value.floatValueSeq(VantorDDS::FloatSeq(values));
    return value;
  }
  VantorDDS::PropertyValueSeq parts;
  // The last part takes what is left: with a bound of 100, 250 values become parts of 100, 100 and
  // 50.
  for (size_t first = 0; first < values.size(); first += kSequenceBound) {
    const size_t last = std::min(values.size(), first + kSequenceBound);
    VantorDDS::PropertyValue part;
    part.floatValueSeq(VantorDDS::FloatSeq(values.begin() + first, values.begin() + last));
    parts.push_back(std::move(part));
  }
  value.propValueSeq(std::move(parts));
  return value;
}

VantorDDS::PropertyValue sequenceValue(const float* values, int count) {
  return sequenceValue(std::vector<float>(values, values + count));
}

}  // namespace

// Results of one handler run, published once the lock is released.
struct ControlR88XIDevice::outbox {
  std::vector<std::pair<output, VantorDDS::PropertyValue>> items;

  // The overload chosen fixes the kind that clients see, so the type of the argument matters: an
  // int and a float of equal value are published differently. A double matches none of the number
  // overloads best and does not compile without a cast.
  void add(output o, VantorDDS::PropertyValue value) { items.emplace_back(o, std::move(value)); }
  void add(output o, float v) {
    VantorDDS::PropertyValue value;
    value.floatValue(v);
    add(o, std::move(value));
  }
  void add(output o, int v) {
    VantorDDS::PropertyValue value;
    value.intValue(v);
    add(o, std::move(value));
  }
  void add(output o, bool v) {
    VantorDDS::PropertyValue value;
    value.booleanValue(v);
    add(o, std::move(value));
  }
  void publish(wire* const* wires) {
    // Items go out in the order they were added, which the image and dump tags rely on. Call this
    // without m_mutex held, so that no client update runs under the lock.
    for (const auto& item : items) wires[item.first]->updateChannels(item.second);
  }
};

// One {x, y} row for each cup, in channel order: row i belongs to m_current[i], m_gain[i] and bit
// i of the selected cups. Row 12 is the centre. Coordinates are in the units that the image scales
// produce from the position channels.
const float ControlR88XIDevice::_cupPosition[kCups][2] = {
    {-175, -175}, {0, -175},   {175, -175}, {-100, -100}, {0, -100}, {100, -100}, {-50, -50},
    {0, -50},     {50, -50},   {-175, 0},   {-100, 0},    {-50, 0},  {0, 0},      {50, 0},
    {100, 0},     {175, 0},    {-50, 50},   {0, 50},      {50, 50},  {-100, 100}, {0, 100},
    {100, 100},   {-175, 175}, {0, 175},    {175, 175}};

ControlR88XIDevice::ControlR88XIDevice(const XMLNode& node)
    : ControlIDevice(node),
      m_projectionX(kProjectionBins, 0.0f),
      m_projectionY(kProjectionBins, 0.0f),
      m_image(kImageSide * kImageSide, 0.0f),
      m_cumulative(kProjectionBins, 0.0f),
      m_present(kDumpValues, 0),
      m_innerEncoder(kDumpValues, 0.0f),
      m_outerEncoder(kDumpValues, 0.0f),
      m_innerData(kDumpValues, 0.0f),
      m_outerData(kDumpValues, 0.0f) {
  // The order matters: the wires must have been added before their addresses are taken below, and
  // the handlers publish through m_out, so it has to be complete before a sample or action is
  // processed.
  readProperties();
  declareWires();
  for (int o = 0; o < OUTPUT_COUNT; ++o) m_out[o] = &getWire(kOutputNames[o]);
  m_averagingTimer.ResetTimer();
}

// The destructor body runs while the members still exist, so the control list is left before any
// of them is destroyed.
ControlR88XIDevice::~ControlR88XIDevice() { leaveControlList(); }

void ControlR88XIDevice::declareWires() {
  addNewWire("int_out_action", [this] { onAction(); });
  addMemberWire("analog_out_target_dose", m_targetDose);
  addMemberWire("int_out_selected_cups", m_selectedCups);
  addMemberWire("analog_out_dose_cup_radius", m_doseCupRadius);
  addMemberWire("analog_out_min_dose_current_threshold", m_minDoseCurrent);
  addMemberWire("analog_out_dosimetry_averaging_time", m_averagingTime);
  addMemberWire("digital_out_image_use_cup_offsets", m_useCupOffsets);
  addMemberWire("analog_out_image_scale_x", m_imageScaleX);
  addMemberWire("analog_out_image_scale_y", m_imageScaleY);
  addMemberWire("int_out_beam_image_cup", m_imageCup);
  addMemberWire("int_out_beam_image_samples", m_samplesPerImage);
  addMemberWire("analog_out_beam_image_lambda", m_lambda);
  addMemberWire("analog_out_image_width_full", m_widthFull);
  addMemberWire("analog_out_image_width_half", m_widthHalf);
  addMemberWire("int_out_beam_image_direction", m_direction);
  addMemberWire("int_out_beam_image_magnification", m_magnification);
  // The inverse is stored, an area of 4 as 0.25, because the calculations work with the factor. An
  // area of 0 has no inverse and leaves the factor in use unchanged.
  addNewWire("analog_out_aperture_area", [this] {
    const float v = getWireFloat("analog_out_aperture_area", 0.0f);
    if (v != 0.0f) m_apertureFactor.store(1.0f / v);
  });
  addMemberWire("int_out_encoder_offset", m_encoderOffset);
  addMemberWire("int_out_encoder_per_hole", m_encoderPerHole);
  addMemberWire("int_out_dump_acquisition_rate", m_dumpAcquisitionRate);
  addNewWire("variant_out_channel_data", [this] { onSample(); });
  addNewWire("digital_out_channel_initiate", [] {});
  // These wires have no handler, as nothing here reacts to a write on them. Apart from
  // int_out_action, which is declared above, every name in kOutputNames has to appear in this
  // list.
  for (const char* name : {"int_in_overrange",
                           "int_in_mode",
                           "variant_in_current",
                           "variant_in_image_projection_x",
                           "variant_in_image_projection_y",
                           "variant_in_image_data",
                           "variant_in_dose",
                           "digital_in_implant_in_progress",
                           "analog_in_total_current",
                           "analog_in_selected_current",
                           "analog_in_average_current",
                           "analog_in_minimum_current",
                           "analog_in_maximum_current",
                           "analog_in_total_dose",
                           "analog_in_selected_dose",
                           "analog_in_minimum_dose",
                           "analog_in_maximum_dose",
                           "analog_in_uniformity",
                           "analog_in_beam_current_density",
                           "analog_in_dose_rate",
                           "analog_in_image_current",
                           "analog_in_image_current_density",
                           "analog_in_image_full_size_x",
                           "analog_in_image_full_size_y",
                           "analog_in_image_half_size_x",
                           "analog_in_image_half_size_y",
                           "int_in_image_tag",
                           "int_in_dump_tag",
                           "variant_in_dump_inner_encoder",
                           "variant_in_dump_outer_encoder",
                           "variant_in_dump_inner_data",
                           "variant_in_dump_outer_data",
                           "analog_in_dump_inner_current",
                           "analog_in_dump_outer_current",
                           "analog_in_dump_h2_current",
                           "analog_in_dump_hp_current",
                           "analog_in_dump_hp_total_ratio",
                           "analog_in_dump_hp_outer_ratio"})
    addNewWire(name);
}

void ControlR88XIDevice::readProperties() {
  // Channel indexes are not checked here; the methods that use them test isChannel() first.
  m_xCup = getProperty<int>("xCup", 0);
  m_yCup = getProperty<int>("yCup", 0);
  const std::string method = getProperty<std::string>("doseAveragingMethod", "NONE");
  // Any other text leaves the method at its initial value, and processDoseCups() treats whatever
  // is neither 1 nor 2 as no averaging.
  if (method == "TIME") m_doseAveragingMethod = 1;
  if (method == "EXP") m_doseAveragingMethod = 2;
  // Property names count from 1 and the arrays from 0: gain1 is m_gain[0]. A cup without a gain
  // property gets 0, so its current is multiplied away.
  for (int i = 0; i < kCups; ++i)
    m_gain[i] = getProperty<float>("gain" + std::to_string(i + 1), 0.0f);
  m_dumpInnerCup = getProperty<int>("dumpInnerCup", 0);
  m_dumpOuterCup = getProperty<int>("dumpOuterCup", 0);
  m_dumpApertureDiameter = static_cast<float>(getProperty<int>("dumpApertureDiameter", 0));
  m_normalScalar = static_cast<float>(getProperty<int>("normalScalar", 0));
  for (int j = 0; j < kHoles; ++j) {
    const std::string hole = std::to_string(j + 1);
    // processDump() divides by the corrections, so each hole in use needs one that is not zero.
    // The scales below are factors for the encoder distances in completeTurn().
    m_correctionInner[j] = getProperty<float>("correctionInner" + hole, 0.0f);
    m_correctionOuter[j] = getProperty<float>("correctionOuter" + hole, 0.0f);
    m_scaleInner[j] = getProperty<float>("scaleInner" + hole, 0.0f);
    m_scaleOuter[j] = getProperty<float>("scaleOuter" + hole, 0.0f);
  }
}

// Nothing is left for a periodic pass: actions and samples are processed by the handlers of the
// wires they are written to.
void ControlR88XIDevice::runControl() {}

bool ControlR88XIDevice::setConfiguration(int, int, int) { return true; }

int ControlR88XIDevice::mode() const {
  // The mode is a plain member that the handlers change under this lock, so reading it takes the
  // lock as well.
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_mode;
}

bool ControlR88XIDevice::implantInProgress() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_implantInProgress;
}

// --- handlers ------------------------------------------------------------------

void ControlR88XIDevice::onAction() {
  // Read before the lock is taken, so m_mutex is not held during the wire access.
  const int action = getWireInt("int_out_action", 0);
  outbox out;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mode = processAction(m_mode, action, out);
    // The resulting mode goes to the action wire as well, which therefore shows the mode reached
    // and not the action asked for. An unknown action changes nothing but still republishes the
    // current mode.
    out.add(IN_MODE, m_mode);
    out.add(OUT_ACTION, m_mode);
  }
  out.publish(m_out);
}

void ControlR88XIDevice::onSample() {
  const std::string name = "variant_out_channel_data";
  const VantorDDS::PropertyValue value = getWireVarient(name);
  const channel* accepted = getWire(name).getLastAcceptedChannel();
  // The sample's own time comes from the channel whose write was accepted; without one the time is
  // zero.
  const timespec stamp = accepted ? accepted->timestamp() : timespec{};
  outbox out;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Unpacking and processing share one lock, so an action cannot change the mode or clear sums
    // between them.
    processDataRaw(value, stamp);
    processMode(m_mode, out);
  }
  out.publish(m_out);
}

// --- actions and samples ------------------------------------------------------------

int ControlR88XIDevice::processAction(int mode, int action, outbox& out) {
  // Runs with m_mutex held by the caller and returns the next mode instead of storing it. From
  // DOSIMETRY the offset, imaging, implant and dump starts keep the mode and clear nothing, which
  // protects a dose being accumulated.
  int next = mode;
  const bool dosimetry = mode == DOSIMETRY;
  switch (action) {
    case START_OFFSETS:
      setConfiguration(25600, 0, 0);
      if (dosimetry) break;
      // The offsets must be zero during the measurement: processDataRaw() subtracts them, and the
      // sums would otherwise hold only the difference from the old ones.
      std::fill(std::begin(m_offset), std::end(m_offset), 0.0f);
      std::fill(std::begin(m_offsetSum), std::end(m_offsetSum), 0.0f);
      m_offsetCountdown = kOffsetSamples;
      // A repeated start only restarts the count: saving OFFSETS as the mode
      // to return to would never end the measurement.
      if (mode != OFFSETS) m_savedMode = mode;
      next = OFFSETS;
      break;
    case START_IMAGING:
      setConfiguration(25, 0, 0);
      if (dosimetry) break;
      resetImage();
      next = IMAGING;
      break;
    case START_DOSIMETRY:
      setConfiguration(25000, 0, 0);
      next = DOSIMETRY;
      break;
    case START_IMPLANT:
      setConfiguration(25600, 0, 0);
      if (dosimetry) break;
      // Only a fresh start clears the dose and the time. RESUME_IMPLANT leaves both, so a stopped
      // implant continues from where it was.
      std::fill(std::begin(m_dose), std::end(m_dose), 0.0f);
      m_implantTime = 0.0f;
      m_implantInProgress = true;
      m_firstImplantSample = true;
      next = DOSIMETRY;
      break;
    case RESUME_IMPLANT:
      setConfiguration(25600, 0, 0);
      m_implantInProgress = true;
      // The sample time kept from before the pause must not be compared with the first new one, so
      // the repeat check is skipped once.
      m_firstImplantSample = true;
      next = DOSIMETRY;
      break;
    case STOP_IMPLANT:
      m_implantInProgress = false;
      next = DOSIMETRY;
      break;
    case START_DUMP:
      setConfiguration(m_dumpAcquisitionRate.load(), 0, 0);
      if (dosimetry) break;
      resetDump();
      next = DUMP;
      break;
    default:
      break;
  }
  // Added for every action, so clients also see the state after one that was ignored, and
  // processStatistics() gets its stop published this way.
  out.add(IN_IMPLANT, m_implantInProgress);
  return next;
}

// Elements 32, 33 and 41 carry integers bit for bit: copied, never converted.
void ControlR88XIDevice::processDataRaw(const VantorDDS::PropertyValue& value,
                                        const timespec& stamp) {
  if (value._d() != VantorDDS::kind::FloatSeq) return;
  const VantorDDS::FloatSeq& sample = value.floatValueSeq();
  // The bound has to cover element 41, the highest one read below.
  if (sample.length() < kSampleLength) return;
  const float* e = sample.data();
  // Only the nanoseconds within the second are kept, so the value starts again from 0 each second;
  // processDoseCups() allows for that.
  m_sampleTime = static_cast<uint32_t>(stamp.tv_nsec);
  // The offsets come off before any gain is applied, so they are held in raw channel units.
  for (int i = 0; i < kChannels; ++i) m_current[i] = e[i] - m_offset[i];
  m_wordA = wordOf(e[32]);
  m_encoderCount = wordOf(e[33]);
  std::copy(e + 34, e + 41, m_extra);
  m_word41 = wordOf(e[41]);
}

void ControlR88XIDevice::processMode(int mode, outbox& out) {
  switch (mode) {
    case OFFSETS:
      processOffsets();
      break;
    case IMAGING:
      // The dose step comes first because the image uses the currents it has scaled and gated. A
      // sample it rejects does not reach the image either.
      if (processDoseCups(out)) processImage(out);
      break;
    case DOSIMETRY:
      processDoseCups(out);
      break;
    case DUMP:
      processDump(out);
      break;
    default:
      break;
  }
}

// The offsets are the mean of 40 samples taken with the offsets at 0.
void ControlR88XIDevice::processOffsets() {
  for (int i = 0; i < kChannels; ++i) m_offsetSum[i] += m_current[i];
  // The sample that brings the count to 0 is still part of the mean. The mode is then set
  // directly, because onSample() takes no mode back from processMode().
  if (--m_offsetCountdown < 1) {
    for (int i = 0; i < kChannels; ++i)
      m_offset[i] = static_cast<float>(m_offsetSum[i] / static_cast<double>(kOffsetSamples));
    m_mode = m_savedMode;
  }
}

// False when the sample is a repeat of the previous one during an implant, or
// the beam position channels are not valid: nothing further is done with it.
bool ControlR88XIDevice::processDoseCups(outbox& out) {
  // Both indexes are used on m_current below and again in processImage(), which relies on this
  // test.
  if (!isChannel(m_xCup) || !isChannel(m_yCup)) return false;
  if (m_implantInProgress && !m_firstImplantSample) {
    // Unsigned difference across the second's wrap: from 999900000 to 25500000 it is 25600000 ns,
    // one sample period. The sum stays below 2000000000 and fits 32 bits.
    const uint32_t dt = m_sampleTime >= m_previousSampleTime
                            ? m_sampleTime - m_previousSampleTime
                            : m_sampleTime + 1000000000u - m_previousSampleTime;
    if (dt == 0) return false;
  }
  if (m_implantInProgress) {
    m_previousSampleTime = m_sampleTime;
    m_firstImplantSample = false;
  }

  // The position is taken before the loop, which scales and gates the cups and would alter it if a
  // position channel were one of them.
  const float x = m_current[m_xCup] * m_imageScaleX.load();
  const float y = m_current[m_yCup] * m_imageScaleY.load();
  const float radius = m_doseCupRadius.load();
  const float r2 = radius * radius;
  const float threshold = m_minDoseCurrent.load();
  for (int i = 0; i < kCups; ++i) {
    m_current[i] *= m_gain[i];
    const float dy = y - _cupPosition[i][1];
    const float dx = x - _cupPosition[i][0];
    // A radius of 0 switches the distance test off. With radius 60 and the beam at the centre, the
    // cup at (50, 0) counts, 2500 being below 3600, while the one at (50, 50) does not, 5000 being
    // above it.
    const bool inside = r2 <= 0.0f || dy * dy + dx * dx < r2;
    // Gating happens in m_current itself, so the averages, the dose and the image signal all see
    // the zero.
    if (!inside || m_current[i] <= threshold) m_current[i] = 0.0f;
  }

  const float averagingTime = m_averagingTime.load();
  switch (m_doseAveragingMethod) {
    case 1:  // TIME
      for (int i = 0; i < kCups; ++i) m_averagingSum[i] += m_current[i];
      ++m_averagingCount;
      // The averaging time is in seconds and the timer in milliseconds. Until the first window has
      // passed there are no averages and no statistics; afterwards the last averages stand until
      // the next window ends.
      if (static_cast<float>(m_averagingTimer.GetElapsedTimeMs()) > averagingTime * 1000.0f) {
        for (int i = 0; i < kCups; ++i) {
          m_averaged[i] = m_averagingSum[i] / static_cast<float>(m_averagingCount);
          m_averagingSum[i] = 0.0f;
        }
        m_averagingCount = 0;
        m_averagesReady = true;
        m_averagingTimer.ResetTimer();
      }
      break;
    case 2: {  // EXP
      // Here the averaging time serves as a weight in percent: 25 gives a = 0.25, and a previous 8
      // with a new 4 becomes 7. From 100 upwards only the new value counts.
      const float a = clamp(averagingTime * 0.01f, 0.0f, 1.0f);
      for (int i = 0; i < kCups; ++i) {
        m_averaged[i] = (1.0f - a) * m_averagingSum[i] + a * m_current[i];
        // In this method the sum member holds the previous average, not a sum.
        m_averagingSum[i] = m_averaged[i];
      }
      m_averagesReady = true;
      break;
    }
    default:  // NONE
      std::copy(m_current, m_current + kCups, m_averaged);
      m_averagesReady = true;
      break;
  }

  if (m_implantInProgress) {
    const double ionsPerAmpere =
        kIonsPerAmpereSample / static_cast<double>(m_apertureFactor.load());
    // The dose adds up the currents of each sample, not the averages, so the averaging method does
    // not change it. The addition is done in double and rounded once on storing. At a factor of 1,
    // a current of 1e-6 adds about 1.6e11.
    for (int i = 0; i < kCups; ++i)
      m_dose[i] = static_cast<float>(static_cast<double>(m_dose[i]) +
                                     static_cast<double>(m_current[i]) * ionsPerAmpere);
  }
  // The dose above is already counted, even while the first averaging window is still open.
  if (m_averagesReady) processStatistics(out);
  return true;
}

// Derives the totals over all cups and the figures of the selected ones from m_averaged and
// m_dose, adds them to the outbox, and ends an implant that has reached its target. m_mutex is
// held by the caller.
void ControlR88XIDevice::processStatistics(outbox& out) {
  float totalCurrent = 0.0f, doseSum = 0.0f;
  for (int i = 0; i < kCups; ++i) {
    totalCurrent += m_averaged[i];
    doseSum += m_dose[i];
  }
  // The total dose is a mean over the 25 cups, while the total current above is a sum.
  const float totalDose = doseSum / 25.0f;

  // A bit mask: 5 selects cups 0 and 2.
  const int selected = m_selectedCups.load();
  int n = 0;
  float selectedCurrent = 0.0f, selectedDoseSum = 0.0f;
  // Starting values outside the expected range, so that the first selected cup replaces them; with
  // none selected they are set to 0 below and never published.
  float minCurrent = 1e25f, maxCurrent = -1e25f, minDose = 1e25f, maxDose = -1e25f;
  for (int i = 0; i < kCups; ++i) {
    if ((selected & (1 << i)) == 0) continue;
    ++n;
    selectedCurrent += m_averaged[i];
    minCurrent = std::min(minCurrent, m_averaged[i]);
    maxCurrent = std::max(maxCurrent, m_averaged[i]);
    selectedDoseSum += m_dose[i];
    minDose = std::min(minDose, m_dose[i]);
    maxDose = std::max(maxDose, m_dose[i]);
  }
  if (n == 0) minCurrent = maxCurrent = minDose = maxDose = 0.0f;
  const float averageCurrent = n < 1 ? 0.0f : selectedCurrent / static_cast<float>(n);
  const float selectedDose = n < 1 ? 0.0f : selectedDoseSum / static_cast<float>(n);
  // Half the spread in percent of the mean: doses of 9 and 11 have the mean 10 and give 10. A mean
  // of 0 gives 0 instead of a division by it.
  const float uniformity = selectedDose == 0.0f ? 0.0f : (maxDose - minDose) * 50.0f / selectedDose;
  const float density = averageCurrent / m_apertureFactor.load();

  float doseRate = 0.0f;
  if (m_implantInProgress) {
    // Time is counted in sample periods, not taken from the timestamps: ten passes make 0.256 s.
    // Adding before the division also keeps the divisor above 0 on the first pass.
    m_implantTime = static_cast<float>(static_cast<double>(m_implantTime) + kSamplePeriod);
    doseRate = selectedDose / m_implantTime;
    // The returned mode can be dropped, since an implant runs only in DOSIMETRY and stopping leads
    // there too. With no cup selected the dose is 0, so a positive target is never reached.
    if (m_targetDose.load() <= selectedDose) processAction(m_mode, STOP_IMPLANT, out);
  }

  out.add(IN_TOTAL_CURRENT, totalCurrent);
  out.add(IN_SELECTED_CURRENT, selectedCurrent);
  out.add(IN_AVERAGE_CURRENT, averageCurrent);
  out.add(IN_MINIMUM_CURRENT, minCurrent);
  out.add(IN_MAXIMUM_CURRENT, maxCurrent);
  out.add(IN_TOTAL_DOSE, totalDose);
  out.add(IN_SELECTED_DOSE, selectedDose);
  out.add(IN_MINIMUM_DOSE, minDose);
  out.add(IN_MAXIMUM_DOSE, maxDose);
  out.add(IN_UNIFORMITY, uniformity);
  out.add(IN_CURRENT_DENSITY, density);
  out.add(IN_DOSE_RATE, doseRate);
  out.add(IN_CURRENT, sequenceValue(m_averaged, kCups));
  out.add(IN_DOSE, sequenceValue(m_dose, kCups));
}

// --- beam image ------------------------------------------------------------------------

void ControlR88XIDevice::processImage(outbox& out) {
  // Adds one sample to the running image and, once enough have come, computes the sizes, publishes
  // and starts the next image. m_current must already have passed processDoseCups().
  const int imageCup = m_imageCup.load();
  const bool useOffsets = m_useCupOffsets.load();
  // The image cup selects a channel, and with the offsets a cup position too.
  if (!isChannel(imageCup) || (useOffsets && imageCup >= kCups)) return;

  const float a = m_lambda.load() * 0.01f;
  const float b = 1.0f - a;
  const float magnification = static_cast<float>(m_magnification.load());
  const float scaleX = m_imageScaleX.load();
  const float scaleY = m_imageScaleY.load();

  // The window is the range seen during the last completed image, narrowed around its centre by
  // the magnification. For -10 to 10 at magnification 2 the left edge is -5 and there are 102.4
  // bins per unit, so position 0 falls into bin 512.
  const float spanX = m_windowXMax - m_windowXMin;
  const float centreX = (m_windowXMax + m_windowXMin) / 2.0f;
  const float leftX = centreX - spanX / (2.0f * magnification);
  const float binsX = magnification * 1024.0f / spanX;
  const float spanY = m_windowYMax - m_windowYMin;
  const float centreY = (m_windowYMax + m_windowYMin) / 2.0f;
  const float leftY = centreY - spanY / (2.0f * magnification);
  const float binsY = magnification * 1024.0f / spanY;

  // Cup positions are divided by the scale to bring them into the raw units of the position
  // channels, to which they are added below.
  const float ox = useOffsets ? _cupPosition[imageCup][0] / scaleX : 0.0f;
  const float oy = useOffsets ? _cupPosition[imageCup][1] / scaleY : 0.0f;

  const float xs = m_current[m_xCup];
  const float ys = m_current[m_yCup];
  const float sig = m_current[imageCup];
  // The sum, the count and the range take in every sample, including those the direction test
  // rejects below.
  m_signalSum += sig;
  ++m_imageSamples;
  m_runXMin = std::min(m_runXMin, xs);
  m_runXMax = std::max(m_runXMax, xs);
  m_runYMin = std::min(m_runYMin, ys);
  m_runYMax = std::max(m_runYMax, ys);

  const float posX = xs + ox - leftX;
  const float posY = ys + oy - leftY;
  // binOf() keeps the index inside the array even where a window of zero width makes the product
  // infinite or NaN.
  const int ix = binOf(posX * binsX, kProjectionBins - 1);
  const int iy = binOf(posY * binsY, kProjectionBins - 1);

  bool pass = false;
  // Accepts only samples moving the chosen way since the previous one: 1 and 3 are rising and
  // falling x, 2 and 4 rising and falling y, 5 to 8 the combinations, 0 takes all. Staying in the
  // same bin is no movement, and an unknown direction accepts nothing.
  switch (m_direction.load()) {
    case 0:
      pass = true;
      break;
    case 1:
      pass = ix > m_px;
      break;
    case 2:
      pass = iy > m_py;
      break;
    case 3:
      pass = ix < m_px;
      break;
    case 4:
      pass = iy < m_py;
      break;
    case 5:
      pass = ix > m_px && iy > m_py;
      break;
    case 6:
      pass = ix > m_px && iy < m_py;
      break;
    case 7:
      pass = ix < m_px && iy > m_py;
      break;
    case 8:
      pass = ix < m_px && iy < m_py;
      break;
    default:
      break;
  }
  // Updated for rejected samples too, so the next comparison is with the sample just before it.
  m_px = ix;
  m_py = iy;

  if (pass) {
    // Both axes are stored mirrored, bin 0 in the last element. The projections add up the signal,
    // while the image below keeps only the latest signal of each pixel.
    m_projectionX[kProjectionBins - 1 - ix] += sig;
    m_projectionY[kProjectionBins - 1 - iy] += sig;
    const int jx = binOf(posX * magnification * 128.0f / spanX, kImageSide - 1);
    const int jy = binOf(posY * magnification * 128.0f / spanY, kImageSide - 1);
    m_image[(kImageSide - 1 - jx) + (kImageSide - 1 - jy) * kImageSide] = sig;
  }

  // The count is already raised, so a setting of 1 or less completes an image with every sample.
  if (m_imageSamples < m_samplesPerImage.load()) return;

  const float widthFull = m_widthFull.load();
  const float widthHalf = m_widthHalf.load();
  std::pair<float, float> wx =
      computeImageWidths(m_projectionX.data(), kProjectionBins, widthFull, widthHalf);
  std::pair<float, float> wy =
      computeImageWidths(m_projectionY.data(), kProjectionBins, widthFull, widthHalf);
  // The widths come back in bins; dividing by the bins per unit and multiplying by the scale gives
  // position units. At 102.4 bins per unit and a scale of 3, 102.4 bins become 3.
  wx.first *= scaleX / binsX;
  wx.second *= scaleX / binsX;
  wy.first *= scaleY / binsY;
  wy.second *= scaleY / binsY;

  // The next image is laid out over the range just seen. This has to come before resetImage(),
  // which clears the running range but not the window.
  m_windowXMin = m_runXMin;
  m_windowXMax = m_runXMax;
  m_windowYMin = m_runYMin;
  m_windowYMax = m_runYMax;

  m_sizeFullX = a * wx.first + b * m_sizeFullX;
  m_sizeFullY = a * wy.first + b * m_sizeFullY;
  m_sizeHalfX = a * wx.second + b * m_sizeHalfX;
  m_sizeHalfY = a * wy.second + b * m_sizeHalfY;

  const float divisor = static_cast<float>(m_imageSamples) * m_apertureFactor.load();
  const float density = divisor == 0.0f ? 0.0f : m_signalSum / divisor;
  const float current = density * 3.14159f * m_sizeFullX * m_sizeFullX * m_sizeFullY * m_sizeFullY;

  out.add(IN_IMAGE_CURRENT, current);
  out.add(IN_IMAGE_CURRENT_DENSITY, density);
  out.add(IN_IMAGE_FULL_X, m_sizeFullX);
  out.add(IN_IMAGE_FULL_Y, m_sizeFullY);
  out.add(IN_IMAGE_HALF_X, m_sizeHalfX);
  out.add(IN_IMAGE_HALF_Y, m_sizeHalfY);
  out.add(IN_PROJECTION_X, sequenceValue(m_projectionX));
  out.add(IN_PROJECTION_Y, sequenceValue(m_projectionY));
  out.add(IN_IMAGE_DATA, sequenceValue(m_image));
  // The tag is added last: by the time clients see it change, the values of that image have been
  // sent.
  out.add(IN_IMAGE_TAG, ++m_imageTag);
  resetImage();
}

void ControlR88XIDevice::resetImage() {
  m_signalSum = 0.0f;
  m_imageSamples = 0;
  m_px = m_py = 0;
  // Inverted limits, so the first sample sets both ends. Position readings are expected to lie
  // within -10000 to 10000.
  m_runXMin = m_runYMin = 10000.0f;
  m_runXMax = m_runYMax = -10000.0f;
  m_sizeFullX = m_sizeFullY = m_sizeHalfX = m_sizeHalfY = 0.0f;
  std::fill(m_projectionX.begin(), m_projectionX.end(), 0.0f);
  std::fill(m_projectionY.begin(), m_projectionY.end(), 0.0f);
  std::fill(m_image.begin(), m_image.end(), 0.0f);
}

// Returns the full and the half width in bins, measured between the points where the cumulative
// signal reaches f and 1 - f, and g and 1 - g. For {0, 1, 2, 1, 0} with f = 0.25 and g = 0.375 the
// sums are 0, 1, 3, 4, 4, the positions 1, 1.25, 1.75 and 2, and the widths 1 and 0.5.
std::pair<float, float> ControlR88XIDevice::computeImageWidths(const float* projection, int count,
                                                               float f, float g) {
  if (count <= 0) return {0.0f, 0.0f};
  // The scratch buffer is shared between calls and has a lock of its own. processImage() comes
  // here with m_mutex held, so the order is m_mutex first, then this one.
  std::lock_guard<std::mutex> guard(m_cumulativeMutex);
  if (m_cumulative.size() < static_cast<size_t>(count)) m_cumulative.resize(count);
  float* c = m_cumulative.data();
  c[0] = 0.0f;
  float total = projection[0];
  for (int i = 1; i < count; ++i) {
    total += projection[i];
    c[i] = total;
  }
  // Levels in scan order: low full, low half, high half, high full.
  const float levels[4] = {f * total, g * total, (1.0f - g) * total, (1.0f - f) * total};
  float position[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // The index is not set back between levels, so they have to rise: f no greater than g, and g no
  // greater than 0.5.
  int i = 0;
  for (int l = 0; l < 4; ++l) {
    while (i < count && !(c[i] >= levels[l])) ++i;
    if (i == count) break;  // not found: this and every later level sit at 0
    // Interpolates between the bin that reached the level and the nearest earlier one with a
    // different sum. A level met at bin 0 has no earlier bin and no span, and gives position 0; an
    // empty projection thus has widths of 0.
    const int k = i;
    int lower = k;
    while (lower > 0 && c[lower] == c[k]) --lower;
    if (c[lower] == c[k]) lower = 0;
    const float span = c[k] - c[lower];
    position[l] = span == 0.0f ? static_cast<float>(lower)
                               : static_cast<float>(lower) +
                                     (levels[l] - c[lower]) * static_cast<float>(k - lower) / span;
  }
  return {position[3] - position[0], position[2] - position[1]};
}

// --- dump wheel ---------------------------------------------------------------------------

void ControlR88XIDevice::processDump(outbox& out) {
  // 64 bits keep the turn length and the difference from the offset from overflowing.
  const int64_t perHole = m_encoderPerHole.load();
  if (perHole <= 0) return;
  if (!isChannel(m_dumpInnerCup) || !isChannel(m_dumpOuterCup)) return;
  const int64_t turn = perHole * kHoles;
  // With 100 counts per hole and an offset of 250, a count of 480 gives 230, which is hole 2. A
  // count just below the offset is moved up by a turn and falls into the last hole.
  int64_t d = static_cast<int64_t>(m_encoderCount) - m_encoderOffset.load();
  if (d < 0) d += turn;
  // Still below the offset: beyond the wheel, as for a count past one turn.
  const int64_t hole = d < 0 ? kHoles : d / perHole;

  // After a turn that ended in its own last hole, further samples there are skipped until the
  // wheel moves on; -1 means there is no such hole.
  if (m_finishedHole >= 0) {
    if (hole == m_finishedHole) return;
    m_finishedHole = -1;
  }
  if (hole > m_hole) {
    // The length of the hole being left is recorded before its counter is cleared. Holes jumped
    // over keep no samples and are filled in by completeTurn().
    m_longestHole = std::max(m_longestHole, m_sampleInHole);
    m_hole = hole;
    m_sampleInHole = 0;
  } else if (hole < m_hole) {
    // Any step back counts as a wrap. The value lies past the last hole, so this sample is not
    // stored and the test further down closes the turn.
    m_hole = kHoles;  // the wheel has wrapped
  }

  // Both limits keep the index inside the buffers; samples beyond a hole's capacity are left out
  // of the sums as well.
  if (m_hole < kHoles && m_sampleInHole < kSamplesPerHole) {
    const size_t h = static_cast<size_t>(m_hole);
    // Stored in rows of one sample number across all holes: sample 2 of hole 5 is at 2 * kHoles +
    // 5.
    const size_t idx = static_cast<size_t>(m_sampleInHole) * kHoles + h;
    const float inner = m_current[m_dumpInnerCup];
    const float outer = m_current[m_dumpOuterCup];
    m_present[idx] = 1;
    ++m_totalSamples;
    // Only the inner encoder array is filled here; completeTurn() derives the outer one from the
    // same position.
    m_innerEncoder[idx] += static_cast<float>(d);
    m_innerData[idx] += inner;
    m_outerData[idx] += outer;
    m_innerSum += inner / m_correctionInner[h];
    const float outerShare = outer / m_correctionOuter[h];
    m_outerSum += outerShare;
    // The first half of the holes goes to H2 and the second to Hp, so the two sums together make
    // the outer sum.
    if (h < kHoles / 2)
      m_h2Sum += outerShare;
    else
      m_hpSum += outerShare;
    ++m_sampleInHole;
  }

  if (m_hole > kHoles - 2) {
    // Reached by the sample's own hole (not by a wrap): the rest of that hole
    // belongs to no turn.
    const bool ownHole = m_hole == hole;
    // The results must be taken before resetDump() clears them, and m_finishedHole set after it,
    // because the reset puts it back to -1.
    completeTurn(perHole, out);
    resetDump();
    if (ownHole) m_finishedHole = hole;
  }
}

// Turns the stored positions into scaled distances from each hole's centre, pads every hole to the
// length of the longest and adds the currents and arrays of the turn to the outbox.
void ControlR88XIDevice::completeTurn(int64_t perHole, outbox& out) {
  const float halfHole = static_cast<float>(perHole / 2);
  const size_t longest = static_cast<size_t>(m_longestHole);
  for (size_t j = 0; j < static_cast<size_t>(kHoles); ++j) {
    const float holeStart = static_cast<float>(static_cast<int64_t>(j) * perHole);
    float innerEncoder = 0.0f, outerEncoder = 0.0f, innerData = 0.0f, outerData = 0.0f;
    for (size_t i = 0; i < longest; ++i) {
      const size_t idx = i * kHoles + j;
      // Samples of a hole are stored without gaps, so the first missing one is its end. A hole
      // without samples is padded with zeros.
      if (!m_present[idx]) {
        // The hole's samples end here: the rest up to the longest hole repeat
        // its last one.
        for (; i < longest; ++i) {
          const size_t fill = i * kHoles + j;
          m_innerEncoder[fill] = innerEncoder;
          m_outerEncoder[fill] = outerEncoder;
          m_innerData[fill] = innerData;
          m_outerData[fill] = outerData;
        }
        break;
      }
      // With 100 counts per hole, position 230 in hole 2 gives 50 - 30 = 20, positive before the
      // centre and negative after it. It is computed before the next line overwrites the position
      // it comes from.
      const float v = halfHole - (m_innerEncoder[idx] - holeStart);
      m_innerEncoder[idx] = m_scaleInner[j] * v;
      m_outerEncoder[idx] = m_scaleOuter[j] * v;
      // Padding repeats the encoder distance without its fraction, 12.7 as 12, but the data values
      // unchanged.
      innerEncoder = std::trunc(m_innerEncoder[idx]);
      outerEncoder = std::trunc(m_outerEncoder[idx]);
      innerData = m_innerData[idx];
      outerData = m_outerData[idx];
    }
  }

  // Dividing by the mean number of samples per hole, 20 for 600 samples, keeps the currents from
  // growing with the acquisition rate. H2 and Hp carry the same factor as the outer current, so
  // they add up to it apart from rounding.
  const double samplesPerHole = static_cast<double>(m_totalSamples) / 30.0;
  const float inner = static_cast<float>(m_normalScalar * m_innerSum / samplesPerHole);
  const float outer = static_cast<float>(m_normalScalar * 2.0 * m_outerSum / samplesPerHole);
  const float h2 = static_cast<float>(m_normalScalar * 2.0 * m_h2Sum / samplesPerHole);
  const float hp = static_cast<float>(m_normalScalar * 2.0 * m_hpSum / samplesPerHole);
  const float both = inner + outer;
  const float hpTotal = both == 0.0f ? 0.0f : hp / both;
  const float hpOuter = m_outerSum == 0.0f ? 0.0f : hp / m_outerSum;

  out.add(IN_DUMP_INNER_CURRENT, inner);
  out.add(IN_DUMP_OUTER_CURRENT, outer);
  out.add(IN_DUMP_H2_CURRENT, h2);
  out.add(IN_DUMP_HP_CURRENT, hp);
  out.add(IN_DUMP_HP_TOTAL_RATIO, hpTotal);
  out.add(IN_DUMP_HP_OUTER_RATIO, hpOuter);
  out.add(IN_DUMP_INNER_ENCODER, sequenceValue(m_innerEncoder));
  out.add(IN_DUMP_OUTER_ENCODER, sequenceValue(m_outerEncoder));
  out.add(IN_DUMP_INNER_DATA, sequenceValue(m_innerData));
  out.add(IN_DUMP_OUTER_DATA, sequenceValue(m_outerData));
  // Added last for the same reason as the image tag, and never set back by resetDump(), so the
  // number goes on rising from turn to turn.
  out.add(IN_DUMP_TAG, ++m_dumpTag);
}

void ControlR88XIDevice::resetDump() {
  // Counting starts at hole 0 wherever the wheel stands, so a turn begun midway has no samples in
  // the holes before it.
  m_hole = m_sampleInHole = m_longestHole = m_totalSamples = 0;
  m_innerSum = m_outerSum = m_h2Sum = m_hpSum = 0.0f;
  m_finishedHole = -1;
  std::fill(m_present.begin(), m_present.end(), 0);
  std::fill(m_innerEncoder.begin(), m_innerEncoder.end(), 0.0f);
  std::fill(m_outerEncoder.begin(), m_outerEncoder.end(), 0.0f);
  std::fill(m_innerData.begin(), m_innerData.end(), 0.0f);
  std::fill(m_outerData.begin(), m_outerData.end(), 0.0f);
}

}  // namespace interpreter_X5
