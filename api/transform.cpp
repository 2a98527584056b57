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
// most 256 colours, reduced by this library's quantiser where it had more.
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
    const int32_t status = frames.tryOpen(path, planned);
    if (status != GIF_OK) stop(status, path.string() + ": " + statusText(status));
  }

  void add(FrameOut frame) {
    if (!frame.indexed) frame.indexed = quantizeImage(frame.image, QuantizeOptions{256, false});
    next.image = toRgba(*frame.indexed);
    next.delay = frame.delay;
    next.userInput = frame.userInput;
    next.comment = std::move(frame.comment);
    const int32_t status = frames.tryAdd(next);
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
void cropStored(Job& job, const std::filesystem::path& input, FrameWriter& out) {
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
}

}  // namespace

namespace {

// Each kept frame, composited, through crop and resize; `use` takes it
// with its number (from 1).
template <typename Use>
void eachFrame(Job& job, const std::filesystem::path& input, Use&& use) {
  FrameReader reader;
  int32_t status = reader.tryOpen(input, job.options.read);
  if (status != GIF_OK) stop(status, input.string() + ": " + statusText(status));
  const bool crop =
      job.crop.width != job.file.screenWidth || job.crop.height != job.file.screenHeight;
  Frame frame;
  for (int number = 1; number <= job.file.pageCount(); ++number) {
    // Frames that are not kept are still drawn: the kept ones after them
    // show what they left. Only their pages' indices are not needed.
    status = reader.tryNext(frame.image, &frame.page, false);
    if (status != GIF_OK)
      stop(status, input.string() + ": page " + std::to_string(number) + ": " + statusText(status));
    if (!job.keep[size_t(number - 1)]) continue;
    RgbaImage image = crop ? cropImage(frame.image, job.crop) : frame.image;
    if (job.resize) {
      image = resizeImage(image, job.size.width, job.size.height, job.options.filter);
      thresholdAlpha(image);
    }
    use(number, std::move(image), frame.page);
  }
}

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

  // One table for the whole animation: the frames counted first.
  std::vector<Rgb> shared;
  bool sharedTransparent = false;
  if (options.colors != 0 && options.sharedPalette) {
    ColourCounts counts;
    eachFrame(job, input, [&](int, RgbaImage image, const Page&) { countColours(counts, image); });
    sharedTransparent = counts.anyTransparent;
    shared = paletteFor(counts, options.colors - (sharedTransparent ? 1 : 0));
    out.planned.globalTable = shared;
  }

  std::optional<ReverseStore> reversed;
  if (options.reverse) reversed.emplace(options.temporaryFolder);
  out.openFrames();
  eachFrame(job, input, [&](int number, RgbaImage image, const Page& page) {
    FrameOut frame;
    frame.delay = scaleDelay(page.delay, options.speed);
    frame.userInput = page.userInput;
    frame.comment = job.file.pages[size_t(number - 1)].comment;
    if (!shared.empty()) {
      frame.indexed = remapImage(image, shared, options.dither);
    } else if (options.colors != 0) {
      frame.indexed = quantizeImage(image, QuantizeOptions{options.colors, options.dither});
    } else {
      frame.image = std::move(image);
    }
    if (reversed)
      reversed->add(std::move(frame));
    else
      out.add(std::move(frame));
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
