// libFuzzer target for editing: each input is an existing file that the
// host adds a page to (fltSave with the append flag, or with a replace or
// insert placement) and deletes a page from (fltDeletePage), in place.
// The page saved is a small index image that the save callbacks generate
// row by row.
//
// It checks what every edit must keep: no kernel allocation and no file
// left behind, saveEnd once for every saveBegin, rows asked for only
// inside the bitmap, a refused delete that leaves the file as it was
// (unless a write failed part way, which only a kernel fault can make),
// and, after a successful edit of a file that walked to its trailer
// before (or that the save wrote anew), a file that still walks to its
// trailer, strictly, with the pages the edit implies. A violation aborts,
// so that libFuzzer keeps the input.
//
// Options come from the input's last bytes (the last one XORed with the
// trailer byte, so that a well-formed file as it stands gets a plain
// append at its own depth):
//   last byte    bits 0-1  0 append, 1 delete, 2 append then delete, 3 save with placement
//                bit 2     depth from the byte before last but one, not the file's own
//                bit 3     interlaced page
//                bit 4     a comment before the page
//                bit 5     the kernel fails allocation number F + 1
//                bit 6     placement: insert (else replace)
//                bit 7     saveGetRow fails at row F & 15
//   last but one page number of delete and placement: signed byte + 1 (0xFE: the last page)
//   last but two bits 0-2 width - 1, bits 3-4 (height - 1) / 4, bits 5-7 depth - 1
//   last but three F
//   bytes 4 to 6 before the end: a kernel fault (FaultPlan), armed for
//                each edit
#include <algorithm>

#include "fuzz_common.h"

namespace {

using namespace pellfuzz;

constexpr int32_t kRowFailure = -4343;

enum class Operation { Append, Delete, AppendThenDelete, Place };

struct Options {
  Operation operation = Operation::Append;
  bool ownDepth = true;  // the depth of the file's global table
  int32_t depth = 1;     // used when !ownDepth, 1 .. 8
  bool interlace = false;
  bool comment = false;
  bool faultAllocation = false;
  int64_t faultAt = 1;
  bool insert = false;
  bool failRow = false;
  int32_t failRowIndex = 0;
  int32_t page = 1;
  int32_t width = 1;   // 1 .. 8
  int32_t height = 1;  // 1, 5, 9, 13: enough rows for every interlace pass
  FaultPlan plan;
};

Options readOptions(const Trailing& t) {
  uint8_t b = t.byte(0) ^ 0x3B;
  Options o;
  o.operation = Operation(b & 3);
  o.ownDepth = (b & 0x04) == 0;
  o.interlace = (b & 0x08) != 0;
  o.comment = (b & 0x10) != 0;
  o.faultAllocation = (b & 0x20) != 0;
  o.insert = (b & 0x40) != 0;
  o.failRow = (b & 0x80) != 0;
  o.page = int32_t(int8_t(t.byte(1))) + 1;
  uint8_t shape = t.byte(2);
  o.width = 1 + (shape & 7);
  o.height = 1 + ((shape >> 3) & 3) * 4;
  o.depth = 1 + (shape >> 5);
  o.faultAt = int64_t(t.byte(3)) + 1;
  o.failRowIndex = t.byte(3) & 15;
  o.plan = FaultPlan::from(t);
  return o;
}

// The host's side of one save: the converted bitmap and its palette, and
// what the callbacks were asked.
struct SaveSource {
  BitmapRecord converted{};
  PaletteInfo palette{};
  int32_t failRow = -1;
  int32_t begins = 0;
  int32_t ends = 0;
};

int32_t saveBegin(BitmapRecord*, BitmapRecord** converted, int32_t, uint32_t*, int32_t, int32_t,
                  uintptr_t param1, uintptr_t, PaletteInfo** paletteInfo) {
  auto* source = reinterpret_cast<SaveSource*>(param1);
  ++source->begins;
  *converted = &source->converted;
  *paletteInfo = &source->palette;
  return 1;
}

// Row y, packed MSB-first at the converted depth: index (3x + 5y + 1)
// masked to the depth.
int32_t saveGetRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t rowIndex,
                   int32_t rowCount, uint32_t, uintptr_t param1, uintptr_t, PaletteInfo*) {
  auto* source = reinterpret_cast<SaveSource*>(param1);
  if (converted != &source->converted) fail("saveGetRow converted bitmap", 0, 1);
  if (rowCount != 1) fail("saveGetRow row count", rowCount, 1);
  if (rowIndex < 0 || rowIndex >= converted->height)
    fail("saveGetRow row index", rowIndex, converted->height);
  if (rowIndex == source->failRow) return kRowFailure;
  int32_t depth = converted->bitsPerPixel;
  std::fill(row, row + converted->bytesPerLine, uint8_t(0));
  for (int32_t x = 0; x < converted->width; ++x) {
    uint32_t index = uint32_t(3 * x + 5 * rowIndex + 1) & ((1u << depth) - 1);
    int32_t bit = x * depth;  // from the high bit of the row's first byte
    for (int32_t k = depth - 1; k >= 0; --k, ++bit)
      if (index & (1u << k)) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  }
  return 1;
}

int32_t saveEnd(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo** paletteInfo) {
  // The PaletteInfo pointer leads back to the source that holds it.
  auto* source = reinterpret_cast<SaveSource*>(reinterpret_cast<uint8_t*>(*paletteInfo) -
                                               offsetof(SaveSource, palette));
  ++source->ends;
  return 1;
}

