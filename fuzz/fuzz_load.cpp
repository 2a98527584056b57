// libFuzzer target for reading: each input is a GIF file that a host
// describes and loads the way the toolkit's host does. It counts the
// pages with fltInfo, then walks them with one FileContext (fltInfo page
// by page, navigating from the cached state) and loads each page twice:
// in file row order through the cached state, and in any row order with
// a fresh context so that fltLoad walks by itself. It asks for each page's
// comment too, its length and then its bytes.
//
// It checks what every input must keep, whatever its bytes: no kernel
// allocation and no file left behind, rows only inside the bitmap with
// the flags the row callback is promised, every row once on a complete
// load, a strict page count that agrees with an independent walk of the
// stream, and a comment copy that keeps inside the host's buffer and
// agrees with the length. A violation aborts, so that libFuzzer keeps the
// input.
//
// Options come from the input's last bytes (XORed with the trailer byte,
// so that a well-formed file as it stands loads with depth 8, strictly,
// taking every row):
//   last byte    bits 0-2  8 - bitmap depth (depth 8 .. 1)
//                bit 3     tolerant flag
//                bits 4-5  row callback answer at row R: 0, 1 go on; 2 answers 2; 3 fails
//                bit 6     the kernel fails allocation number R + 1
//                bit 7     pages are walked from the last to the first
//   last but one R
//   last but two bit 0: walk every second page only (navigation skips one)
//                bit 1: the context keeps the state across pages (and the
//                load's file and buffers with it)
//   bytes 4 to 6 before the end: a kernel fault (FaultPlan), armed once
//                the input file is open
#include <algorithm>
#include <cwchar>

#include "fuzz_common.h"

