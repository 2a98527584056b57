/* A C program that uses the installed filter through pkg-config: the
 * public headers compile as C, the libraries link and load, and a null
 * request is refused. */
#include <pellgif/gdi.h>
#include <pellgif/gif.h>
#include <pellgif/kernel.h>
#include <stdio.h>

int main(void) {
  int32_t status = fltInfo(NULL);
  if (status != GIF_E_NULLARG) {
    fprintf(stderr, "fltInfo(NULL) gave %d, want %d\n", (int)status, GIF_E_NULLARG);
    return 1;
  }
  printf("C consumer: fltInfo(NULL) = GIF_E_NULLARG\n");
  return 0;
}
