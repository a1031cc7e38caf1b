#include "core/PropertyChannel.h"

template class KELChannelX5<VantorDDS::PropertyValue>;
template class KELChannelX5Handler<VantorDDS::PropertyValue>;
template class KELClientHandler<KELChannelX5<VantorDDS::PropertyValue>>;
template class KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue>>;
