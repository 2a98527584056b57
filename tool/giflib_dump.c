/* giflib_dump FILE: what giflib reads in a GIF, one line per item, for the
 * tool's script to compare files by: "loop N" for a looping block,
 * "comment HEX" for each comment in file order, and per image "image N
 * WxH+L+T delay D disposal D transparent T|- interlaced 0|1 pixels H",
 * where H hashes each pixel's colour (red, green, blue, or transparent).
 * Exit 1 when giflib cannot read the file. */
#include <gif_lib.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static void printHex(const GifByteType* bytes, int count) {
  for (int i = 0; i < count; ++i) printf("%02x", bytes[i]);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(argv[1], &error);
  if (!gif) return 1;
  if (DGifSlurp(gif) != GIF_OK) {
    DGifCloseFile(gif, &error);
    return 1;
  }
  printf("screen %dx%d\n", gif->SWidth, gif->SHeight);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage* image = &gif->SavedImages[i];
    GraphicsControlBlock control = {0, false, 0, NO_TRANSPARENT_COLOR};
    for (int e = 0; e < image->ExtensionBlockCount; ++e) {
      const ExtensionBlock* block = &image->ExtensionBlocks[e];
      if (block->Function == GRAPHICS_EXT_FUNC_CODE)
        DGifExtensionToGCB(block->ByteCount, block->Bytes, &control);
      if (block->Function == COMMENT_EXT_FUNC_CODE) {
        printf("comment ");
        printHex(block->Bytes, block->ByteCount);
        printf("\n");
      }
      if (block->Function == APPLICATION_EXT_FUNC_CODE && block->ByteCount == 11 &&
          memcmp(block->Bytes, "NETSCAPE2.0", 11) == 0 && e + 1 < image->ExtensionBlockCount &&
          image->ExtensionBlocks[e + 1].ByteCount >= 3) {
        const GifByteType* data = image->ExtensionBlocks[e + 1].Bytes;
        printf("loop %d\n", data[1] | data[2] << 8);
      }
    }
    const GifImageDesc* d = &image->ImageDesc;
    const ColorMapObject* map = d->ColorMap ? d->ColorMap : gif->SColorMap;
    uint64_t hash = 1469598103934665603ull;
    const long pixels = (long)d->Width * d->Height;
    for (long p = 0; p < pixels; ++p) {
      int index = image->RasterBits[p];
      GifByteType rgba[4] = {0, 0, 0, 0};
      if (index != control.TransparentColor && map && index < map->ColorCount) {
        rgba[0] = map->Colors[index].Red;
        rgba[1] = map->Colors[index].Green;
        rgba[2] = map->Colors[index].Blue;
        rgba[3] = 255;
      }
      for (int k = 0; k < 4; ++k) hash = (hash ^ rgba[k]) * 1099511628211ull;
    }
    printf("image %d %dx%d+%d+%d delay %d disposal %d transparent ", i + 1, d->Width, d->Height,
           d->Left, d->Top, control.DelayTime, control.DisposalMode);
    if (control.TransparentColor == NO_TRANSPARENT_COLOR)
      printf("-");
    else
      printf("%d", control.TransparentColor);
    printf(" interlaced %d pixels %016llx\n", d->Interlace ? 1 : 0, (unsigned long long)hash);
  }
  /* Blocks after the last image. */
  for (int e = 0; e < gif->ExtensionBlockCount; ++e) {
    const ExtensionBlock* block = &gif->ExtensionBlocks[e];
    if (block->Function == COMMENT_EXT_FUNC_CODE) {
      printf("comment ");
      printHex(block->Bytes, block->ByteCount);
      printf("\n");
    }
  }
  DGifCloseFile(gif, &error);
  return 0;
}
