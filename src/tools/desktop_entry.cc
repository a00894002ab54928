// Prints the menu entry for a program path, so that the package installs
// the same entry the shell writes for an application image.
//   larko-desktop-entry /usr/bin/larko > larko-till.desktop
#include <cstdio>

#include "shell/desktop_integration.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: larko-desktop-entry PROGRAM\n", stderr);
    return 2;
  }
  auto entry = larko::launcher_entry(argv[1]);
  if (!entry) {
    std::fputs("larko-desktop-entry: no desktop entry can name that path\n", stderr);
    return 1;
  }
  std::fwrite(entry->data(), 1, entry->size(), stdout);
  return 0;
}
