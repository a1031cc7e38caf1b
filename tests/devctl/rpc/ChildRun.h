// A body run in a child process of its own, for what is one-way for a
// process (the stop): what it wrote on its standard error and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "LogQueue.h"

namespace rpctest {

struct childrun {
  int status = -1;  // as waitpid gives it; -1 when no child could be made
  std::string lines;
};

// The child ends with what body returns.
inline childrun runInChild(const std::function<int()>& body) {
  childrun run;
  int log[2];
  if (pipe(log) != 0) return run;
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    close(log[0]);
    dup2(log[1], STDERR_FILENO);
    const int code = body();
    // The lines the child logged are written by the log's thread.
    devctl::DrainLog(std::chrono::seconds(30));
    std::fflush(nullptr);
    _exit(code);
  }
  close(log[1]);
  char buf[512];
  for (ssize_t n; (n = read(log[0], buf, sizeof buf)) > 0;) run.lines.append(buf, n);
  close(log[0]);
  if (waitpid(child, &run.status, 0) != child) run.status = -1;
  return run;
}

}  // namespace rpctest
