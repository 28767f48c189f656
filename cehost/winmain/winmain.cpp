// main() of every program built on cehost: the command line, as the starter gave it, goes to
// the program's WinMain in UTF-16.
#include <string>

#include "cehost/host.h"
#include "windows.h"

int main(int argc, char** argv) {
  // A start through CreateProcessW passes exactly one argument; words typed by hand are
  // joined as a shell would have kept them.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::u16string wide = cehost::to_utf16(line);
  HINSTANCE self = cehost::handle_new(cehost::HandleKind::Module, nullptr);
  constexpr int kShowNormal = 1;
  int rc = WinMain(self, 0, wide.data(), kShowNormal);
  cehost::handle_free(self, cehost::HandleKind::Module);
  return rc;
}
