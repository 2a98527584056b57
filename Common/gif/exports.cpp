// The six exports: each checks its request pointer and hands the request
// to the module that does the work. fltInfo is the stream walker with its
// tolerant option; fltFreeData releases a state the host took from a
// FileContext, with everything a kept state holds.
#include "../comment.h"
#include "../filter.h"
#include "../load.h"
#include "../pagedir.h"
#include "../save.h"
#include "../state.h"
#include "../walker.h"

using namespace pellgif;

extern "C" PELLGIF_API int32_t fltInfo(InfoRequest* request) {
  if (!request) return GIF_E_NULLARG;
  // The host guarantees both records; a request without them is refused
  // rather than dereferenced.
  if (!request->info || !request->options) return GIF_E_NULLARG;
  return walkStream(request->fileHandle, request->options, request->info, request->context);
}

extern "C" PELLGIF_API int32_t fltLoad(LoadRequest* request) {
  if (!request) return GIF_E_NULLARG;
  return runLoad(*request);
}

extern "C" PELLGIF_API int32_t fltSave(SaveRequest* request) {
  if (!request) return GIF_E_NULLARG;
  return runSave(request);
}

extern "C" PELLGIF_API int32_t fltComment(CommentRequest* request) {
  if (!request) return GIF_E_NULLARG;
  return runComment(request);
}

extern "C" PELLGIF_API int32_t fltDeletePage(DeletePageRequest* request) {
  if (!request) return GIF_E_NULLARG;
  return runDeletePage(request);
}

extern "C" PELLGIF_API int32_t fltFreeData(void* data, uint32_t kind) {
  if (kind == 0 && data) releaseKeptState(static_cast<KeptState*>(data));
  return GIF_OK;
}
