// The server's channel: the library's channel template over PropertyValue,
// instantiated once in the server (PropertyChannel.cpp).
#pragma once

#include "KELChannelX5.h"
#include "core/PropertyValue.h"

extern template class KELChannelX5<VantorDDS::PropertyValue>;
extern template class KELChannelX5Handler<VantorDDS::PropertyValue>;
extern template class KELClientHandler<KELChannelX5<VantorDDS::PropertyValue>>;
extern template class KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue>>;
