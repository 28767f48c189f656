// The phone application's side of the plug-in, in a process of its own: loads
// "\Windows\Dialhook.dll" through the program map, calls one entry point, prints its result.
//   dialhook-probe preprocess NUMBER | immediate NUMBER | format NUMBER SIZE FLAGS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cehost/host.h"
#include "dialparser_ce.h"
#include "windows.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: dialhook-probe preprocess|immediate|format NUMBER [SIZE FLAGS]\n");
    return 2;
  }
  HMODULE plugin = LoadLibraryW(u"\\Windows\\Dialhook.dll");
  if (!plugin) {
    fprintf(stderr, "dialhook-probe: the plug-in does not load (%u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  const std::u16string number = cehost::to_utf16(argv[2]);
  const std::string entry = argv[1];
  unsigned long result = 0;
  if (entry == "preprocess") {
    auto f = reinterpret_cast<PFN_PreprocessDialRequest>(GetProcAddressW(plugin, u"PreprocessDialRequest"));
    result = f ? f(0, number.c_str(), 0) : 999;
  } else if (entry == "immediate") {
    auto f = reinterpret_cast<PFN_IsImmediateDialRequestRequired>(
        GetProcAddressW(plugin, u"IsImmediateDialRequestRequired"));
    result = f ? static_cast<unsigned long>(f(number.c_str())) : 999;
  } else if (entry == "format" && argc == 5) {
    auto f = reinterpret_cast<PFN_PhExtFormatPhoneNumber>(GetProcAddressW(plugin, u"PhExtFormatPhoneNumber"));
    WCHAR out[64] = u"";
    result = f ? f(number.c_str(), out, strtoul(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10)) : 999;
  } else {
    fprintf(stderr, "dialhook-probe: unknown entry %s\n", argv[1]);
    FreeLibrary(plugin);
    return 2;
  }
  printf("result %lu\n", result);
  FreeLibrary(plugin);
  return 0;
}
