// What an AppImage's runtime does once its image is mounted: starts the AppRun at the top of
// the mount with APPDIR naming the mount and APPIMAGE the image (in place of any the
// runtime was given), its own arguments and standard streams, and waits for it. For the
// tests' stand-ins of that runtime.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tolvara::test {

// The AppRun's status, as a shell gives it (128 and the signal for one that ended it).
inline int run_app_run(const std::string& point, const std::string& image, char** argv) {
  // The environment is made before the fork: the child only starts the program.
  std::vector<std::string> variables = {"APPDIR=" + point, "APPIMAGE=" + image};
  for (char** e = ::environ; *e; ++e) {
    if (std::strncmp(*e, "APPDIR=", 7) != 0 && std::strncmp(*e, "APPIMAGE=", 9) != 0) variables.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string app_run = point + "/AppRun";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(app_run.c_str(), argv, envp.data());
    ::_exit(126);
  }
  if (child < 0) return 123;
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return 123;
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace tolvara::test
