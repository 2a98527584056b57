// The C++ API on top of the host library: converts between the host's
// records and the API's values, turns every failing status into an Error
// that names the file, and maps the page numbers describe() shows to the
// image numbers the filter's edits take.
#include "pellgif/pellgif.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "host.h"
#include "pages.h"

namespace pellgif {

// Options and pages are copied into pellhost's types, the status of the pellhost call goes through
// check, and the result comes back through a fromHost overload. Pages to be written pass toHost
// first, which refuses sizes, positions and colour counts the format has no room for. Edits first
// read the page list with describeForEdit, refuse what would disturb a text page, and only then
// reach saveEdit or pellhost::deletePage. PageReader, FrameReader and Writer each keep their open
// file in a State behind a unique_ptr; it is null once the object is moved from, so their methods
// test it before use.
static_assert(kErrorTooLarge == pellhost::HOST_E_TOO_LARGE);
// The public header repeats these two host values because it does not include host.h. If either
// side changes alone, the build stops here. The budget is 1 << 28, or 268435456 pixels.
static_assert(ReadOptions{}.maxPixels == pellhost::kDefaultMaxPixels);

namespace {

std::string explain(int32_t status) {
  switch (status) {
    case GIF_E_NOMEM:
      return "out of memory";
    case GIF_E_WRITE:
      return "a write did not complete";
    case GIF_E_READ:
      return "the file is cut short";
    case GIF_E_FORMAT:
      return "not a GIF file, or a broken block";
    case GIF_E_OPEN:
      return "the file cannot be opened";
    case GIF_E_CREATE:
      return "the file cannot be created or written";
    case GIF_E_BPP:
      return "more than 8 bits per pixel";
    case GIF_E_LZW:
      return "corrupt image data";
    case GIF_E_NOPAGE:
      return "the page does not exist";
    case kErrorTooLarge:
      return "larger than the pixel budget";
    default:
      // Codes without a case still get a word: negative ones are failures, the others mean that
      // the work was stopped.
      return status >= 0 ? "stopped" : "failed";
  }
}

[[noreturn]] void fail(int32_t status, const std::filesystem::path& path,
                       const std::string& what = {}) {
  // An Error must never carry GIF_OK, since a caller who tests status() would take the failure for
  // success.
  if (status == GIF_OK) status = GIF_E_FORMAT;
  std::string message = path.string() + ": ";
  if (!what.empty()) message += what + ": ";
  message += statusName(status) + " (" + explain(status) + ")";
  throw Error(status, message);
}

// A refusal of the API's own, before the filter is asked.
[[noreturn]] void refuse(int32_t status, const std::filesystem::path& path,
                         const std::string& reason) {
  // The path is empty when a moved-from object refuses, as its State held the name; the message
  // then starts with the reason. The reason also stands in for the text from explain.
  throw Error(status, (path.empty() ? std::string() : path.string() + ": ") + reason + " (" +
                          statusName(status) + ")");
}

// Any status other than GIF_OK throws, positive ones included, so code after a check can rely on
// the results being filled in.
void check(int32_t status, const std::filesystem::path& path, const std::string& what = {}) {
  if (status != GIF_OK) fail(status, path, what);
}

std::string pageText(int number) { return "page " + std::to_string(number); }

std::vector<Rgb> fromHost(const std::vector<pellhost::Rgb>& colours) {
  std::vector<Rgb> out;
  out.reserve(colours.size());
  for (const pellhost::Rgb& c : colours) out.push_back({c.red, c.green, c.blue});
  return out;
}

PageInfo fromHost(const pellhost::PageInfo& p) {
  PageInfo out;
  out.page = p.page;
  out.width = p.width;
  out.height = p.height;
  out.bitsPerPixel = p.bitsPerPixel;
  out.compression = p.compression;
  out.interlaced = p.interlaced;
  out.text = p.text;
  out.left = p.left;
  out.top = p.top;
  out.delay = p.delay;
  out.disposal = p.disposal;
  out.transparentIndex = p.transparentIndex;
  out.userInput = p.userInput;
  out.comment = p.comment;
  return out;
}

FileInfo fromHost(const pellhost::FileDescription& d) {
  FileInfo out;
  out.screenWidth = d.screen.width;
  out.screenHeight = d.screen.height;
  out.loopCount = d.loopCount;
  out.hasGlobalPalette = d.hasGlobalPalette;
  out.globalPalette = fromHost(d.globalPalette);
  out.backgroundIndex = d.backgroundIndex;
  out.closingComment = d.closingComment;
  out.pages.reserve(d.pages.size());
  for (const pellhost::PageInfo& p : d.pages) out.pages.push_back(fromHost(p));
  return out;
}

// Takes the image as an rvalue so that the indices, one byte per pixel, are moved and not copied.
// The palette has to be rebuilt entry by entry, because PaletteEntry has a different layout from
// Rgb.
Page fromHost(pellhost::Image&& image) {
  Page out;
  out.width = image.width;
  out.height = image.height;
  out.indices = std::move(image.indices);
  out.palette.reserve(image.palette.size());
  for (const PaletteEntry& e : image.palette) out.palette.push_back({e.red, e.green, e.blue});
  out.left = image.left;
  out.top = image.top;
  out.delay = image.delay;
  out.disposal = image.disposal;
  out.transparentIndex = image.transparentIndex;
  out.userInput = image.userInput;
  return out;
}

RgbaImage fromHost(pellhost::RgbaImage&& image) {
  return {image.width, image.height, std::move(image.pixels)};
}

// The page as the host saves it; throws for what the file cannot hold.
pellhost::Image toHost(const Page& page, const std::filesystem::path& path) {
  if (page.palette.size() > 256) refuse(GIF_E_FORMAT, path, "a page has more than 256 colours");
  // The sign tests come first: a negative width cast to size_t would become a huge number and make
  // the product meaningless. 65535 is the most a 16-bit size field holds. A page whose indices
  // were left out, as FrameReader::next can return it, is refused here too.
  if (page.width < 1 || page.height < 1 || page.width > 65535 || page.height > 65535 ||
      page.indices.size() != size_t(page.width) * size_t(page.height))
    refuse(GIF_E_FORMAT, path,
           "a page of " + std::to_string(page.width) + "x" + std::to_string(page.height) +
               " with " + std::to_string(page.indices.size()) + " indices cannot be written");
  if (page.left < 0 || page.top < 0 || page.left > 65535 || page.top > 65535)
    refuse(GIF_E_FORMAT, path,
           "a page at " + std::to_string(page.left) + "," + std::to_string(page.top) +
               " lies outside what a GIF can state");
  // The bound is what one byte can hold, not the palette size: with 4 colours, index 200 passes
  // and 256 does not.
  if (page.transparentIndex && (*page.transparentIndex < 0 || *page.transparentIndex > 255))
    refuse(GIF_E_FORMAT, path,
           "transparent index " + std::to_string(*page.transparentIndex) + " is not below 256");
  pellhost::Image out;
  out.width = page.width;
  out.height = page.height;
  out.indices = page.indices;
  out.palette.reserve(page.palette.size());
  // PaletteEntry is filled by position in the order blue, green, red, 0, so pure red {255, 0, 0}
  // becomes {0, 0, 255, 0}. Swapping the arguments would still compile and would exchange red and
  // blue in the file.
  for (const Rgb& c : page.palette) out.palette.push_back({c.blue, c.green, c.red, 0});
  out.colorCount = int(page.palette.size());
  out.left = page.left;
  out.top = page.top;
  // Unlike the fields above, delay and disposal are adjusted and not refused: a negative delay
  // becomes 0, and disposal keeps its low three bits, so 9 is written as 1.
  out.delay = std::max(page.delay, 0);
  out.disposal = page.disposal & 7;
  out.transparentIndex = page.transparentIndex;
  out.userInput = page.userInput;
  return out;
}

pellhost::FileDescription describeForEdit(const std::filesystem::path& path) {
  pellhost::FileDescription d;
  pellhost::DescribeOptions options;
  // The edits need the page count and the text flags alone, so the comments are not asked for.
  options.withComments = false;
  check(pellhost::describe(path, d, options), path);
  return d;
}

bool isText(const pellhost::FileDescription& d, int number) {
  // Numbers outside the file give false and never index the list. Callers depend on this when they
  // ask about number - 1 for page 1, or about the last page of a file without pages.
  return number >= 1 && number <= d.pageCount && d.pages[size_t(number - 1)].text;
}

// Images among pages 1 .. number - 1.
int imagesBefore(const pellhost::FileDescription& d, int number) {
  int count = 0;
  // The second bound lets callers pass pageCount + 1 to count the images of the whole file.
  for (int i = 0; i < number - 1 && i < d.pageCount; ++i)
    if (!d.pages[size_t(i)].text) ++count;
  return count;
}

// The file keeps every block between two images, a text page among them,
// with the image after it; an edit of that image would take the text page
// along. These checks refuse such edits before the file is touched.
int imageToEdit(const pellhost::FileDescription& d, const std::filesystem::path& path, int number,
                const char* doing) {
  // The range is tested first so that a missing page is reported as such and not as a text page
  // problem.
  if (number < 1 || number > d.pageCount) fail(GIF_E_NOPAGE, path, pageText(number));
  if (isText(d, number))
    refuse(GIF_E_NOPAGE, path,
           pageText(number) + " is a text page; " + doing + " it is not supported");
  // For the pages image, text, image, an edit of page 3 stops here, because page 2 is stored with
  // it.
  if (isText(d, number - 1))
    refuse(GIF_E_NOPAGE, path,
           pageText(number - 1) + " is a text page kept with " + pageText(number) + "; " + doing +
               " " + pageText(number) + " would remove it too");
  // The filter counts images alone, from 1. With the pages image, text, image, image, page 4 has
  // two images before it and is image 3.
  return imagesBefore(d, number) + 1;
}

// imageNumber is a position among the images, as imagesBefore + 1 or imageToEdit gives it, not a
// page number from describe(). toHost runs before savePage, so a page it refuses leaves the file
// untouched.
void saveEdit(const std::filesystem::path& path, const Page& page, const EditOptions& options,
              pellhost::Placement placement, int imageNumber) {
  pellhost::Image image = toHost(page, path);
  pellhost::SaveOptions save;
  // A page added to a file keeps every colour it has, with a table of its
  // own when the file's depth is smaller.
  save.bitsPerPixel = 0;
  save.append = placement == pellhost::Placement::End;
  save.placement = placement;
  save.pageNumber = imageNumber;
  save.interlace = options.interlace;
  save.comment = options.comment;
  check(pellhost::savePage(path, image, save), path);
}

}  // namespace

Error::Error(int32_t status, const std::string& message)
    : std::runtime_error(message), status_(status) {}

std::string statusName(int32_t status) { return pellhost::statusText(status); }

FileInfo describe(const std::filesystem::path& path, const ReadOptions& options) {
  pellhost::FileDescription d;
  pellhost::DescribeOptions describeOptions;
  describeOptions.tolerant = options.tolerant;
  check(pellhost::describe(path, d, describeOptions), path);
  return fromHost(d);
}

Page readPage(const std::filesystem::path& path, int page, const ReadOptions& options) {
  pellhost::Image image;
  pellhost::LoadOptions load;
  load.tolerant = options.tolerant;
  load.maxPixels = options.maxPixels;
  // Zero and negative numbers load page 1, while an error message still names the number the
  // caller gave. PageReader::read passes its number on unchanged.
  check(pellhost::loadPage(path, std::max(page, 1), image, load), path, pageText(page));
  return fromHost(std::move(image));
}

RgbaImage toRgba(const Page& page) {
  RgbaImage out{page.width, page.height,
                std::vector<uint8_t>(size_t(page.width) * size_t(page.height) * 4)};
  // Each index through a table of its colour: the transparent index
  // 0,0,0,0, indices beyond the palette opaque black.
  uint8_t colours[256][4] = {};
  for (int index = 0; index < 256; ++index) {
    // Skipping the entry leaves it as the initialiser made it, 0,0,0,0, even when the palette has
    // a colour for that index.
    if (page.transparentIndex && index == *page.transparentIndex) continue;
    if (size_t(index) < page.palette.size()) {
      const Rgb& c = page.palette[size_t(index)];
      colours[index][0] = c.red, colours[index][1] = c.green, colours[index][2] = c.blue;
    }
    // Alpha is set outside the palette test, so an index past the palette keeps its zero colour
    // and becomes opaque black.
    colours[index][3] = 255;
  }
  // A Page built by a caller may hold more or fewer indices than its size needs. Extra ones are
  // ignored, and pixels without an index stay 0,0,0,0: a 2x2 page with 3 indices gets a
  // transparent last pixel.
  const size_t count = std::min(page.indices.size(), out.pixels.size() / 4);
  for (size_t i = 0; i < count; ++i) std::memcpy(&out.pixels[i * 4], colours[page.indices[i]], 4);
  return out;
}

RgbaImage readRgba(const std::filesystem::path& path, int page, const ReadOptions& options) {
  return toRgba(readPage(path, page, options));
}

// ---- PageReader -------------------------------------------------------

struct PageReader::State {
  std::filesystem::path path;
  pellhost::PageReader reader;
  // Converted once when the file is opened, because pages() hands out a reference to this vector.
  // The reference is good for as long as this State lives.
  std::vector<PageInfo> pages;
};

PageReader::PageReader(const std::filesystem::path& path, const ReadOptions& options)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  pellhost::ReaderOptions readerOptions;
  readerOptions.tolerant = options.tolerant;
  readerOptions.maxPixels = options.maxPixels;
  check(state_->reader.open(path, readerOptions), path);
  for (const pellhost::PageInfo& p : state_->reader.file().pages)
    state_->pages.push_back(fromHost(p));
}

