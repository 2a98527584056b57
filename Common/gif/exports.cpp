// Placeholder exports until their modules land.
#include "../filter.h"
extern "C" {
PELLGIF_API int32_t fltInfo(InfoRequest* r) { return r ? GIF_E_FORMAT : GIF_E_NULLARG; }
PELLGIF_API int32_t fltLoad(LoadRequest* r) { return r ? GIF_E_FORMAT : GIF_E_NULLARG; }
PELLGIF_API int32_t fltSave(SaveRequest* r) { return r ? GIF_E_CREATE : GIF_E_NULLARG; }
PELLGIF_API int32_t fltComment(CommentRequest* r) { return r ? 0 : GIF_E_NULLARG; }
PELLGIF_API int32_t fltDeletePage(DeletePageRequest* r) { return r ? GIF_E_NOPAGE : GIF_E_NULLARG; }
PELLGIF_API int32_t fltFreeData(void*, uint32_t) { return GIF_OK; }
}