// The depth of the file's global table size bits, or 0 when the bytes are
// no GIF header at all.
int32_t fileDepth(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 13 || std::memcmp(bytes.data(), "GIF", 3) != 0) return 0;
  return (bytes[10] & 7) + 1;
}

int32_t savePage(const wchar_t* name, const Options& o, int32_t depth) {
  SaveSource source;
  source.failRow = o.failRow ? o.failRowIndex : -1;
  BitmapRecord& c = source.converted;
  c.width = o.width;
  c.height = o.height;
  c.bitsPerPixel = depth;
  c.bytesPerLine = (o.width * depth + 31) / 32 * 4;
  c.flags = KERN_BITMAP_TRANSPARENT;
  c.transparentColor = KERN_COLOR_INDEX(1);
  c.delay = 70;
  c.disposal = 2;
  c.rowOrder = KERN_ROWS_TOP_DOWN;
  source.palette.colorCount = 1 << depth;
  for (int32_t i = 0; i < 256; ++i)
    source.palette.palette[i] = PaletteEntry{uint8_t(i * 7), uint8_t(i * 13), uint8_t(i), 0};

  BitmapRecord bitmap{};  // the host's own bitmap, 8 bits per pixel
  bitmap.width = o.width;
  bitmap.height = o.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = (o.width + 3) / 4 * 4;
  bitmap.rowOrder = KERN_ROWS_TOP_DOWN;

  FileOptions options{};
  options.pageNumber = o.page;
  options.flags = GIF_OPT_LOOP | GIF_OPT_GLOBAL_TABLE | GIF_OPT_PAGE_PALETTE;
  if (o.interlace) options.flags |= GIF_OPT_INTERLACE;
  uint32_t flags = GIF_SAVE_APPEND;
  if (o.operation == Operation::Place) {
    flags = 0;
    options.flags |= o.insert ? GIF_OPT_INSERT : GIF_OPT_REPLACE;
  }
  static const uint8_t kText[] = "fuzzed page";
  CommentRecord comment{kText, sizeof kText - 1};
  SaveRequest request{name,
                      &bitmap,
                      depth,
                      flags,
                      reinterpret_cast<uintptr_t>(&source),
                      0,
                      o.comment ? &comment : nullptr,
                      &options,
                      saveBegin,
                      saveEnd,
                      saveGetRow,
                      nullptr};
  int32_t status = fltSave(&request);
  if (source.ends != source.begins)
    fail("saveEnd calls for saveBegin calls", source.ends, source.begins);
  return status;
}

// After a successful edit: the file walks strictly to its trailer, and a
// page count through the filter agrees with the independent walk.
Scan checkWalks(const wchar_t* name, const char* edit) {
  Scan after = scanStream(InputFile::get().read());
  if (!after.wellFormed()) {
    std::fprintf(stderr, "pellgif fuzz: %s broke the stream\n", edit);
    fail("stream status after the edit", after.status, GIF_OK);
  }
  Scan counted = countWithFilter(name);
  if (counted.status != after.status)
    fail("fltInfo page count status", counted.status, after.status);
  if (counted.pages != after.pages) fail("fltInfo page count", counted.pages, after.pages);
  return after;
}

void run(const wchar_t* name, const std::vector<uint8_t>& original, const Options& o) {
  Scan before = scanStream(original);
  bool walkable = before.wellFormed() && before.pages < kPageCountLimit - 1;
  std::vector<uint8_t> current = original;

  if (o.operation != Operation::Delete) {
    int32_t ownDepth = fileDepth(current);
    int32_t depth = o.ownDepth && ownDepth > 0 ? ownDepth : o.depth;
    if (o.faultAllocation) kernFaultAllocation(o.faultAt);
    o.plan.arm();
    int32_t status = savePage(name, o, depth);
    kernFaultReset();
    if (status == GIF_OK) {
      // No GIF at all is written anew; a file that walks gets the page
      // added at its end. A file of another depth may get either.
      bool anew = ownDepth == 0;
      if (anew || walkable) {
        Scan after = checkWalks(name, "fltSave");
        if (o.operation != Operation::Place) {
          int32_t want = anew ? 1 : before.pages + 1;
          bool either = !anew && ownDepth != depth && after.pages == 1;
          if (after.pages != want && !either) fail("pages after adding one", after.pages, want);
        }
        walkable = true;
        before = after;
      } else {
        walkable = false;
      }
    } else {
      walkable = false;  // a failed save may leave a cut-short page
    }
    current = InputFile::get().read();
  }

  if (o.operation == Operation::Delete || o.operation == Operation::AppendThenDelete) {
    DeletePageRequest request{name, o.page};
    if (o.faultAllocation && o.operation == Operation::Delete) kernFaultAllocation(o.faultAt);
    o.plan.arm();
    int32_t status = fltDeletePage(&request);
    kernFaultReset();
    if (status == GIF_E_WRITE && !o.plan.changesResults())
      fail("fltDeletePage failed a write without a kernel fault", status, GIF_OK);
    if (status == GIF_OK) {
      if (walkable) {
        Scan after = checkWalks(name, "fltDeletePage");
        if (after.pages >= before.pages)
          fail("pages after deleting one", after.pages, before.pages - 1);
      }
    } else if (status != GIF_E_WRITE && InputFile::get().read() != current) {
      fail("file changed by a refused delete", status, GIF_OK);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputFile& input = InputFile::get();
  input.write(data, size);
  std::vector<uint8_t> original(data, data + size);
  Options o = readOptions(Trailing{data, size});

  kernFaultReset();
  Baseline baseline;
  run(input.name(), original, o);
  kernFaultReset();
  baseline.check("editing the file");
  return 0;
}
