// The two small exports: fltInfo, a thin wrapper around the stream walker,
// and fltFreeData, which releases a GifFileState that the host took from a
// FileContext. The other four exports live with their modules (load
// driver, save driver, page directory, comment access).
#include "../filter.h"
#include "../walker.h"

using namespace pellgif;

extern "C" PELLGIF_API int32_t fltInfo(InfoRequest* request) {
  if (!request) return GIF_E_NULLARG;
  // The host guarantees both records; a request without them is refused
  // rather than dereferenced.
  if (!request->info || !request->options) return GIF_E_NULLARG;
  return walkStream(request->fileHandle, request->options, request->info, request->context);
}

extern "C" PELLGIF_API int32_t fltFreeData(void* data, uint32_t kind) {
  if (kind == 0 && data) kernFreeBlock(data, GIF_WHERE);
  return GIF_OK;
}
