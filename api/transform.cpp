// Whole animations through the transforms: frames read as a browser
// composites them, one at a time, through the selection, crop, resize and
// colours, then reversed (through compressed one-page files in a
// temporary folder) or not, and written with their delays scaled. A crop
// alone works on the stored pages instead, which keeps their indices and
// tables. Memory holds a frame or two, whatever the number of frames.
#include "pellgif/transform.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>

#include "inner.h"

namespace pellgif {

int scaleDelay(int delay, double speed) {
  if (delay <= 0) return 0;
  if (!(speed > 0) || !std::isfinite(speed)) return roundDelay(delay);
  // Whole milliseconds down, then the one rounding of every writer: the
  // same as rounding the exact quotient to the nearest 10 ms.
  const double scaled = std::min(std::floor(double(delay) / speed), double(kMaxDelay));
  return std::max(roundDelay(int64_t(scaled)), 10);
}

namespace {

// A failure of the job: its status and its reason in words.
struct JobFailure {
  int32_t status;
  std::string message;
};
[[noreturn]] void stop(int32_t status, const std::string& message) {
  throw JobFailure{status, message};
}

std::string sizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string statusText(int32_t status) {
  return statusName(status) + " (" + statusWords(status) + ")";
}

// A frame on its way to the file: RGBA, or indexed once the colours are
// decided.
struct FrameOut {
  RgbaImage image;
  std::optional<Page> indexed;
  int delay = 0;
  bool userInput = false;
  std::optional<std::string> comment;  // in effect at the frame
};

// The comment block of `text` (sub-blocks of at most 255 bytes).
std::vector<uint8_t> commentBlock(const std::string& text) {
  std::vector<uint8_t> block{0x21, 0xFE};
  for (size_t at = 0; at < text.size(); at += 255) {
    const size_t n = std::min<size_t>(255, text.size() - at);
    block.push_back(uint8_t(n));
    block.insert(block.end(), text.begin() + ptrdiff_t(at), text.begin() + ptrdiff_t(at + n));
  }
  block.push_back(0);
  return block;
}

// Puts `text` as a comment after the last page of the file just written
// (which ends with its trailer).
void addClosingComment(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size < 1) stop(GIF_E_WRITE, path.string() + ": the closing comment cannot be added");
  std::filesystem::resize_file(path, size - 1, error);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::vector<uint8_t> bytes = commentBlock(text);
  bytes.push_back(0x3B);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (error || !out) stop(GIF_E_WRITE, path.string() + ": the closing comment cannot be added");
}

// What the output file keeps of the input.
struct FileSettings {
  std::optional<uint16_t> loop;
  std::optional<std::string> closing;
  int background = 0;
  bool hasBackground = false;
};

// The writer of transformed frames: the frame pipeline's planner, which
// gives back exactly the frames it is given. Each frame reaches it with at
// most 256 colours, reduced by this library's quantiser where it had more
// (the planner's own hook is set to it as well, for any page it must
// reduce).
// The stored crop writes its pages itself through `writer`.
struct FrameWriter {
  std::filesystem::path path;
  Writer writer;             // the stored crop's
  AnimationWriter frames;    // every other job's
  AnimationOptions planned;  // the screen, the loop count, a shared table
  FileSettings settings;
  std::optional<std::string> shown;  // the stored crop: the comment in effect in the file
  bool opened = false;
  FrameIn next;  // its buffer reused

  void open() {
    opened = true;
    const int32_t status = writer.tryOpen(path);
    if (status != GIF_OK) stop(status, path.string() + ": " + statusText(status));
  }

  void openFrames() {
    opened = true;
    planned.loop = settings.loop;
    planned.quantize = [](const RgbaImage& pixels, int maxColors) {
      return quantizeImage(pixels, QuantizeOptions{maxColors, false});
    };
    const int32_t status = frames.tryOpen(path, planned);
    if (status != GIF_OK) stop(status, path.string() + ": " + statusText(status));
  }

  void add(FrameOut frame) {
    // A frame of more than 256 colours is quantised whole, once, with this
    // library's quantiser; one of fewer goes as it is.
    if (!frame.indexed && coloursUpTo(frame.image, 256) > 256)
      frame.indexed = quantizeImage(frame.image, QuantizeOptions{256, false});
    if (frame.indexed)
      next.image = toRgba(*frame.indexed);
    else
      next.image = std::move(frame.image);
    next.delay = frame.delay;
    next.userInput = frame.userInput;
    next.comment = std::move(frame.comment);
    const int32_t status = frames.tryAdd(next);
    if (status != GIF_OK)
      stop(status, path.string() + ": frame " + std::to_string(frames.framesAdded() + 1) + ": " +
                       statusText(status));
  }

