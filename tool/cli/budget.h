// The pixel budget of one run: every image buffer the tool makes (a page,
// a coalesced screen, a PNG frame) is checked against it before it is
// allocated, so that a small file that declares a huge image is refused
// with a message instead of exhausting memory.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// "--max-pixels N": N pixels per image; 0 lifts the budget.
extern const OptionSpec kMaxPixelsSpec;

// The budget that --max-pixels gives, or the default; false after a
// message when the value is not a number.
bool parseMaxPixels(const Arguments& a, uint64_t& out);

// True when `width` x `height` fits `maxPixels`; otherwise false after a
// message "WHAT is WxH, N pixels, more than the budget of M pixels per
// image; --max-pixels raises it".
bool checkBudget(const std::string& what, uint64_t width, uint64_t height, uint64_t maxPixels);

// Reports that page `page` (from 1) of the input `name`, described by `d`,
// could not be read with `status`: a page past the budget by its size
// (as checkBudget says it), any other failure in words.
void failPageRead(const std::string& name, const pellgif::FileInfo& d, int page, int32_t status,
                  uint64_t maxPixels);

}  // namespace pellgif_tool