namespace {

using namespace pellfuzz;

constexpr int32_t kMaxPages = 64;
// Bitmaps larger than this are described but not loaded, so that a
// 65535 x 65535 descriptor does not make the harness hold gigabytes.
constexpr int64_t kMaxPagePixels = int64_t(16) << 20;
// Pixels loaded per input, over all pages and both row orders.
constexpr int64_t kMaxInputPixels = int64_t(64) << 20;
// What the row callback answers when it is told to fail.
constexpr int32_t kRowFailure = -4242;

enum class RowAnswer { GoOn, Two, Fail };

struct Options {
  int32_t depth = 8;  // bitmap bits per pixel, 1 .. 8
  bool tolerant = false;
  RowAnswer answer = RowAnswer::GoOn;
  int32_t answerRow = 0;  // row index at which `answer` is given
  bool faultAllocation = false;
  int64_t faultAt = 1;  // allocation number that fails, from 1
  bool descending = false;
  int32_t stride = 1;  // 1: every page; 2: every second page
  bool keep = false;   // the context keeps the state across pages
  FaultPlan plan;
  // Whether results are those of a run without faults.
  bool plain() const { return !faultAllocation && !plan.changesResults(); }
};

Options readOptions(const Trailing& t) {
  uint8_t b = t.byte(0) ^ 0x3B;
  Options o;
  o.depth = 8 - (b & 7);
  o.tolerant = (b & 0x08) != 0;
  switch ((b >> 4) & 3) {
    case 2:
      o.answer = RowAnswer::Two;
      break;
    case 3:
      o.answer = RowAnswer::Fail;
      break;
    default:
      o.answer = RowAnswer::GoOn;
      break;
  }
  o.answerRow = t.byte(1);
  o.faultAllocation = (b & 0x40) != 0;
  o.faultAt = int64_t(t.byte(1)) + 1;
  o.descending = (b & 0x80) != 0;
  o.stride = 1 + (t.byte(2) & 1);
  o.keep = (t.byte(2) & 2) != 0;
  o.plan = FaultPlan::from(t);
  return o;
}

// What one load's row callback saw.
struct RowLog {
  bool checked = true;    // false: the bitmap is a stand-in, rows unchecked
  int32_t height = 0;     // rows of the bitmap
  int32_t readBytes = 0;  // bytes of a packed row the host reads
  RowAnswer answer = RowAnswer::GoOn;
  int32_t answerRow = 0;
  std::vector<uint8_t> seen;  // per row: delivered
  int32_t delivered = 0;
  uint32_t sum = 0;
};

volatile uint32_t gRowSink;  // keeps the row reads alive

int32_t onRow(FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t flags, int32_t index,
              int32_t count, uintptr_t userData) {
  auto* log = reinterpret_cast<RowLog*>(userData);
  if (row == nullptr) fail("row buffer is null", 0, 1);
  if (count != 1) fail("row count", count, 1);
  if ((flags & GIF_ROW_ALWAYS) != GIF_ROW_ALWAYS) fail("row flags lack 3", flags, 3);
  if (!log->checked) return 1;
  if (index < 0 || index >= std::max(log->height, 1)) fail("row index", index, log->height);
  if (((flags & GIF_ROW_FIRST) != 0) != (index == 0)) fail("first-row flag at row", index, 0);
  ++log->delivered;
  if (log->height > 0) {
    bool last = log->delivered == log->height;
    if (((flags & GIF_ROW_LAST) != 0) != last)
      fail("last-row flag at delivery", log->delivered, log->height);
    if (log->seen[size_t(index)]) fail("row delivered twice", index, -1);
    log->seen[size_t(index)] = 1;
  }
  // Reads the whole packed row, so that a row buffer too short shows.
  for (int32_t i = 0; i < log->readBytes; ++i) log->sum += row[i];
  gRowSink = log->sum;
  if (index == log->answerRow) {
    if (log->answer == RowAnswer::Two) return 2;
    if (log->answer == RowAnswer::Fail) return kRowFailure;
  }
  return 1;
}

bool knownLoadStatus(int32_t status, const Options& o) {
  switch (status) {
    case GIF_E_OPEN:
      return o.plan.kind == FaultPlan::Open || o.plan.kind == FaultPlan::Stat;
    case GIF_OK:
    case GIF_E_NOMEM:
    case GIF_E_READ:
    case GIF_E_FORMAT:
    case GIF_E_LZW:
    case 2:
    case kRowFailure:
      return true;
    default:
      return false;
  }
}

// Loads the page that `info` describes into a bitmap sized from it.
void loadPage(const wchar_t* name, FileContext* context, FileInfoRecord* info, FileOptions* options,
              int32_t anyRowOrder, const Options& o, bool checkRows) {
  BitmapRecord bitmap{};
  bitmap.width = info->width;
  bitmap.height = info->height;
  bitmap.bitsPerPixel = o.depth;
  bitmap.bytesPerLine = int32_t((int64_t(info->width) * o.depth + 31) / 32 * 4);
  bitmap.rowOrder = KERN_ROWS_TOP_DOWN;
  RowLog log;
  log.checked = checkRows;
  log.height = bitmap.height;
  log.readBytes = int32_t((int64_t(bitmap.width) * o.depth + 7) / 8);
  log.answer = o.answer;
  log.answerRow = o.answerRow;
  log.seen.assign(size_t(std::max(bitmap.height, 0)), 0);
  LoadRequest request{name,        &bitmap, onRow,   reinterpret_cast<uintptr_t>(&log),
                      anyRowOrder, info,    context, options};
  int32_t status = fltLoad(&request);
  if (!knownLoadStatus(status, o)) fail("fltLoad status", status, GIF_OK);
  if (bitmap.pixels != nullptr) fail("bitmap storage kept after fltLoad", 1, 0);
  if (bitmap.accessCount != 0) fail("bitmap access left open", bitmap.accessCount, 0);
  // A strict, complete load hands every row to the host exactly once.
  bool complete = checkRows && status == GIF_OK && !o.tolerant && o.answer == RowAnswer::GoOn &&
                  o.plain() && bitmap.height > 0;
  if (complete && log.delivered != bitmap.height)
    fail("rows delivered by a successful load", log.delivered, bitmap.height);
}

int64_t pixelsOf(const FileInfoRecord& info) {
  return int64_t(std::max(info.width, 0)) * int64_t(std::max(info.height, 0));
}

// The comment of `page`: its length alone, then its bytes into a buffer
// that holds half of them, with guard bytes behind it.
void checkComment(const wchar_t* name, int32_t page, const Options& o) {
  FileOptions options{};
  options.pageNumber = page;
  CommentRequest request{name, GIF_COMMENT_KIND, nullptr, 0, &options};
  const int32_t length = fltComment(&request);
  if (length < 0) {
    if (length != GIF_E_READ && length != GIF_E_FORMAT && length != GIF_E_NOMEM &&
        !(length == GIF_E_OPEN && !o.plain()))
      fail("fltComment status", length, 0);
    return;
  }
  constexpr uint32_t kGuard = 16;
  constexpr uint8_t kFill = 0xA5;
  const uint32_t size = uint32_t(length) / 2;
  std::vector<uint8_t> buffer(size + kGuard, kFill);
  request.buffer = buffer.data();
  request.bufferSize = size;
  const int32_t again = fltComment(&request);
  if (o.plain() && again != length) fail("fltComment length with a buffer", again, length);
  for (uint32_t i = size; i < buffer.size(); ++i)
    if (buffer[i] != kFill) fail("fltComment wrote past the buffer at", i, size);
}

void checkDescription(const FileInfoRecord& info, int32_t asked) {
  if (info.bitsPerPixel < 1 || info.bitsPerPixel > 8)
    fail("described bits per pixel", info.bitsPerPixel, 8);
  if (info.pageNumber < 1 || info.pageNumber > std::max(asked, 1))
    fail("described page number", info.pageNumber, asked);
  if (info.format != GIF_FORMAT_CODE) fail("described format", info.format, GIF_FORMAT_CODE);
}

// The block map of the same count: the same status and pages, and blocks
// that follow each other from the colour table to the trailer within the
// file, never written past the array.
void checkBlockMap(int32_t file, const std::vector<uint8_t>& bytes, int32_t counted,
                   int32_t pages) {
  constexpr int32_t kRoom = 64;
  std::vector<GifBlock> blocks(kRoom + 1, GifBlock{-1, -1, -1});
  FileContext context{};
  context.flags = GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_BLOCK_MAP;
  context.pageNumber = 1;
  context.blocks = blocks.data();
  context.blockCapacity = kRoom;
  FileOptions options{};
  options.pageNumber = 1;
  FileInfoRecord info{};
  InfoRequest request{file, &info, &context, &options};
  const int32_t status = fltInfo(&request);
  fltFreeData(context.filterData, 0);
  if (status != counted) fail("page count status with the block map", status, counted);
  if (blocks[kRoom].kind != -1) fail("block map written past its room", kRoom, 0);
  if (status != GIF_OK) return;
  if (info.totalPages != pages) fail("page count with the block map", info.totalPages, pages);
  const int32_t held = std::min(context.blockCount, kRoom);
  if (held < 1) fail("blocks mapped", context.blockCount, 1);
  for (int32_t i = 1; i < held; ++i)
    if (blocks[size_t(i)].first != blocks[size_t(i - 1)].end) fail("block map gap at", i, 0);
  for (int32_t i = 0; i < held; ++i)
    if (blocks[size_t(i)].first >= blocks[size_t(i)].end ||
        blocks[size_t(i)].first >= int32_t(bytes.size()))
      fail("block outside the file", blocks[size_t(i)].first, int32_t(bytes.size()));
  if (context.blockCount <= kRoom && blocks[size_t(held - 1)].kind != GIF_BLOCK_TRAILER)
    fail("block map ends with", blocks[size_t(held - 1)].kind, GIF_BLOCK_TRAILER);
  // Each block read as a comment at its known position, through the open
  // file: a comment's text, or GIF_E_FORMAT for any other block; never a
  // byte past the buffer.
  for (int32_t i = 0; i < held; ++i) {
    constexpr uint32_t kSize = 64, kGuard = 16;
    std::vector<uint8_t> buffer(kSize + kGuard, 0xA5);
    FileOptions at{};
    at.flags = GIF_OPT_COMMENT_AT;
    CommentAtRequest comment{
        {nullptr, GIF_COMMENT_KIND, buffer.data(), kSize, &at}, file, blocks[size_t(i)].first + 2};
    const int32_t length = fltComment(&comment.request);
    const bool isComment = blocks[size_t(i)].kind == GIF_BLOCK_COMMENT;
    if (length < 0 ? length != GIF_E_READ && length != GIF_E_NOMEM &&
                         !(length == GIF_E_FORMAT && !isComment)
                   : !isComment)
      fail("fltComment at a known position", length, blocks[size_t(i)].kind);
    for (uint32_t k = kSize; k < buffer.size(); ++k)
      if (buffer[k] != 0xA5) fail("fltComment at a position wrote past the buffer at", k, kSize);
  }
}

void run(const wchar_t* name, const std::vector<uint8_t>& bytes, const Options& o) {
  int32_t file = kernOpenFile(name, KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) fail("open the input file", -1, 0);
  o.plan.arm();

  FileOptions options{};
  options.hostValue1 = 0x13572468u;
  options.hostValue2 = 0x2468ACE0u;
  options.flags = o.tolerant ? GIF_OPT_TOLERANT : 0;
  options.pageNumber = 1;
  FileInfoRecord infos[2] = {};
  int current = 0;
  FileContext context{};
  const uint32_t keep = o.keep ? GIF_CONTEXT_KEEP_STATE : 0u;
  context.flags = GIF_CONTEXT_COUNT_PAGES | keep;
  context.pageNumber = 1;
  InfoRequest request{file, &infos[current], &context, &options};
  int32_t status = fltInfo(&request);

  if (!o.tolerant && o.plain()) {
    Scan want = scanStream(bytes);
    if (status != want.status) fail("page count status", status, want.status);
    if (status == GIF_OK && infos[current].totalPages != want.pages)
      fail("page count", infos[current].totalPages, want.pages);
  }
  if (status != GIF_OK && context.filterData != nullptr)
    fail("state kept after a failed walk", 1, 0);
  if (!o.tolerant && o.plain()) checkBlockMap(file, bytes, status, infos[current].totalPages);

  // Without a count (a file that breaks after its first pages) the walk
  // still tries the first page.
  int32_t pages = 1;
  if (status == GIF_OK && context.filterData != nullptr) {
    checkDescription(infos[current], 1);
    if (infos[current].hostValue1 != options.hostValue1) fail("hostValue1 copied", 0, 1);
    context.lastInfo = &infos[current];
    pages = std::clamp(infos[current].totalPages, 1, kMaxPages);
  }
  context.flags = keep;  // counted once; the page walk navigates
  bool described = false;

  int64_t budget = kMaxInputPixels;
  for (int32_t i = 0; i < pages; i += o.stride) {  // ends: at most kMaxPages rounds
    int32_t page = o.descending ? pages - i : i + 1;
    FileInfoRecord& next = infos[1 - current];
    next = FileInfoRecord{};
    context.pageNumber = page;
    options.pageNumber = page;
    request.info = &next;
    status = fltInfo(&request);
    if (status != GIF_OK && context.filterData != nullptr)
      fail("state kept after a failed walk", 1, 0);
    if (status != GIF_OK || context.filterData == nullptr) break;  // tolerated: nothing kept
    described = true;
    current = 1 - current;
    context.lastInfo = &infos[current];
    checkDescription(infos[current], page);
    checkComment(name, page, o);

    int64_t pixels = pixelsOf(infos[current]);
    if (pixels > kMaxPagePixels || 2 * pixels > budget) continue;
    budget -= 2 * pixels;
    FileInfoRecord copy = infos[current];
    // In file row order, from the state fltInfo left in the context.
    loadPage(name, &context, &infos[current], &options, 0, o, true);
    // In any row order, with no state: fltLoad walks by itself.
    FileContext fresh{};
    fresh.pageNumber = page;
    FileOptions freshOptions = options;
    loadPage(name, &fresh, &copy, &freshOptions, 1, o, true);
    if (fresh.filterData) fltFreeData(fresh.filterData, 0);
  }
  if (!described) {
    // Nothing could be described: fltLoad walks, fails the same way and
    // must clean up. The bitmap is a stand-in, so rows are not checked.
    FileInfoRecord info{};
    info.width = 1;
    info.height = 1;
    FileContext fresh{};
    fresh.pageNumber = 1;
    loadPage(name, &fresh, &info, &options, 0, o, false);
    checkComment(name, 1, o);
    if (fresh.filterData) fltFreeData(fresh.filterData, 0);
  }
  if (context.filterData) fltFreeData(context.filterData, 0);
  kernCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputFile& input = InputFile::get();
  input.write(data, size);
  std::vector<uint8_t> bytes(data, data + size);
  Options o = readOptions(Trailing{data, size});

  kernFaultReset();
  Baseline baseline;
  if (o.faultAllocation) kernFaultAllocation(o.faultAt);
  run(input.name(), bytes, o);
  kernFaultReset();
  baseline.check("describing and loading every page");
  return 0;
}