  // A frame whose pixels are ready as they are: `image` is lent to the
  // writer for the call and given back.
  void addShown(RgbaImage& image, const PixelRect& changed, const FrameOut& fields) {
    std::swap(next.image, image);
    next.changed = ScreenArea{changed.x0, changed.y0, std::max(changed.x1 - changed.x0, 0),
                              std::max(changed.y1 - changed.y0, 0)};
    next.delay = fields.delay;
    next.userInput = fields.userInput;
    next.comment = fields.comment;
    const int32_t status = frames.tryAdd(next);
    std::swap(next.image, image);
    if (status != GIF_OK)
      stop(status, path.string() + ": frame " + std::to_string(frames.framesAdded() + 1) + ": " +
                       statusText(status));
  }

  void finish() {
    const int32_t status = frames.tryFinish();
    if (status != GIF_OK) stop(status, path.string() + ": " + statusText(status));
    frames.close();
    if (settings.closing && !settings.closing->empty()) addClosingComment(path, *settings.closing);
  }
};

// A temporary folder and the one-page files in it, removed with it.
struct TemporaryFolder {
  std::filesystem::path path;
  explicit TemporaryFolder(const std::filesystem::path& parent) {
    std::error_code error;
    std::filesystem::path base = parent;
    if (base.empty()) base = std::filesystem::temp_directory_path(error);
    if (error) stop(GIF_E_CREATE, "no temporary folder: " + error.message());
    std::string pattern = (base / "pellgif-reverse-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      stop(GIF_E_CREATE,
           "cannot make a temporary folder in " + base.string() + ": " + std::strerror(errno));
    path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

// Reverse: each frame kept as a one-page GIF (its pixels compressed, at
// most 256 colours, so that it reads back exactly), the small fields in
// memory; given back last first.
struct ReverseStore {
  TemporaryFolder folder;
  struct Fields {
    int delay;
    bool userInput;
    std::optional<std::string> comment;
  };
  std::vector<Fields> fields;

  explicit ReverseStore(const std::filesystem::path& parent) : folder(parent) {}

  std::filesystem::path fileOf(size_t i) const {
    return folder.path / (std::to_string(i) + ".gif");
  }

  void add(FrameOut frame) {
    if (!frame.indexed) frame.indexed = quantizeImage(frame.image, QuantizeOptions{256, false});
    SaveOptions save;
    save.bitsPerPixel = depthFor(*frame.indexed);
    const std::filesystem::path file = fileOf(fields.size());
    const int32_t status = trySavePage(file, *frame.indexed, save);
    if (status != GIF_OK)
      stop(status, "cannot keep frame " + std::to_string(fields.size() + 1) + " in " +
                       folder.path.string() + ": " + statusText(status));
    fields.push_back({frame.delay, frame.userInput, std::move(frame.comment)});
  }

  void replay(FrameWriter& out) {
    for (size_t i = fields.size(); i-- > 0;) {
      FrameOut frame;
      Page page;
      const std::filesystem::path file = fileOf(i);
      const int32_t status = tryReadPage(file, 1, page);
      if (status != GIF_OK)
        stop(status, "cannot read back frame " + std::to_string(i + 1) + ": " + statusText(status));
      std::error_code error;
      std::filesystem::remove(file, error);
      frame.indexed = std::move(page);
      frame.delay = fields[i].delay;
      frame.userInput = fields[i].userInput;
      frame.comment = std::move(fields[i].comment);
      out.add(std::move(frame));
    }
  }
};

// The checked options with what follows from the input.
struct Job {
  const TransformOptions& options;
  FileInfo file;
  std::vector<bool> keep;  // per frame
  Rect crop;               // the screen when none is asked
  Size size;               // after the resize
  bool resize = false;
  int globalDepth = 8;  // the bits of the input's global table
};

void checkOptions(Job& job, const std::filesystem::path& input) {
  const TransformOptions& o = job.options;
  const int width = job.file.screenWidth, height = job.file.screenHeight;
  const int frames = job.file.pageCount();
  if (frames == 0) stop(GIF_E_NOPAGE, input.string() + " has no frames");
  job.keep.assign(size_t(frames), o.frames.empty());
  for (size_t i = 0; i < o.frames.size(); ++i) {
    const int n = o.frames[i];
    if (n < 1 || n > frames)
      stop(GIF_E_NOPAGE, "frame " + std::to_string(n) + " is not in " + input.string() + " (" +
                             std::to_string(frames) + " frames)");
    if (i > 0 && n <= o.frames[i - 1])
      stop(GIF_E_FORMAT, "the frames to keep go in increasing order without repeats");
    job.keep[size_t(n - 1)] = true;
  }
  job.crop = {0, 0, width, height};
  if (o.crop) {
    const Rect& r = *o.crop;
    if (r.width <= 0 || r.height <= 0)
      stop(GIF_E_FORMAT, "the crop " + sizeText(r.width, r.height) + " is empty");
    if (r.x < 0 || r.y < 0 || r.x > width - r.width || r.y > height - r.height)
      stop(GIF_E_FORMAT, "the crop " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                             sizeText(r.width, r.height) + " reaches outside the screen of " +
                             sizeText(width, height));
    job.crop = r;
  }
  if (o.width < 0 || o.height < 0) stop(GIF_E_FORMAT, "a size below 0");
  if (o.scale < 0 || !std::isfinite(o.scale)) stop(GIF_E_FORMAT, "a scale below 0");
  if (o.scale > 0 && (o.width > 0 || o.height > 0))
    stop(GIF_E_FORMAT, "a scale and a size at once");
  job.size = {job.crop.width, job.crop.height};
  if (o.scale > 0) job.size = scaleSize(job.crop.width, job.crop.height, o.scale);
  if (o.width > 0 || o.height > 0)
    job.size = fitSize(job.crop.width, job.crop.height, o.width, o.height);
  if (job.size.width > 65535 || job.size.height > 65535 ||
      !withinBudget(uint64_t(job.size.width), uint64_t(job.size.height), o.read.maxPixels))
    stop(kErrorTooLarge, "the size " + sizeText(job.size.width, job.size.height) +
                             " is beyond what a frame may have");
  job.resize = job.size.width != job.crop.width || job.size.height != job.crop.height;
  if (o.colors != 0 && (o.colors < 2 || o.colors > 256))
    stop(GIF_E_BPP, std::to_string(o.colors) + " colours asked for (2 to 256)");
  if (!(o.speed > 0) || !std::isfinite(o.speed)) stop(GIF_E_FORMAT, "a speed that is not above 0");
}

// The crop alone, on the stored pages.
// With `colourLimit` above 0, the pages must also show at most that many
// colours among them all, transparency counted as one: then no frame can
// show more, and reducing the colours changes nothing. False (the file
// then part written) as soon as they show more.
bool cropStored(Job& job, const std::filesystem::path& input, FrameWriter& out,
                int colourLimit = 0) {
  std::vector<uint32_t> shown;  // the colours of the pages so far, sorted
  PageReader reader;
  int32_t status = reader.tryOpen(input, job.options.read);
  if (status != GIF_OK) stop(status, input.string() + ": " + statusText(status));
  const FileInfo& file = job.file;
  out.open();
  for (int number = 1; number <= reader.pageCount(); ++number) {
    Page page;
    LoadOptions load;
    load.tolerant = job.options.read.tolerant;
    status = reader.tryRead(number, page, load);
    if (status != GIF_OK)
      stop(status, input.string() + ": page " + std::to_string(number) + ": " + statusText(status));
    Page cropped = cropPage(page, job.crop);
    cropped.delay = scaleDelay(page.delay, job.options.speed);
    if (colourLimit > 0) {
      bool used[256] = {};
      for (uint8_t index : cropped.indices) used[index] = true;
      for (int index = 0; index < 256; ++index) {
        if (!used[index] || (cropped.transparentIndex && index == *cropped.transparentIndex))
          continue;
        const Rgb c =
            size_t(index) < cropped.palette.size() ? cropped.palette[size_t(index)] : Rgb{};
        const uint32_t rgb = uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
        const auto at = std::lower_bound(shown.begin(), shown.end(), rgb);
        if (at == shown.end() || *at != rgb) shown.insert(at, rgb);
      }
      if (int(shown.size()) + 1 > colourLimit) return false;
    }
    SaveOptions save;
    save.append = number > 1;
    save.screenWidth = job.crop.width;
    save.screenHeight = job.crop.height;
    save.bitsPerPixel = depthFor(cropped);
    // A page on the global table keeps it: written at the table's depth,
    // with the same entries, it takes no table of its own.
    const std::vector<Rgb>& global = file.globalPalette;
    const int globalDepth = job.globalDepth;
    if (file.hasGlobalPalette && cropped.palette.size() >= (size_t(1) << globalDepth) &&
        std::equal(global.begin(), global.begin() + (ptrdiff_t(1) << globalDepth),
                   cropped.palette.begin()) &&
        save.bitsPerPixel <= globalDepth)
      save.bitsPerPixel = globalDepth;
    if (number == 1) {
      save.loop = out.settings.loop;
      if (file.hasGlobalPalette)
        save.globalTable.assign(global.begin(), global.begin() + (ptrdiff_t(1) << globalDepth));
      if (file.hasGlobalPalette) save.background = file.backgroundIndex;
    }
    const std::optional<std::string>& comment = file.pages[size_t(number - 1)].comment;
    if (comment && comment != out.shown) save.comment = comment;
    if (comment) out.shown = comment;
    status = out.writer.tryAppend(cropped, save);
    if (status != GIF_OK)
      stop(status,
           out.path.string() + ": page " + std::to_string(number) + ": " + statusText(status));
  }
  out.writer.close();
  if (out.settings.closing && !out.settings.closing->empty())
    addClosingComment(out.path, *out.settings.closing);
  return true;
}

}  // namespace

namespace {

// Each kept frame, composited, through crop and resize; `use` takes it
// with its number (from 1) as `width` x `height` RGBA pixels whose rows
// stand `stride` bytes apart, the rectangle outside which it is known to
// equal the kept frame before (all of it when that is not known), and its
// page as stored.
template <typename Use>
void eachFrame(Job& job, const std::filesystem::path& input, Use&& use) {
  FrameReader reader;
  int32_t status = reader.tryOpen(input, job.options.read);
  if (status != GIF_OK) stop(status, input.string() + ": " + statusText(status));
  const Rect& crop = job.crop;
  const int outWidth = job.resize ? job.size.width : crop.width;
  const int outHeight = job.resize ? job.size.height : crop.height;
  Frame frame;
  ResizeCache resized;  // the frame before, resampled
  RgbaImage shown;      // the resampled frame, alpha 0 or 255
  // A frame differs from the one before only where its page is drawn and
  // where the page before was disposed of (cleared or restored): the
  // screen's rectangle of that since the last kept frame.
  const int W = job.file.screenWidth, H = job.file.screenHeight;
  PixelRect mayDiffer{0, 0, W, H};
  PixelRect disposed;
  auto add = [](PixelRect& to, const PixelRect& r) {
    if (r.empty()) return;
    if (to.empty()) {
      to = r;
      return;
    }
    to = {std::min(to.x0, r.x0), std::min(to.y0, r.y0), std::max(to.x1, r.x1),
          std::max(to.y1, r.y1)};
  };
  for (int number = 1; number <= job.file.pageCount(); ++number) {
    // Frames that are not kept are still drawn: the kept ones after them
    // show what they left. Only their pages' indices are not needed.
    status = reader.tryNext(frame.image, &frame.page, false);
    if (status != GIF_OK)
      stop(status, input.string() + ": page " + std::to_string(number) + ": " + statusText(status));
    const Page& page = frame.page;
    const PixelRect drawn{
        std::clamp(page.left, 0, W), std::clamp(page.top, 0, H),
        int(std::clamp<int64_t>(int64_t(page.left) + std::max(page.width, 0), 0, W)),
        int(std::clamp<int64_t>(int64_t(page.top) + std::max(page.height, 0), 0, H))};
    add(mayDiffer, disposed);
    add(mayDiffer, drawn);
    disposed = page.disposal == 2 || page.disposal == 3 ? drawn : PixelRect{};
    if (!job.keep[size_t(number - 1)]) continue;
    // In the crop's own pixels.
    PixelRect hint{std::max(mayDiffer.x0 - crop.x, 0), std::max(mayDiffer.y0 - crop.y, 0),
                   std::min(mayDiffer.x1 - crop.x, crop.width),
                   std::min(mayDiffer.y1 - crop.y, crop.height)};
    if (hint.empty()) hint = {};
    mayDiffer = {};
    const size_t stride = size_t(frame.image.width) * 4;
    const uint8_t* view = frame.image.pixels.data() + size_t(crop.y) * stride + size_t(crop.x) * 4;
    if (!job.resize) {
      use(number, view, stride, outWidth, outHeight, hint, frame.page);
      continue;
    }
    const PixelRect changed = resizeChanges(view, stride, crop.width, crop.height, outWidth,
                                            outHeight, job.options.filter, resized, &hint);
    // GIF pixels are opaque or transparent: the resampled alpha is cut at
    // the middle, where it changed.
    const RgbaImage& out = resizedOf(resized);
    if (shown.pixels.size() != out.pixels.size()) shown = {outWidth, outHeight, out.pixels};
    const size_t row = size_t(outWidth) * 4;
    for (int y = changed.y0; y < changed.y1; ++y) {
      const uint8_t* from = &out.pixels[size_t(y) * row];
      uint8_t* to = &shown.pixels[size_t(y) * row];
      for (int x = changed.x0; x < changed.x1; ++x) {
        if (from[x * 4 + 3] < 128) {
          std::memset(to + x * 4, 0, 4);
        } else {
          std::memcpy(to + x * 4, from + x * 4, 3);
          to[x * 4 + 3] = 255;
        }
      }
    }
    use(number, shown.pixels.data(), row, outWidth, outHeight, changed, frame.page);
  }
}

// The pixels of a view, as an image of their own.
RgbaImage copyOf(const uint8_t* pixels, size_t stride, int width, int height) {
  RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  const size_t row = size_t(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(&out.pixels[size_t(y) * row], pixels + size_t(y) * stride, row);
  return out;
}

// The colours of the frames on their way to the writer. Only the pixels
// that differ from the frame before are looked at: the others keep the
// colours they were given, so that the frame handed on differs from the
// one before exactly where the frames differ, and the writer's page for
// it holds the colours of what changed. Changed pixels of more than 256
// colours are quantised among themselves. With a colour limit every
// frame shows colours of one table of at most that many: the table of
// the frame before while the changed pixels sit on it about as well as
// that frame's pixels did when it was made, else a new one for the whole
// frame.
struct ColourStage {
  int colors = 0;  // 0: no limit
  bool dither = false;
  std::vector<Rgb> shared;   // one table for every frame, when not empty
  RgbaImage target;          // the frame before as it came
  RgbaImage shown;           // the frame before as handed on
  std::vector<Rgb> palette;  // with a limit: the table of every colour shown
  double paletteError = -1;  // mean squared error a pixel had when it was made; < 0: none yet
  RgbaImage part;            // the changed pixels of one frame, the others transparent
  std::vector<std::pair<int, int>> spans;  // per row of the change: its first and past-last pixel
  bool turnedTransparent = false;          // a changed pixel is transparent
  PixelRect redrawn;                       // where `shown` changed with the last frame

  // Takes the next frame (see eachFrame()); `shown` is then the frame to
  // write.
  void take(const uint8_t* pixels, size_t stride, int width, int height, PixelRect hint) {
    const bool first = target.width != width || target.height != height || target.pixels.empty();
    const size_t row = size_t(width) * 4;
    PixelRect box{0, 0, width, height};
    redrawn = {};
    if (first) {
      target = copyOf(pixels, stride, width, height);
      shown = {width, height, std::vector<uint8_t>(target.pixels.size(), 0)};
      part = target;
      turnedTransparent = false;
      for (size_t i = 3; i < part.pixels.size() && !turnedTransparent; i += 4)
        turnedTransparent = part.pixels[i] == 0;
      palette.clear();
      paletteError = -1;
      spans.assign(size_t(height), {0, width});
    } else {
      hint.x0 = std::max(hint.x0, 0), hint.y0 = std::max(hint.y0, 0);
      hint.x1 = std::min(hint.x1, width), hint.y1 = std::min(hint.y1, height);
      if (hint.empty()) return;
      box = {width, height, 0, 0};
      spans.assign(size_t(height), {0, 0});
      const size_t bytes = size_t(hint.x1 - hint.x0) * 4;
      for (int y = hint.y0; y < hint.y1; ++y) {
        const uint8_t* now = pixels + size_t(y) * stride + size_t(hint.x0) * 4;
        const uint8_t* before = &target.pixels[size_t(y) * row + size_t(hint.x0) * 4];
        if (std::memcmp(now, before, bytes) == 0) continue;
        int a = 0, b = hint.x1 - hint.x0 - 1;
        while (std::memcmp(now + size_t(a) * 4, before + size_t(a) * 4, 4) == 0) ++a;
        while (std::memcmp(now + size_t(b) * 4, before + size_t(b) * 4, 4) == 0) --b;
        spans[size_t(y)] = {hint.x0 + a, hint.x0 + b + 1};
        box.x0 = std::min(box.x0, hint.x0 + a), box.x1 = std::max(box.x1, hint.x0 + b + 1);
        box.y0 = std::min(box.y0, y), box.y1 = std::max(box.y1, y + 1);
      }
      if (box.empty()) return;
      // The changed pixels into `part`, and into `target`.
      const int w = box.x1 - box.x0;
      part.width = w;
      part.height = box.y1 - box.y0;
      part.pixels.assign(size_t(w) * size_t(part.height) * 4, 0);
      turnedTransparent = false;
      for (int y = box.y0; y < box.y1; ++y) {
        const auto [x0, x1] = spans[size_t(y)];
        const uint8_t* now = pixels + size_t(y) * stride;
        uint8_t* before = &target.pixels[size_t(y) * row];
        uint8_t* to = &part.pixels[size_t(y - box.y0) * size_t(w) * 4];
        bool cleared = false;
        for (int x = x0; x < x1; ++x) {
          uint32_t v, b;
          std::memcpy(&v, now + x * 4, 4);
          std::memcpy(&b, before + x * 4, 4);
          if (v == b) continue;
          std::memcpy(before + x * 4, &v, 4);
          std::memcpy(to + (x - box.x0) * 4, &v, 4);
          cleared |= now[x * 4 + 3] == 0;
        }
        turnedTransparent |= cleared;
      }
    }
    redrawn = box;
    if (!reduceColours(first)) {  // `shown` made whole
      redrawn = {0, 0, width, height};
      return;
    }
    // The changed pixels, with their colours, into the frame shown.
    for (int y = box.y0; y < box.y1; ++y) {
      const auto [x0, x1] = spans[size_t(y)];
      const uint8_t* from = &part.pixels[size_t(y - box.y0) * size_t(part.width) * 4];
      const uint8_t* now = &target.pixels[size_t(y) * row];
      uint8_t* to = &shown.pixels[size_t(y) * row];
      // Opaque as 255 (the bytes of one pixel, whatever the machine's
      // order, with the alpha byte set).
      uint32_t opaque = 0;
      std::memset(reinterpret_cast<uint8_t*>(&opaque) + 3, 0xFF, 1);
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = from + (x - box.x0) * 4;
        if (p[3] != 0) {
          uint32_t v;
          std::memcpy(&v, p, 4);
          v |= opaque;
          std::memcpy(to + x * 4, &v, 4);
        } else if (now[x * 4 + 3] == 0) {
          std::memset(to + x * 4, 0, 4);
        }
      }
    }
  }

  // The colours of `part` as they are to be shown; false when `shown` was
  // made whole instead (a new table for the whole frame).
  bool reduceColours(bool first) {
    if (!shared.empty()) {
      mapToPalette(part, shared, dither);
      return true;
    }
    if (colors == 0) {
      if (opaqueColoursUpTo(part, 256) <= 256) return true;
      ColourCounts counts;
      countColours(counts, part);
      // Leave a slot for the transparency of the page that draws them.
      mapToPalette(part, paletteFor(counts, 255), false);
      return true;
    }
    if (!first && paletteError >= 0) {
      // The table of the frame before, if the changed pixels sit on it
      // about as well as that frame's pixels did; a changed transparent
      // pixel needs a slot beside it.
      if (int(palette.size()) < colors || !turnedTransparent) {
        // (`part` is not needed again when the table does not do.)
        size_t opaque = 0;
        const double error = mapToPalette(part, palette, dither, &opaque);
        if (opaque == 0 || error <= (paletteError * 1.25) * double(opaque)) return true;
      }
    }
    ColourCounts counts;
    countColours(counts, target);
    const int room = colors - (counts.anyTransparent ? 1 : 0);
    palette = paletteFor(counts, room);
    shown = target;
    size_t opaque = 0;
    const double error = mapToPalette(shown, palette, dither && !countsFit(counts, room), &opaque);
    paletteError = opaque > 0 ? error / double(opaque) : 0;
    return false;
  }
};

}  // namespace

void transformFile(const std::filesystem::path& input, const std::filesystem::path& output,
                   const TransformOptions& options) {
  std::string message;
  const int32_t status = tryTransformFile(input, output, options, &message);
  if (status != GIF_OK) throw Error(status, message);
}

int32_t tryTransformFile(const std::filesystem::path& input, const std::filesystem::path& output,
                         const TransformOptions& options, std::string* message) try {
  Job job{options, {}, {}, {}, {}, false};
  std::error_code same;
  if (std::filesystem::equivalent(input, output, same))
    stop(GIF_E_CREATE, output.string() + " is the input; it was not written");
  DescribeOptions describe;
  describe.tolerant = options.read.tolerant;
  describe.withLoadFields = false;
  int32_t status = tryDescribe(input, job.file, describe);
  if (status != GIF_OK) stop(status, input.string() + ": " + statusText(status));
  if (!withinBudget(uint64_t(job.file.screenWidth), uint64_t(job.file.screenHeight),
                    options.read.maxPixels))
    stop(kErrorTooLarge, input.string() + ": a screen of " +
                             sizeText(job.file.screenWidth, job.file.screenHeight) +
                             " is beyond the pixel budget");
  checkOptions(job, input);
  job.globalDepth = job.file.hasGlobalPalette ? std::max(fileDepth(input), 1) : 8;

  FrameWriter out;
  out.path = output;
  if (job.file.loopCount) out.settings.loop = uint16_t(*job.file.loopCount);
  out.settings.closing = job.file.closingComment;
  out.planned.screenWidth = job.size.width;
  out.planned.screenHeight = job.size.height;
  // Once writing has begun, the file is removed again when the job fails.
  struct RemoveUnlessDone {
    const FrameWriter& out;
    bool done = false;
    ~RemoveUnlessDone() {
      std::error_code error;
      if (out.opened && !done) std::filesystem::remove(out.path, error);
    }
  } cleanup{out};

  const bool pixelsChange = job.resize || options.colors != 0 || options.reverse;
  if (!pixelsChange && options.frames.empty()) {
    cropStored(job, input, out);
    cleanup.done = true;
    return GIF_OK;
  }
  // Fewer colours of a file whose pages show few enough already change no
  // pixel: its stored pages are kept, as a crop alone keeps them.
  if (!job.resize && !options.reverse && options.frames.empty() && options.colors != 0 &&
      !options.sharedPalette) {
    if (cropStored(job, input, out, options.colors)) {
      cleanup.done = true;
      return GIF_OK;
    }
    out.writer.close();
  }

  // One table for the whole animation: the frames counted first.
  ColourStage stage;
  stage.colors = options.colors;
  stage.dither = options.dither;
  if (options.colors != 0 && options.sharedPalette) {
    ColourCounts counts;
    eachFrame(job, input,
              [&](int, const uint8_t* pixels, size_t stride, int width, int height, PixelRect,
                  const Page&) { countColours(counts, copyOf(pixels, stride, width, height)); });
    const bool transparent = counts.anyTransparent;
    stage.shared = paletteFor(counts, options.colors - (transparent ? 1 : 0));
    out.planned.globalTable = stage.shared;
  }

  std::optional<ReverseStore> reversed;
  if (options.reverse) reversed.emplace(options.temporaryFolder);
  out.openFrames();
  eachFrame(job, input,
            [&](int number, const uint8_t* pixels, size_t stride, int width, int height,
                PixelRect changed, const Page& page) {
              stage.take(pixels, stride, width, height, changed);
              FrameOut frame;
              frame.delay = scaleDelay(page.delay, options.speed);
              frame.userInput = page.userInput;
              frame.comment = job.file.pages[size_t(number - 1)].comment;
              if (reversed) {
                frame.image = stage.shown;
                reversed->add(std::move(frame));
              } else {
                out.addShown(stage.shown, stage.redrawn, frame);
              }
            });
  if (reversed) reversed->replay(out);
  out.finish();
  cleanup.done = true;
  return GIF_OK;
} catch (const JobFailure& failure) {
  if (message) *message = failure.message;
  return failure.status;
} catch (const Error& error) {
  if (message) *message = error.what();
  return error.status();
} catch (const std::bad_alloc&) {
  if (message) *message = "out of memory";
  return GIF_E_NOMEM;
} catch (const std::filesystem::filesystem_error& error) {
  if (message) *message = error.what();
  return GIF_E_WRITE;
}

}  // namespace pellgif
