// main() of every test program: each process gets its own empty device folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

static std::string g_root;

namespace imstest {
std::string test_root() { return g_root; }
}

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/cehost-test-XXXXXX";
  if (!getenv("CEHOST_TEST_SHARED_ROOT")) {
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 2;
    }
    g_root = tmpl;
    setenv("CEHOST_ROOT", tmpl, 1);
  } else {
    g_root = getenv("CEHOST_ROOT") ? getenv("CEHOST_ROOT") : "";
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!getenv("CEHOST_TEST_SHARED_ROOT") && !getenv("CEHOST_TEST_KEEP_ROOT")) {
    std::error_code error;
    std::filesystem::remove_all(g_root, error);
    if (error) fprintf(stderr, "could not remove %s: %s\n", g_root.c_str(), error.message().c_str());
  }
  return rc;
}