// The destructor and the moves are defaulted here and not in the header, because unique_ptr needs
// the complete State to delete it.
PageReader::~PageReader() = default;
PageReader::PageReader(PageReader&&) noexcept = default;
PageReader& PageReader::operator=(PageReader&&) noexcept = default;

int PageReader::pageCount() const { return state_ ? int(state_->pages.size()) : 0; }

const std::vector<PageInfo>& PageReader::pages() const {
  // pages() returns a reference, so a moved-from reader needs an empty list that outlives the
  // call.
  static const std::vector<PageInfo> none;
  return state_ ? state_->pages : none;
}

Page PageReader::read(int page) {
  if (!state_) refuse(GIF_E_NULLARG, {}, "PageReader: moved from");
  pellhost::Image image;
  check(state_->reader.load(page, image), state_->path, pageText(page));
  return fromHost(std::move(image));
}

// ---- FrameReader ------------------------------------------------------

struct FrameReader::State {
  std::filesystem::path path;
  pellhost::FrameReader reader;
};

FrameReader::FrameReader(const std::filesystem::path& path, const ReadOptions& options)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  pellhost::FrameOptions frameOptions;
  frameOptions.tolerant = options.tolerant;
  frameOptions.maxPixels = options.maxPixels;
  check(state_->reader.open(path, frameOptions), path);
}

FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

int FrameReader::frameCount() const { return state_ ? state_->reader.frameCount() : 0; }
int FrameReader::screenWidth() const { return state_ ? state_->reader.file().screen.width : 0; }
int FrameReader::screenHeight() const { return state_ ? state_->reader.file().screen.height : 0; }

bool FrameReader::next(Frame& out) { return next(out, true); }

bool FrameReader::next(Frame& out, bool withPageIndices) {
  // The end is tested before anything is taken from `out`, so after the last frame `out` still
  // holds that frame.
  if (!state_ || state_->reader.nextPage() > state_->reader.frameCount()) return false;
  // Taken before the reader moves on, so that the error text and out.number both name the page
  // being drawn.
  const int number = state_->reader.nextPage();
  // The pixel buffer of the previous frame is lent to the reader, which lets its memory be used
  // again. It comes back with the conversion below, so `out` is a whole frame only when the call
  // returns true.
  pellhost::RgbaImage image{0, 0, std::move(out.image.pixels)};
  pellhost::Image page;
  check(state_->reader.next(image, &page, withPageIndices), state_->path, pageText(number));
  out.image = fromHost(std::move(image));
  out.page = fromHost(std::move(page));
  out.number = number;
  return true;
}

// ---- writing ------------------------------------------------------------

