/*
 * Sets up a state object with five fixed sleep lengths, 1 to 500 milliseconds; copying is plain
 * memberwise.
 */
#include "KELState.h"

KELState::KELState()
    : m_sleepMillisecond(1),
      m_sleep10Millisecond(10),
      m_sleep100Millisecond(100),
      m_sleep200Millisecond(200),
      m_sleep500Millisecond(500) {}

KELState::KELState(const KELState& other) = default;

KELState& KELState::operator=(const KELState& other) = default;

KELState::~KELState() = default;
