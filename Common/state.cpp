// The record behind FileContext.filterData and the kept file; see state.h.
#include "state.h"

#include <cstring>
#include <cwchar>

#include "load.h"
#include "save.h"

namespace pellgif {

// Manages the one record a context carries between calls, and the open file a part of it may keep.
// The record is made on first need and lives until dropped whole. A kept file moves from keepFile
// through checkKeptFile to one of the two releases, with a handle of 0 meaning none. `context`
// must not be null here.
KeptState* ensureKeptState(FileContext* context) {
  if (auto* state = keptStateOf(context)) return state;
  auto* state = static_cast<KeptState*>(kernAllocBlock(1, sizeof(KeptState), GIF_WHERE));
  context->filterData = state;
  return state;
}

void releaseKeptState(KeptState* state) {
  if (!state) return;
  releaseKeptLoad(state->load);
  releaseKeptAppend(state->append);
  releaseKeptEncoderTables(state->encoder);
  // The walk state is a member of the record, so it goes with this block.
  kernFreeBlock(state, GIF_WHERE);
}

void dropKeptState(FileContext* context) {
  releaseKeptState(keptStateOf(context));
  context->filterData = nullptr;
}

bool keptNameIs(const KeptFile& kept, const wchar_t* name) {
  return kept.name && name && std::wcscmp(kept.name, name) == 0;
}

bool keepFile(KeptFile& kept, const wchar_t* name, int32_t file) {
  if (kept.file > 0 && kept.file != file) kernCloseFile(kept.file);
  // Cleared before the name is allocated, so a failure below leaves no closed handle behind.
  kept.file = 0;
  if (!keptNameIs(kept, name)) {
    if (kept.name) kernFree(kept.name, GIF_WHERE);
    kept.name = nullptr;
    const size_t chars = std::wcslen(name) + 1;
    // The byte count must fit uint32_t: with a 2-byte wchar_t, at most 2147483647 characters,
    // terminator included.
    if (chars <= UINT32_MAX / sizeof(wchar_t))
      kept.name = static_cast<wchar_t*>(kernAlloc(uint32_t(chars * sizeof(wchar_t)), 1, GIF_WHERE));
    if (!kept.name) {
      kernCloseFile(file);
      return false;
    }
    std::wmemcpy(kept.name, name, chars);
  }
  kept.file = file;
  return true;
}

int32_t checkKeptFile(KeptFile& kept, const wchar_t* name, KernFileStamp* stamp) {
  if (kept.file > 0 && keptNameIs(kept, name) && kernFileStamp(kept.file, stamp) == 1 &&
      stamp->links > 0)
    return kept.file;
  releaseKeptFile(kept);
  return -1;
}

int32_t releaseKeptHandle(KeptFile& kept) {
  const int32_t file = kept.file > 0 ? kept.file : -1;
  // Zeroed so that a later releaseKeptFile does not close the caller's handle.
  kept.file = 0;
  return file;
}

void releaseKeptFile(KeptFile& kept) {
  if (kept.file > 0) kernCloseFile(kept.file);
  kept.file = 0;
  if (kept.name) kernFree(kept.name, GIF_WHERE);
  kept.name = nullptr;
}

bool sameStamp(const KernFileStamp& a, const KernFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.length == b.length &&
         a.modified == b.modified && a.changed == b.changed;
}

}  // namespace pellgif