struct Writer::State {
  std::filesystem::path path;
  WriteOptions options;
  pellhost::PageWriter writer;
  // Pages appended without an error. While it is 0, add still has to send the settings that belong
  // to the file as a whole.
  int written = 0;
};

Writer::Writer(const std::filesystem::path& path, const WriteOptions& options)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->options = options;
  check(state_->writer.open(path), path);
}

Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

int Writer::pagesWritten() const { return state_ ? state_->written : 0; }

void Writer::add(const Page& page, const std::optional<std::string>& comment) {
  if (!state_) refuse(GIF_E_NULLARG, {}, "Writer: moved from");
  const WriteOptions& o = state_->options;
  pellhost::Image image = toHost(page, state_->path);
  pellhost::SaveOptions save;
  save.interlace = o.interlace;
  save.comment = comment;
  // Loop, background and screen size are passed with the first page alone. A comment in the
  // options replaces the one given to this call, which is used when the options have none.
  if (state_->written == 0) {
    save.loop = o.loop;
    if (o.comment) save.comment = o.comment;
    save.background = o.background;
    save.screenWidth = o.screenWidth;
    save.screenHeight = o.screenHeight;
    // The extent is used only if both sides are 0; a single 0 is passed on as it is. A page 100
    // wide at left 10 gives a screen 110 wide.
    if (save.screenWidth == 0 && save.screenHeight == 0) {
      save.screenWidth = page.left + page.width;
      save.screenHeight = page.top + page.height;
    }
    // toHost limits position and size separately, so their sum can still be too large: left 1 with
    // width 65535 gives 65536.
    if (save.screenWidth > 65535 || save.screenHeight > 65535)
      refuse(GIF_E_FORMAT, state_->path,
             "a screen of " + std::to_string(save.screenWidth) + "x" +
                 std::to_string(save.screenHeight) + " is too large");
  }
  check(state_->writer.append(image, save), state_->path, pageText(state_->written + 1));
  // Counted only after the append succeeded. If the first one fails, the next add is again treated
  // as the first and sends the file's settings.
  ++state_->written;
}

