// Test helper: acts on named kernel objects from a separate process.
//   cehost-kernel-probe set NAME           opens the named event and sets it
//   cehost-kernel-probe wait NAME MS       opens it, waits, prints "signalled" or "timeout"
//   cehost-kernel-probe exists NAME        prints "exists" or "new"
//   cehost-kernel-probe handle             prints a fresh handle value
//   cehost-kernel-probe hold-mutex NAME    takes the named mutex and ends without releasing it
//   cehost-kernel-probe data NAME          opens the named event, prints its event data
//   cehost-kernel-probe api N              prints IsAPIReady(N)
//   cehost-kernel-probe tick               prints GetTickCount()
//   cehost-kernel-probe date               prints the device's date (UTC) as YYYY-MM-DD
//   cehost-kernel-probe heap NAME          frees 4 MiB of small blocks below one kept, prints
//                                          "freed KB" (its anonymous resident kB then) and waits
//                                          for the named event
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "windows.h"

namespace {

long resident_anonymous_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return atol(line.c_str() + 8);
  return -1;
}

// What a start-up leaves: blocks freed below one still in use, so free() cannot shrink the heap.
int free_inside_heap(const std::u16string& name) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!h) return 1;
  std::vector<char*> blocks;
  for (int i = 0; i < 1024; ++i) {
    blocks.push_back(static_cast<char*>(malloc(4000)));
    memset(blocks.back(), i, 4000);
  }
  char* kept = static_cast<char*>(malloc(64));
  memset(kept, 1, 64);
  for (char* b : blocks) free(b);
  printf("freed %ld\n", resident_anonymous_kb());
  fflush(stdout);
  const DWORD r = WaitForSingleObject(h, INFINITE);
  printf("%s %d\n", r == WAIT_OBJECT_0 ? "signalled" : "failed", kept[0]);
  free(kept);
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::u16string name = argc > 2 ? cehost::to_utf16(argv[2]) : u"";
  if (!strcmp(argv[1], "set")) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!h || !SetEvent(h)) return 1;
    CloseHandle(h);
    return 0;
  }
  if (!strcmp(argv[1], "wait") && argc > 3) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!h) return 1;
    printf("waiting\n");
    fflush(stdout);
    DWORD r = WaitForSingleObject(h, static_cast<DWORD>(atoi(argv[3])));
    printf("%s\n", r == WAIT_OBJECT_0 ? "signalled" : "timeout");
    CloseHandle(h);
    return 0;
  }
  if (!strcmp(argv[1], "exists")) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    printf("%s\n", GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "new");
    CloseHandle(h);
    return 0;
  }
  if (!strcmp(argv[1], "hold-mutex")) {
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    return h && GetLastError() != ERROR_ALREADY_EXISTS ? 0 : 1;
  }
  if (!strcmp(argv[1], "data")) {
    HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (!h) return 1;
    printf("%u\n", GetEventData(h));
    CloseHandle(h);
    return 0;
  }
  if (!strcmp(argv[1], "api") && argc > 2) {
    printf("%d\n", IsAPIReady(static_cast<DWORD>(atoi(argv[2]))));
    return 0;
  }
  if (!strcmp(argv[1], "tick")) {
    printf("%u\n", GetTickCount());
    return 0;
  }
  if (!strcmp(argv[1], "date")) {
    SYSTEMTIME st;
    GetSystemTime(&st);
    printf("%04u-%02u-%02u\n", st.wYear, st.wMonth, st.wDay);
    return 0;
  }
  if (!strcmp(argv[1], "heap") && argc > 2) return free_inside_heap(name);
  if (!strcmp(argv[1], "handle")) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    printf("%u\n", h);
    return 0;
  }
  return 2;
}
