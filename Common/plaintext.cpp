// Placeholder until the text renderer lands.
#include "plaintext.h"
namespace pellgif {
PlainTextHeader plainTextHeaderFromBytes(const uint8_t*) { return {}; }
int32_t readSubBlocks(int32_t, uint8_t**, uint32_t*) { return GIF_E_READ; }
int32_t renderPlainText(LoadRequest*, int32_t, const PlainTextHeader*) { return GIF_E_FORMAT; }
}  // namespace pellgif
