// Comment access: finds the Comment Extension in effect at a page and
// hands its text to the host (fltComment, exported from gif/exports.cpp).
// The block readers it shares with the walker (checkBlockIntroducer,
// readPlainTextHeader) are blocks.h's and plaintext.h's. Writing comments
// is the save driver's work.
#pragma once

#include <cstdint>

#include "filter.h"
#include "plaintext.h"

namespace pellgif {

// The body of fltComment for a request that is not null.
[[nodiscard]] int32_t runComment(CommentRequest* request);

}  // namespace pellgif
