// A second process of the device for the WLAN simulation's tests: prints the register-file
// dump, or arms a fault.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cehost/wlansim.h"

int main(int argc, char** argv) {
  using namespace cehost::wlansim;
  if (argc == 2 && !strcmp(argv[1], "regs")) {
    std::vector<std::string> lines;
    if (!regs_lines(&lines)) return 1;
    for (const std::string& line : lines) printf("%s\n", line.c_str());
    return 0;
  }
  Fault fault;
  if (argc == 3 && !strcmp(argv[1], "fault") && fault_from_name(argv[2], &fault)) return arm_fault(fault, 0, 1) ? 0 : 1;
  fprintf(stderr, "usage: wlansim-probe regs | fault NAME\n");
  return 2;
}
