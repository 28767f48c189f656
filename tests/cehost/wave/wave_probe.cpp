// A second process for the wave tests: `message N WPARAM LPARAM` sends a message to device 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "windows.h"

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "message") == 0) {
    MMRESULT rc = waveOutMessage(0, static_cast<UINT>(strtoul(argv[2], nullptr, 0)),
                                 static_cast<DWORD>(strtoul(argv[3], nullptr, 0)),
                                 static_cast<DWORD>(strtoul(argv[4], nullptr, 0)));
    printf("%u\n", rc);
    return rc == MMSYSERR_NOERROR ? 0 : 1;
  }
  fprintf(stderr, "usage: cehost-wave-probe message N WPARAM LPARAM\n");
  return 2;
}
