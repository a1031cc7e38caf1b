#ifndef DEVCTL_KELCHANNELTRANSLATOR_H
#define DEVCTL_KELCHANNELTRANSLATOR_H

// Value translator a board channel can hold for its input or output side.
// The library itself never calls one; derived translators give it meaning.
class KELChannelTranslator {
 public:
  KELChannelTranslator() = default;
  // A translator carries no state worth copying.
  KELChannelTranslator(const KELChannelTranslator&) {}
  KELChannelTranslator& operator=(const KELChannelTranslator&) { return *this; }
  virtual ~KELChannelTranslator();

  virtual float TranslateData(float value, float parameter);
  virtual float Translate(float value) = 0;
};

#endif
