// What a piece of work writes to standard error (the platform's debug output), for tests of
// the traces a program leaves there.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace imstest {

inline std::string stderr_of(const std::function<void()>& work) {
  const std::string path = test_root() + "/stderr.txt";
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, 2);
  work();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace imstest
