/*
 * Creates the K71's host proxy and completes both kinds of in-message without looking at their
 * content.
 */
#include "client/K71_Client.h"

#include "client/KELRPCClientUtil.h"

AbstractK71* K71::NewClient(K71* device) { return new K71_Client(device); }

void K71_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void K71_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
