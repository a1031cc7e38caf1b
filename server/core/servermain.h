#ifndef INTERPRETER_X5_SERVERMAIN_H
#define INTERPRETER_X5_SERVERMAIN_H

// The program body of ostroserver: configures the log, has the engine load
// the system description and start, and idles until SIGINT or SIGTERM.

namespace interpreter_X5 {

// Returns 0 after a normal stop, 1 when start-up failed.
int serverMain(int argc, char** argv);

// Stops the engine; runs on the thread that took the signal.
void onSignal(int signal);

}  // namespace interpreter_X5

#endif
