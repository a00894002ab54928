// Swaps an application image again and again until it is killed, so tests
// can cut the swap off at any point.
//   swap_image_tool IMAGE PUBLIC_KEY (SOURCE SIGNATURE VERSION)...
// Exits 1 when a swap fails, 2 on bad arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "updater/install.h"

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 3) % 3 != 0) {
    std::fprintf(stderr, "usage: %s IMAGE PUBLIC_KEY (SOURCE SIGNATURE VERSION)...\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 2;; i = i + 3 < args.size() ? i + 3 : 2) {
    larko::updater::SwapRequest swap;
    swap.image = args[0];
    swap.source = args[i];
    swap.signature = args[i + 1];
    swap.public_key = args[1];
    swap.version = args[i + 2];
    auto swapped = larko::updater::swap_image(swap);
    if (!swapped) {
      std::fprintf(stderr, "%s\n", swapped.error().text.c_str());
      return 1;
    }
  }
}
