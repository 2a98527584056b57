// What a FileContext keeps from one call to the next. filterData points to
// one small record, KeptState, that holds the parts the modules keep, each
// owned and released by its module:
//   walk     the walker's GifFileState: header, palette, page positions
//            (held in the record itself, so that a plain context keeps
//            one block)
//   load     the load's kept file and buffers (GIF_CONTEXT_KEEP_STATE)
//   append   what the last kept append found of its file (GIF_OPT_KEEP_APPEND)
//   encoder  the encoder's tables, handed from one kept append to the next
// fltFreeData releases whatever is present.
#pragma once

#include <cstdint>

#include "filter.h"
#include "walker.h"

namespace pellgif {

struct KeptLoad;
struct KeptAppend;
struct KeptEncoderTables;

struct KeptState {
  GifFileState walk;  // valid when hasWalk
  int32_t hasWalk;
  KeptLoad* load;
  KeptAppend* append;
  KeptEncoderTables* encoder;
};

// The context's record, or null.
inline KeptState* keptStateOf(const FileContext* context) {
  return context ? static_cast<KeptState*>(context->filterData) : nullptr;
}
// The walker's part of the context's record, or null.
inline GifFileState* walkStateOf(const FileContext* context) {
  KeptState* state = keptStateOf(context);
  return state && state->hasWalk ? &state->walk : nullptr;
}
// The context's record, allocated (zero-filled) when it has none; null
// when it cannot be allocated.
KeptState* ensureKeptState(FileContext* context);
// Releases every part and the record itself.
void releaseKeptState(KeptState* state);
// Releases the record and all it holds, and empties filterData.
void dropKeptState(FileContext* context);

// A file a kept part holds open between calls, with the name it was
// opened by. Zero-filled means none.
struct KeptFile {
  wchar_t* name;  // kernAlloc
  int32_t file;   // the open handle, or 0
};

// True when `name` is the name the file was kept by.
bool keptNameIs(const KeptFile& kept, const wchar_t* name);
// Keeps `file`, which the caller hands on, under `name`; a handle kept
// before is closed. False when the name cannot be allocated: nothing is
// kept then and `file` is closed.
[[nodiscard]] bool keepFile(KeptFile& kept, const wchar_t* name, int32_t file);
// The kept handle, still kept, when `name` is the name it was kept by and
// the file still has a name (it was not deleted or renamed over); `stamp`
// then holds the file's stamp as the OS gives it now. Otherwise -1, and
// nothing stays kept. One fstat: a file moved away from the name while
// keeping another is not noticed here.
int32_t checkKeptFile(KeptFile& kept, const wchar_t* name, KernFileStamp* stamp);
// Hands the kept handle on (the caller closes it); the name stays.
int32_t releaseKeptHandle(KeptFile& kept);
// Closes the kept handle and forgets the name.
void releaseKeptFile(KeptFile& kept);

// True when two stamps describe the same state of the same file.
bool sameStamp(const KernFileStamp& a, const KernFileStamp& b);

}  // namespace pellgif
