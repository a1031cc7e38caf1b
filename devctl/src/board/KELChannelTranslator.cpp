/*
 * Provides a translation that yields 0 whatever its two inputs are.
 */
#include "KELChannelTranslator.h"

KELChannelTranslator::~KELChannelTranslator() = default;

float KELChannelTranslator::TranslateData(float, float) { return 0.0f; }