void writeAnimation(const std::filesystem::path& path, std::span<const Page> pages,
                    const WriteOptions& options) {
  if (pages.empty()) refuse(GIF_E_FORMAT, path, "no pages to write");
  WriteOptions effective = options;
  // Writer would take the screen from the first page alone, so the extent of all pages is worked
  // out beforehand. Pages 100 wide at 0 and 50 wide at 80 need max(100, 130) = 130.
  if (effective.screenWidth == 0 && effective.screenHeight == 0) {
    for (const Page& page : pages) {
      effective.screenWidth = std::max(effective.screenWidth, page.left + page.width);
      effective.screenHeight = std::max(effective.screenHeight, page.top + page.height);
    }
  }
  Writer writer(path, effective);
  // Each page is checked as its turn comes, so one that toHost refuses throws after the pages
  // before it were appended.
  for (const Page& page : pages) writer.add(page);
}

// ---- edits ----------------------------------------------------------------

void addPage(const std::filesystem::path& path, const Page& page, const EditOptions& options) {
  const pellhost::FileDescription d = describeForEdit(path);
  // Asking for the images before pageCount + 1 counts them all, so the new page is numbered one
  // past the last image, whatever text pages the file has.
  saveEdit(path, page, options, pellhost::Placement::End, imagesBefore(d, d.pageCount + 1) + 1);
}

void insertPage(const std::filesystem::path& path, int at, const Page& page,
                const EditOptions& options) {
  const pellhost::FileDescription d = describeForEdit(path);
  if (at < 1 || at > d.pageCount + 1) fail(GIF_E_NOPAGE, path, pageText(at));
  // One past the last page is an append, not an insertion. It returns before the text page checks
  // below, which concern placing a page ahead of existing ones.
  if (at == d.pageCount + 1) {
    saveEdit(path, page, options, pellhost::Placement::End, imagesBefore(d, at) + 1);
    return;
  }
  // A text page at the end rules out an insertion anywhere before it, not just beside it. The
  // second test is for the page right before the gap: at 1 it asks about page 0, which isText
  // answers with false.
  if (isText(d, d.pageCount) || isText(d, at - 1))
    refuse(GIF_E_NOPAGE, path,
           "a page inserted at " + pageText(at) + " would take a text page along with it");
  saveEdit(path, page, options, pellhost::Placement::Insert, imagesBefore(d, at) + 1);
}

void replacePage(const std::filesystem::path& path, int number, const Page& page,
                 const EditOptions& options) {
  const pellhost::FileDescription d = describeForEdit(path);
  const int image = imageToEdit(d, path, number, "replacing");
  // imageToEdit looks at the page and the one before it; a replacement must also not have a text
  // page at the end of the file.
  if (isText(d, d.pageCount))
    refuse(GIF_E_NOPAGE, path,
           "the file ends with a text page, which would move with the new page");
  saveEdit(path, page, options, pellhost::Placement::Replace, image);
}

void deletePage(const std::filesystem::path& path, int number) {
  const pellhost::FileDescription d = describeForEdit(path);
  const int image = imageToEdit(d, path, number, "deleting");
  // Images are counted, not pages: an image followed by a text page makes two pages but one image,
  // and the deletion is refused. This comes after imageToEdit, so a text page or a missing page
  // gets its own message.
  if (imagesBefore(d, d.pageCount + 1) <= 1)
    refuse(GIF_E_NOPAGE, path, "the file has only one image; deleting it would leave none");
  check(pellhost::deletePage(path, image), path, pageText(number));
}

std::optional<std::string> comment(const std::filesystem::path& path, int number) {
  std::optional<std::string> out;
  // The number goes on as a page number, without the conversion to an image number that edits
  // need, so text pages can be asked about too.
  check(pellhost::comment(path, number, out), path, pageText(number));
  return out;
}

}  // namespace pellgif
