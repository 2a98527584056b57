/* Compiled as C: the public headers are valid C. */
#include "gif.h"
#include "kernel.h"
#include "gdi.h"

int pellgifCHeaderCheck(void) {
  InfoRequest request = {0};
  BitmapRecord bitmap = {0};
  KernRect rect = {0, 0, 1, 1};
  (void)bitmap;
  (void)rect;
  return request.fileHandle + (int)sizeof(FileInfoRecord) > 0 ? GIF_OK : GIF_E_NULLARG;
}
