// A C++ program that uses the installed filter through
// find_package(Pellgif): the public headers compile as C++, the imported
// target carries the include folder and both libraries, and a null
// request is refused.
#include <cstdio>

#include "gdi.h"
#include "gif.h"
#include "kernel.h"

int main() {
  int32_t status = fltInfo(nullptr);
  if (status != GIF_E_NULLARG) {
    std::fprintf(stderr, "fltInfo(nullptr) gave %d, want %d\n", int(status), GIF_E_NULLARG);
    return 1;
  }
  std::printf("C++ consumer: fltInfo(nullptr) = GIF_E_NULLARG\n");
  return 0;
}
