// Comment access: finds the Comment Extension in effect at a page and
// hands its text to the host (fltComment, exported from
// gif/exports.cpp). Also the two small block readers that the
// comment walk and other readers share. Writing comments is the save
// driver's work.
#pragma once

#include <cstdint>

#include "filter.h"
#include "plaintext.h"

namespace pellgif {

// The body of fltComment for a request that is not null.
[[nodiscard]] int32_t runComment(CommentRequest* request);

// Reads a Plain Text Extension's size byte (must be 12) and its 12-byte
// header from the current position, just after the label 0x01. The text
// sub-blocks are not read. GIF_OK, GIF_E_READ or GIF_E_FORMAT.
[[nodiscard]] int32_t readPlainTextHeader(int32_t file, PlainTextHeader* header);

// Accepts 0x21, 0x2C and 0x3B; rewrites 0x00 to 0x3B (a zero byte where a
// block should begin ends the stream). GIF_OK, or GIF_E_FORMAT otherwise.
[[nodiscard]] int32_t checkBlockIntroducer(uint8_t* introducer);

}  // namespace pellgif
