/* Compiled as C: the public headers are valid C. */
#include "gdi.h"
#include "gif.h"
#include "kernel.h"
#include "kernel_testing.h"

int pellgifCHeaderCheck(void) {
  InfoRequest request = {0};
  BitmapRecord bitmap = {0};
  KernRect rect = {0, 0, 1, 1};
  KernCounters counters = {0};
  (void)counters;
  (void)bitmap;
  (void)rect;
  return request.fileHandle + (int)sizeof(FileInfoRecord) > 0 ? GIF_OK : GIF_E_NULLARG;
}
