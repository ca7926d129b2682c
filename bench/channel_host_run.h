// Runs the real channel-host program (beside the benchmarks, in the build's
// bin folder) over a fixed script and reads the average rate from its
// summary: a row measured this way measures whatever the programs do.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace benchhost {

// The build's program NAME, found from this benchmark's own path.
inline std::string buildProgram(const char* self, const std::string& name) {
  const std::string path = self;
  return path.substr(0, path.rfind('/')) + "/../bin/" + name;
}

// Starts argv with `env` added to this process's environment, its stdout
// and stderr on `sink`; its pid, or -1.
inline pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env, int sink) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sink, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sink, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs argv with `env` added to this process's environment and returns
// what it printed (stdout and stderr together); *code gets its exit code
// (-1 when it could not run or ended by a signal).
inline std::string runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* code) {
  int pipeFds[2];
  *code = -1;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return "";
  const pid_t pid = spawnWithOutput(argv, env, pipeFds[1]);
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) *code = WEXITSTATUS(status);
  return out;
}

// The "average rate" of a channel-host summary in cycles a second; 0 when
// the run failed or printed none, which is then said on stderr.
inline double channelHostRate(const char* label, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int code = -1;
  const std::string out = runCaptured(argv, env, &code);
  const std::string key = "average rate      : ";
  const size_t at = out.find(key);
  const double rate = code == 0 && at != std::string::npos ? std::atof(out.c_str() + at + key.size()) : 0.0;
  if (rate <= 0.0) std::fprintf(stderr, "%s: channel-host ended with code %d:\n%s", label, code, out.c_str());
  return rate;
}

}  // namespace benchhost
