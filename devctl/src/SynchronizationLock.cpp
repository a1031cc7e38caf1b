/*
 * Gives SynchronizationLock its destructor out of line, with default behaviour.
 */
#include "SynchronizationLock.h"

SynchronizationLock::~SynchronizationLock() = default;
