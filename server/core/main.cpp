// Program entry point; the body lives in serverMain.
#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv) {
  // Until the engine exists the program only waits for SIGINT or SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::printf("[main] OSTRO service started\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("[main] EXITING...\n");
  return 0;
}
