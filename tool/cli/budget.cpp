/*
 * Reads the --max-pixels option, compares an image's size with the resulting budget and words the
 * failure of a page read. failPageRead sends an over-budget page back through checkBudget, so that
 * it is reported in the same terms as an image refused before it was read.
 */
#include "cli/budget.h"

#include "cli/messages.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

const OptionSpec kMaxPixelsSpec = {"--max-pixels", true};

bool parseMaxPixels(const Arguments& a, uint64_t& out) {
  // Set first, so that the default stands when the option is absent.
  out = pellgif::kDefaultMaxPixels;
  if (!a.has("--max-pixels")) return true;
  long value = 0;
  if (!parseNumber(a.get("--max-pixels"), 0, long(1) << 62, value, "--max-pixels")) return false;
  out = uint64_t(value);
  return true;
}

bool checkBudget(const std::string& what, uint64_t width, uint64_t height, uint64_t maxPixels) {
  if (pellgif::withinBudget(width, height, maxPixels)) return true;
  fail(what + " is " + std::to_string(width) + "x" + std::to_string(height) + ", " +
       std::to_string(width * height) + " pixels, more than the budget of " +
       std::to_string(maxPixels) + " pixels per image; --max-pixels N raises it");
  return false;
}

void failPageRead(const std::string& name, const pellgif::FileInfo& d, int page, int32_t status,
                  uint64_t maxPixels) {
  // The page number is checked before it indexes the pages; one outside them gets the plain status
  // message.
  if (status == pellgif::kErrorTooLarge && page >= 1 && page <= int(d.pages.size()))
    checkBudget(name + ": page " + std::to_string(page), uint32_t(d.pages[size_t(page - 1)].width),
                uint32_t(d.pages[size_t(page - 1)].height), maxPixels);
  else
    fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status) +
         tolerantHint(status, false));
}

}  // namespace pellgif_tool
