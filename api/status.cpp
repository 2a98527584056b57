// The one table of statuses: every layer names a status and says what it
// means through it, and the library's failures are built from it.
#include <algorithm>
#include <array>

#include "inner.h"

namespace pellgif {
namespace {

// Turns status codes into names and words, and throws the library's exceptions from them. Both
// text lookups go through one linear search of this table, so a new row reaches every message at
// once; the array's length has to grow with it. A code without a row still yields text: its
// decimal number as the name and "failed" as the words.
constexpr std::array<StatusText, 12> kStatuses{{
    {GIF_OK, "GIF_OK", "done"},
    {GIF_E_NOMEM, "GIF_E_NOMEM", "not enough memory"},
    {GIF_E_WRITE, "GIF_E_WRITE", "a block could not be written"},
    {GIF_E_READ, "GIF_E_READ", "the file is cut short or cannot be read"},
    {GIF_E_FORMAT, "GIF_E_FORMAT", "not a GIF file, or a damaged one"},
    {GIF_E_OPEN, "GIF_E_OPEN", "cannot open the file"},
    {GIF_E_NULLARG, "GIF_E_NULLARG", "a record or argument is missing"},
    {GIF_E_CREATE, "GIF_E_CREATE", "cannot create or write the file"},
    {GIF_E_BPP, "GIF_E_BPP", "unsupported bits per pixel"},
    {GIF_E_LZW, "GIF_E_LZW", "corrupt image data"},
    {GIF_E_NOPAGE, "GIF_E_NOPAGE", "no such page"},
    {kErrorTooLarge, "HOST_E_TOO_LARGE", "an image larger than the pixel budget"},
}};

// The pointer leads into the static table, so it stays valid; null means the code has no row, and
// callers must test for it.
const StatusText* find(int32_t status) {
  auto at = std::find_if(kStatuses.begin(), kStatuses.end(),
                         [status](const StatusText& s) { return s.code == status; });
  return at == kStatuses.end() ? nullptr : &*at;
}

}  // namespace

std::span<const StatusText> statusTable() { return kStatuses; }

std::string statusName(int32_t status) {
  const StatusText* s = find(status);
  return s ? std::string(s->name) : std::to_string(status);
}

std::string statusWords(int32_t status) {
  const StatusText* s = find(status);
  return s ? std::string(s->words) : std::string("failed");
}

Error::Error(int32_t status, const std::string& message)
    : std::runtime_error(message), status_(status) {}

void fail(int32_t status, const std::filesystem::path& path, const std::string& what) {
  // An exception carrying GIF_OK would read as success where a catch returns its status, as
  // tryTransformFile() does.
  if (status == GIF_OK) status = GIF_E_FORMAT;
  std::string message = path.string() + ": ";
  // With `what` as "page 3" and GIF_E_LZW, the text ends "page 3: GIF_E_LZW (corrupt image data)".
  if (!what.empty()) message += what + ": ";
  message += statusName(status) + " (" + statusWords(status) + ")";
  throw Error(status, message);
}

// Unlike fail(), the reason stands in for the table's words, the status passes unchanged, and an
// empty path drops the prefix.
void refuse(int32_t status, const std::filesystem::path& path, const std::string& reason) {
  throw Error(status, (path.empty() ? std::string() : path.string() + ": ") + reason + " (" +
                          statusName(status) + ")");
}

}  // namespace pellgif
