// pellgif: the command-line tool over the GIF filter. It describes files
// (info), writes pages as PNG (extract, also coalesced as a browser shows
// them), builds files from PNG frames (create), and edits files: adds,
// replaces or deletes a page, prints a page's comment. The filter does the
// GIF work through the host library; this file parses the command line,
// converts between RGBA and indexed pages, and runs every change of an
// existing file on a copy that replaces it only after it succeeded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "pages.h"
#include "png_io.h"
#include "quantize.h"
#include "safe_file.h"

namespace {

using pellgif_tool::IndexedFrame;
using pellhost::RgbaImage;
using pellhost::toRgba;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ---- messages ---------------------------------------------------------

void fail(const std::string& message) { std::fprintf(stderr, "pellgif: %s\n", message.c_str()); }

std::string describeStatus(int32_t status) {
  std::string text;
  switch (status) {
    case GIF_E_NOMEM:
      text = "not enough memory";
      break;
    case GIF_E_WRITE:
      text = "a block could not be written";
      break;
    case GIF_E_READ:
      text = "the file is cut short or cannot be read";
      break;
    case GIF_E_FORMAT:
      text = "not a GIF file, or a damaged one";
      break;
    case GIF_E_OPEN:
      text = "cannot open the file";
      break;
    case GIF_E_CREATE:
      text = "cannot create or write the file";
      break;
    case GIF_E_BPP:
      text = "unsupported bits per pixel";
      break;
    case GIF_E_LZW:
      text = "corrupt image data";
      break;
    case GIF_E_NOPAGE:
      text = "no such page";
      break;
    default:
      text = "failed";
      break;
  }
  return text + " (" + pellhost::statusText(status) + ")";
}

// Damaged files can often be read in part.
std::string tolerantHint(int32_t status, bool tolerant) {
  bool damaged = status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
  return damaged && !tolerant ? "; --tolerant reads what it can" : "";
}

// A clear reason when `path` cannot be read, before the filter is asked.
bool checkReadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  if (!regular) fail("cannot read " + path + ": it is a folder");
  return regular;
}

class Progress {
 public:
  Progress(const char* what, int total)
      : what_(what), total_(total), shown_(isatty(2) && total > 1) {}
  ~Progress() {
    if (shown_ && drawn_) std::fputc('\n', stderr);
  }
  void step(int done) {
    if (!shown_) return;
    std::fprintf(stderr, "\rpellgif: %s %d of %d", what_, done, total_);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  const char* what_;
  int total_;
  bool shown_;
  bool drawn_ = false;
};

// ---- command line -----------------------------------------------------

struct OptionSpec {
  const char* name;  // "--delay"
  bool takesValue;
};

struct Arguments {
  std::map<std::string, std::string> values;  // last one given wins
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& get(const std::string& name) const { return values.at(name); }
};

// Options may stand anywhere; "--" ends them. "-o" is "--output".
bool parseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                    Arguments& out, const std::string& command) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-o") arg = "--output";
    std::string name = arg, value;
    bool inlineValue = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    auto known = std::find_if(specs.begin(), specs.end(),
                              [&](const OptionSpec& s) { return name == s.name; });
    if (known == specs.end()) {
      fail("unknown option " + name + " for '" + command + "' (see pellgif help " + command + ")");
      return false;
    }
    if (known->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) {
        fail("option " + name + " needs a value");
        return false;
      }
      value = args[++i];
    } else if (!known->takesValue && inlineValue) {
      fail("option " + name + " takes no value");
      return false;
    }
    out.values[name] = value;
  }
  return true;
}

bool parseNumber(const std::string& text, long min, long max, long& out, const std::string& what) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    fail(what + " must be a whole number from " + std::to_string(min) + " to " +
         std::to_string(max) + ", not '" + text + "'");
    return false;
  }
  out = value;
  return true;
}

// ---- help -------------------------------------------------------------

const std::map<std::string, std::string>& helpTexts() {
  static const std::map<std::string, std::string> texts = {
      {"info",
       "pellgif info [--json] [--tolerant] FILE...\n"
       "  Describes every page of each FILE: size, bits per pixel, compression,\n"
       "  page number and count, logical screen, loop count, global palette,\n"
       "  the page's position, delay (ms), disposal, transparent index and comment.\n"
       "  --json      one JSON object per file, one per line\n"
       "  --tolerant  read damaged files as far as they go\n"},
      {"extract",
       "pellgif extract FILE [--page N | --all] [--coalesce] [--tolerant] -o OUT\n"
       "  Writes a page as a PNG: the page's own rectangle in its palette's colours,\n"
       "  the transparent index as alpha 0.\n"
       "  --page N    the page to write (default 1)\n"
       "  --all       every page; OUT holds one %d for the page number\n"
       "  --coalesce  the page as a browser shows it: a logical screen that starts\n"
       "              transparent, each page drawn at its position and disposed\n"
       "              by its disposal method before the next\n"
       "  -o, --output OUT   never the input FILE; each PNG is written beside OUT and\n"
       "              renamed into place, so a failed write leaves OUT as it was\n"},
      {"create",
       "pellgif create -o OUT.gif [options] FRAME...\n"
       "  Builds a GIF with one page per PNG FRAME. Frames of 256 colours or fewer\n"
       "  keep their colours; others are quantised. Alpha 0 becomes the transparent\n"
       "  index; other alpha values count as opaque.\n"
       "  --delay MS         delay of every page in milliseconds (10 ms steps)\n"
       "  --loop N           looping block with loop count N (0: forever)\n"
       "  --interlace        write the pages interlaced\n"
       "  --comment TEXT     a comment before the first page\n"
       "  --disposal N       disposal method 0 to 7 of every page\n"
       "  --global-palette   one palette for all frames, written as the global table\n"},
      {"add",
       "pellgif add FILE FRAME [--at N | --replace N] [options]\n"
       "  Adds the PNG FRAME to FILE as its last page, as page N (--at), or in place\n"
       "  of page N (--replace). Pages are numbered as info shows them. The frame\n"
       "  keeps its colours, with the bits per pixel they need; a frame of more than\n"
       "  256 colours is quantised.\n"
       "  A file keeps each text page with the image after it, so that:\n"
       "  --at N puts the frame in front of page N when N is 1 or page N-1 is an\n"
       "  image (page N may be a text page); --replace N takes an image page that\n"
       "  does not follow a text page; in a file that ends with a text page a frame\n"
       "  can only be added last. Other placements are refused.\n"
       "  --delay MS, --interlace, --comment TEXT, --disposal N as for create\n"},
      {"delete",
       "pellgif delete FILE PAGE\n"
       "  Deletes page PAGE (from 1 as info numbers them, or 'last') of FILE. Only an\n"
       "  image page that does not follow a text page can be deleted (the file keeps\n"
       "  a text page with the image after it), and never the only image.\n"},
      {"comment",
       "pellgif comment FILE [--page N]\n"
       "  Prints the bytes of the comment in effect at page N (default 1) as they\n"
       "  stand in the file; nothing when there is none.\n"},
      {"help",
       "pellgif help [SUBCOMMAND]\n"
       "  Describes every subcommand, or one.\n"},
  };
  return texts;
}

void printHelp(FILE* to) {
  std::fprintf(to,
               "pellgif: describe, extract, create and edit GIF files\n"
               "Options may stand before or after the file names; '--' ends them.\n"
               "Edits of an existing file work on a copy that replaces the file only when\n"
               "the edit succeeded; a file named through a symbolic link is edited where\n"
               "the link points, and the link stays.\n\n");
  for (const char* name : {"info", "extract", "create", "add", "delete", "comment", "help"})
    std::fprintf(to, "%s\n", helpTexts().at(name).c_str());
  std::fprintf(to, "Frames of more than 256 colours: %s\n",
               pellgif_tool::canQuantize() ? "quantised with libimagequant"
                                           : "refused (this build has no libimagequant)");
}

int commandHelp(const std::vector<std::string>& args) {
  if (args.empty()) {
    printHelp(stdout);
    return kExitOk;
  }
  auto it = helpTexts().find(args[0]);
  if (it == helpTexts().end()) {
    fail("no subcommand '" + args[0] + "' (see pellgif --help)");
    return kExitUsage;
  }
  std::fputs(it->second.c_str(), stdout);
  return kExitOk;
}

// ---- text forms ---------------------------------------------------------

// Length of the UTF-8 sequence at `at`, or 0 when it is not valid UTF-8.
size_t utf8Length(const std::string& s, size_t at) {
  auto byte = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t lead = byte(at);
  size_t n = lead < 0x80                    ? 1
             : lead >= 0xC2 && lead <= 0xDF ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  if (n == 3) {
    if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;  // surrogate
  }
  if (n == 4) {
    if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
    if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
  }
  return n;
}

// A JSON string: valid UTF-8 as it stands, control characters escaped, and
// each byte that is not UTF-8 as the code point of the same value
// (\u00XX), so that the text stays valid JSON.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char buffer[8];
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    size_t n = utf8Length(s, i);
    if (n == 0) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
          } else {
            out += char(c);
          }
      }
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

// A quoted form for the terminal: printable UTF-8 as it stands, the rest
// as C escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  char buffer[8];
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    size_t n = utf8Length(s, i);
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (n == 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
    ++i;
  }
  return out + "\"";
}

std::string jsonOptional(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "null";
}

void printJson(const std::string& path, const pellhost::FileDescription& d) {
  std::string out = "{\"file\":" + jsonString(path);
  out += ",\"screen\":{\"width\":" + std::to_string(d.screen.width) +
         ",\"height\":" + std::to_string(d.screen.height) + "}";
  out += ",\"loopCount\":" + jsonOptional(d.loopCount);
  out += std::string(",\"globalPalette\":") + (d.hasGlobalPalette ? "true" : "false");
  if (d.hasGlobalPalette) out += ",\"backgroundIndex\":" + std::to_string(d.backgroundIndex);
  out += ",\"pageCount\":" + std::to_string(d.pageCount);
  out += ",\"pages\":[";
  for (size_t i = 0; i < d.pages.size(); ++i) {
    const pellhost::PageInfo& p = d.pages[i];
    if (i) out += ",";
    out += "{\"page\":" + std::to_string(p.page) + ",\"width\":" + std::to_string(p.width) +
           ",\"height\":" + std::to_string(p.height) +
           ",\"bitsPerPixel\":" + std::to_string(p.bitsPerPixel) +
           ",\"compression\":" + jsonString(p.compression) +
           ",\"interlaced\":" + (p.interlaced ? "true" : "false") +
           ",\"text\":" + (p.text ? "true" : "false") +
           ",\"comment\":" + (p.comment ? jsonString(*p.comment) : "null") +
           ",\"left\":" + std::to_string(p.left) + ",\"top\":" + std::to_string(p.top) +
           ",\"delay\":" + std::to_string(p.delay) + ",\"disposal\":" + std::to_string(p.disposal) +
           ",\"transparentIndex\":" + jsonOptional(p.transparentIndex) +
           ",\"userInput\":" + (p.userInput ? "true" : "false") + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

void printText(const std::string& path, const pellhost::FileDescription& d) {
  std::string loop = !d.loopCount        ? "none"
                     : *d.loopCount == 0 ? "0 (forever)"
                                         : std::to_string(*d.loopCount);
  std::printf("%s: %d page%s, screen %dx%d, loop count %s, global palette %s\n", path.c_str(),
              d.pageCount, d.pageCount == 1 ? "" : "s", d.screen.width, d.screen.height,
              loop.c_str(),
              d.hasGlobalPalette
                  ? ("yes (background index " + std::to_string(d.backgroundIndex) + ")").c_str()
                  : "no");
  for (const pellhost::PageInfo& p : d.pages) {
    std::string transparent = p.transparentIndex ? std::to_string(*p.transparentIndex) : "none";
    std::printf(
        "  page %d of %d: %dx%d at %d,%d, %d bits per pixel, %s%s, delay %d ms, disposal %d, "
        "transparent index %s%s\n",
        p.page, d.pageCount, p.width, p.height, p.left, p.top, p.bitsPerPixel,
        p.compression.c_str(), p.text ? " (text)" : "", p.delay, p.disposal, transparent.c_str(),
        p.userInput ? ", waits for user input" : "");
    std::printf("    comment: %s\n", p.comment ? quoted(*p.comment).c_str() : "none");
  }
}

int commandInfo(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {{"--json", false}, {"--tolerant", false}}, a, "info"))
    return kExitUsage;
  if (a.positional.empty()) {
    fail("info needs at least one FILE (see pellgif help info)");
    return kExitUsage;
  }
  int result = kExitOk;
  for (const std::string& path : a.positional) {
    if (!checkReadable(path)) {
      result = kExitFailure;
      continue;
    }
    pellhost::FileDescription description;
    pellhost::DescribeOptions options;
    options.tolerant = a.has("--tolerant");
    int32_t status = pellhost::describe(path, description, options);
    if (status != GIF_OK) {
      fail(path + ": " + describeStatus(status) + tolerantHint(status, options.tolerant));
      result = kExitFailure;
      continue;
    }
    if (a.has("--json"))
      printJson(path, description);
    else
      printText(path, description);
  }
  std::fflush(stdout);
  return result;
}

// ---- extract ------------------------------------------------------------

// Exactly one %d and no other % directive.
bool validPattern(const std::string& pattern) {
  size_t count = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      ++count;
      ++i;
    } else {
      return false;
    }
  }
  return count == 1;
}

std::string fillPattern(const std::string& pattern, int page) {
  size_t at = pattern.find("%d");
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

// A device or a pipe (such as /dev/stdout) is written as it stands; a
// file is written to a temporary file beside it that is renamed into
// place, so that a failed write leaves whatever was there before and no
// half-written PNG.
bool writeOutput(const std::string& path, const RgbaImage& image) {
  std::string error;
  if (image.width < 1 || image.height < 1) {
    fail("cannot write " + path + ": the page has no pixels");
    return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    if (pellgif_tool::writePng(path, image, error)) return true;
    fail("cannot write " + path + ": " + error);
    return false;
  }
  bool ok = pellgif_tool::replaceSafely(
      path, false,
      [&](const std::string& temporary, std::string& workError) {
        if (pellgif_tool::writePng(temporary, image, workError)) return true;
        workError = "cannot write " + path + ": " + workError;
        return false;
      },
      error, false);
  if (!ok) fail(error);
  return ok;
}

// True when `output` names the file `input` stands for, through any name
// or link.
bool namesFile(const std::string& output, const struct stat& input) {
  struct stat st {};
  return stat(output.c_str(), &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

int commandExtract(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--page", true},
                       {"--all", false},
                       {"--coalesce", false},
                       {"--tolerant", false},
                       {"--output", true}},
                      a, "extract"))
    return kExitUsage;
  if (a.positional.size() != 1) {
    fail("extract needs exactly one FILE (see pellgif help extract)");
    return kExitUsage;
  }
  if (!a.has("--output")) {
    fail("extract needs -o OUT");
    return kExitUsage;
  }
  if (a.has("--all") && a.has("--page")) {
    fail("--all and --page exclude each other");
    return kExitUsage;
  }
  const std::string& path = a.positional[0];
  const std::string& output = a.get("--output");
  const bool all = a.has("--all");
  if (all && !validPattern(output)) {
    fail("with --all, OUT must hold exactly one %d (the page number) and no other %: '" + output +
         "'");
    return kExitUsage;
  }
  long wanted = 1;
  if (a.has("--page") && !parseNumber(a.get("--page"), 1, 32767, wanted, "--page"))
    return kExitUsage;
  if (!checkReadable(path)) return kExitFailure;

  const bool coalesce = a.has("--coalesce");
  const bool tolerant = a.has("--tolerant");
  pellhost::FrameReader frames;
  pellhost::PageReader pages;
  int32_t status = coalesce ? frames.open(path, {tolerant}) : pages.open(path, {tolerant});
  const pellhost::FileDescription& description = coalesce ? frames.file() : pages.file();
  if (status != GIF_OK) {
    fail(path + ": " + describeStatus(status) + tolerantHint(status, tolerant));
    return kExitFailure;
  }
  if (wanted > description.pageCount) {
    fail(path + ": no page " + std::to_string(wanted) + " (the file has " +
         std::to_string(description.pageCount) + ")");
    return kExitFailure;
  }
  // Writing over the file being read would destroy it before its later
  // pages are read; every output is checked before the first is written.
  struct stat input {};
  if (stat(path.c_str(), &input) == 0) {
    for (int page = all ? 1 : int(wanted); page <= (all ? description.pageCount : int(wanted));
         ++page) {
      const std::string target = all ? fillPattern(output, page) : output;
      if (namesFile(target, input)) {
        fail(target + " is the input file " + path + "; nothing was written");
        return kExitUsage;
      }
    }
  }
  const int last = all ? description.pageCount : int(wanted);
  const int first = (all || coalesce) ? 1 : int(wanted);
  Progress progress("extracting page", all ? last : 0);
  for (int page = first; page <= last; ++page) {
    RgbaImage frame;
    if (coalesce) {
      status = frames.next(frame);
    } else {
      pellhost::Image image;
      status = pages.load(page, image);
      if (status == GIF_OK) frame = toRgba(image);
    }
    if (status != GIF_OK) {
      fail(path + ": page " + std::to_string(page) + ": " + describeStatus(status) +
           tolerantHint(status, tolerant));
      return kExitFailure;
    }
    const bool write = all || page == last;
    const std::string target = all ? fillPattern(output, page) : output;
    if (write && !writeOutput(target, frame)) return kExitFailure;
    if (all) progress.step(page);
  }
  return kExitOk;
}

// ---- create and add -------------------------------------------------------

struct PageOptions {
  int delay = 0;
  int disposal = 0;
  bool interlace = false;
  std::optional<std::string> comment;
};

bool parsePageOptions(const Arguments& a, PageOptions& out) {
  long value = 0;
  if (a.has("--delay")) {
    if (!parseNumber(a.get("--delay"), 0, 655350, value, "--delay")) return false;
    out.delay = int(value);
  }
  if (a.has("--disposal")) {
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return false;
    out.disposal = int(value);
  }
  out.interlace = a.has("--interlace");
  if (a.has("--comment")) out.comment = a.get("--comment");
  return true;
}

bool readFrame(const std::string& path, RgbaImage& frame) {
  if (!checkReadable(path)) return false;
  std::string error;
  if (!pellgif_tool::readPng(path, frame, error)) {
    fail("cannot read " + path + " as PNG: " + error);
    return false;
  }
  return true;
}

pellhost::Image toPage(const IndexedFrame& frame, const PageOptions& options) {
  pellhost::Image image;
  image.width = frame.width;
  image.height = frame.height;
  image.indices = frame.indices;
  for (const pellhost::Rgb& c : frame.palette) image.palette.push_back({c.blue, c.green, c.red, 0});
  image.colorCount = int(image.palette.size());
  image.delay = options.delay;
  image.disposal = options.disposal;
  image.transparentIndex = frame.transparentIndex;
  return image;
}

int colorsOf(const IndexedFrame& frame) { return std::max(int(frame.palette.size()), 1); }

const std::vector<OptionSpec> kPageOptionSpecs = {
    {"--delay", true}, {"--interlace", false}, {"--comment", true}, {"--disposal", true}};

int commandCreate(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--output", true}, {"--loop", true}, {"--global-palette", false}});
  Arguments a;
  if (!parseArguments(args, specs, a, "create")) return kExitUsage;
  PageOptions pageOptions;
  if (!parsePageOptions(a, pageOptions)) return kExitUsage;
  if (!a.has("--output")) {
    fail("create needs -o OUT.gif");
    return kExitUsage;
  }
  if (a.positional.empty()) {
    fail("create needs at least one FRAME (see pellgif help create)");
    return kExitUsage;
  }
  std::optional<uint16_t> loop;
  if (a.has("--loop")) {
    long value = 0;
    if (!parseNumber(a.get("--loop"), 0, 65535, value, "--loop")) return kExitUsage;
    loop = uint16_t(value);
  }
  const bool shared = a.has("--global-palette");
  std::vector<RgbaImage> frames(a.positional.size());
  for (size_t i = 0; i < frames.size(); ++i)
    if (!readFrame(a.positional[i], frames[i])) return kExitFailure;
  std::vector<IndexedFrame> indexed;
  std::string error;
  if (!pellgif_tool::indexFrames(frames, 256, shared, indexed, error)) {
    fail(error);
    return kExitFailure;
  }
  frames.clear();
  // Every page takes the depth its most colourful frame needs: a shared
  // global table needs one depth for all pages, and the screen descriptor
  // then states the depth of every page.
  int depth = 1, screenWidth = 0, screenHeight = 0;
  for (const IndexedFrame& frame : indexed) {
    depth = std::max(depth, pellhost::bitsForCount(colorsOf(frame)));
    screenWidth = std::max(screenWidth, frame.width);
    screenHeight = std::max(screenHeight, frame.height);
  }
  const std::string& output = a.get("--output");
  Progress progress("writing page", int(indexed.size()));
  bool ok = pellgif_tool::replaceSafely(
      output, false,
      [&](const std::string& temporary, std::string& workError) {
        pellhost::PageWriter writer;
        writer.open(temporary);
        for (size_t i = 0; i < indexed.size(); ++i) {
          pellhost::SaveOptions save;
          save.bitsPerPixel = depth;
          save.append = i > 0;
          save.interlace = pageOptions.interlace;
          save.screenWidth = screenWidth;
          save.screenHeight = screenHeight;
          if (i == 0) {
            save.loop = loop;
            save.comment = pageOptions.comment;
            save.globalPalette = shared;
          }
          int32_t status = writer.append(toPage(indexed[i], pageOptions), save);
          if (status != GIF_OK) {
            workError = "cannot write " + output + " (page " + std::to_string(i + 1) +
                        "): " + describeStatus(status);
            return false;
          }
          progress.step(int(i + 1));
        }
        pellhost::FileDescription check;
        pellhost::DescribeOptions options;
        options.withComments = false;
        int32_t status = pellhost::describe(temporary, check, options);
        if (status != GIF_OK || check.pageCount != int(indexed.size())) {
          workError = "the written file does not read back as " + std::to_string(indexed.size()) +
                      " pages; " + output + " was not written";
          return false;
        }
        return true;
      },
      error);
  if (!ok) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

// ---- page numbers of edits ---------------------------------------------
//
// The tool numbers pages as info shows them, text pages included. The
// file's edits number images only, and the file keeps every block between
// two images (a text page among them) with the image after it; blocks
// after the last image go with any page moved in front of them. These
// helpers turn the user's page number into the image number of an edit and
// refuse the edits that would delete or move a text page along with it.

bool isTextPage(const pellhost::FileDescription& d, int page) {
  return page >= 1 && page <= int(d.pages.size()) && d.pages[size_t(page - 1)].text;
}

// Images among pages 1 .. page - 1.
int imagesBefore(const pellhost::FileDescription& d, int page) {
  int count = 0;
  for (int i = 0; i < page - 1 && i < int(d.pages.size()); ++i)
    if (!d.pages[size_t(i)].text) ++count;
  return count;
}

std::string pageText(int page) { return "page " + std::to_string(page); }

// The image number of page `page` to delete or replace, or 0 after a
// message. `doing` is "deleting" or "replacing".
int imageToEdit(const pellhost::FileDescription& d, const std::string& path, int page,
                const std::string& doing) {
  if (isTextPage(d, page)) {
    fail(path + ": " + pageText(page) + " is a text page; " + doing +
         " it is not supported; the file was not changed");
    return 0;
  }
  if (isTextPage(d, page - 1)) {
    fail(path + ": " + pageText(page - 1) + " is a text page, which the file keeps with " +
         pageText(page) + "; " + doing + " " + pageText(page) +
         " would remove it too; the file was not changed");
    return 0;
  }
  return imagesBefore(d, page) + 1;
}

// Checks that a page can be put at `page` (inserted, or in place of the
// page there when `replacing`) and gives its image number, or 0 after a
// message.
int imageToPlace(const pellhost::FileDescription& d, const std::string& path, int page,
                 bool replacing) {
  if (isTextPage(d, d.pageCount)) {
    fail(path + ": the file ends with a text page, which would move with the new page; a new " +
         "page can only be added last; the file was not changed");
    return 0;
  }
  if (replacing) return imageToEdit(d, path, page, "replacing");
  if (isTextPage(d, page - 1)) {
    fail(path + ": " + pageText(page - 1) + " is a text page, which the file keeps with the " +
         "image after it; a new page can go first, last or right after an image; the file " +
         "was not changed");
    return 0;
  }
  return imagesBefore(d, page) + 1;
}

// What an edit keeps of a page that it does not touch: all that info shows
// but the page number and the comment (which an edit may change).
bool samePage(const pellhost::PageInfo& a, const pellhost::PageInfo& b) {
  return a.text == b.text && a.width == b.width && a.height == b.height &&
         a.bitsPerPixel == b.bitsPerPixel && a.compression == b.compression && a.left == b.left &&
         a.top == b.top && a.delay == b.delay && a.disposal == b.disposal &&
         a.transparentIndex == b.transparentIndex && a.userInput == b.userInput;
}

// Describes an existing GIF before an edit; false with a message.
bool describeForEdit(const std::string& path, pellhost::FileDescription& description) {
  if (!checkReadable(path)) return false;
  pellhost::DescribeOptions options;
  options.withComments = false;
  int32_t status = pellhost::describe(path, description, options);
  if (status != GIF_OK) {
    fail(path + ": " + describeStatus(status) + "; the file was not changed");
    return false;
  }
  return true;
}

// After an edit: the copy reads back with the pages `expected`, in order:
// each a page of the file before the edit, which must be there as it was,
// or null where the new page `added` must stand and decode whole.
bool verifyEdit(const std::string& temporary, const pellhost::FileDescription& before,
                const std::vector<const pellhost::PageInfo*>& expected,
                const pellhost::Image* added, std::string& error) {
  pellhost::FileDescription check;
  pellhost::DescribeOptions options;
  options.withComments = false;
  int32_t status = pellhost::describe(temporary, check, options);
  if (status != GIF_OK) {
    error = "the edited file does not read back: " + describeStatus(status);
    return false;
  }
  if (check.pageCount != int(expected.size())) {
    error = "the edited file has " + std::to_string(check.pageCount) + " pages instead of " +
            std::to_string(expected.size());
    return false;
  }
  if (check.screen.width != before.screen.width || check.screen.height != before.screen.height ||
      check.loopCount != before.loopCount) {
    error = "the edited file's screen or loop count changed";
    return false;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const pellhost::PageInfo& got = check.pages[i];
    const int page = int(i + 1);
    if (expected[i]) {
      if (!samePage(got, *expected[i])) {
        error = "the edited file's " + pageText(page) + " is not the one expected";
        return false;
      }
      continue;
    }
    pellhost::Image image;
    if (!added || got.text || got.width != added->width || got.height != added->height ||
        (status = pellhost::loadPage(temporary, page, image)) != GIF_OK) {
      error = "the new page does not read back as " + pageText(page) +
              (status != GIF_OK ? ": " + describeStatus(status) : "");
      return false;
    }
  }
  return true;
}

// Runs `edit` on a copy of `path`, checks the copy against the pages
// expected of it, and puts it in place of the file only when both
// succeed; otherwise the file stays as it was.
int editSafely(const std::string& path, const pellhost::FileDescription& description,
               const std::vector<const pellhost::PageInfo*>& expected, const pellhost::Image* added,
               const std::function<int32_t(const std::string&)>& edit) {
  std::string error;
  bool ok = pellgif_tool::replaceSafely(
      path, true,
      [&](const std::string& temporary, std::string& workError) {
        int32_t status = edit(temporary);
        if (status != GIF_OK) {
          workError = path + ": " + describeStatus(status) + "; the file was not changed";
          return false;
        }
        if (!verifyEdit(temporary, description, expected, added, workError)) {
          workError = path + ": " + workError + "; the file was not changed";
          return false;
        }
        return true;
      },
      error);
  if (!ok) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

int commandAdd(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--at", true}, {"--replace", true}});
  Arguments a;
  if (!parseArguments(args, specs, a, "add")) return kExitUsage;
  PageOptions pageOptions;
  if (!parsePageOptions(a, pageOptions)) return kExitUsage;
  if (a.positional.size() != 2) {
    fail("add needs FILE and FRAME (see pellgif help add)");
    return kExitUsage;
  }
  if (a.has("--at") && a.has("--replace")) {
    fail("--at and --replace exclude each other");
    return kExitUsage;
  }
  const std::string& path = a.positional[0];
  pellhost::FileDescription description;
  if (!describeForEdit(path, description)) return kExitFailure;
  const int pages = description.pageCount;
  long target = pages + 1;
  pellhost::Placement placement = pellhost::Placement::End;
  if (a.has("--at")) {
    if (!parseNumber(a.get("--at"), 1, pages + 1, target, "--at")) return kExitUsage;
    if (target <= pages) placement = pellhost::Placement::Insert;
  } else if (a.has("--replace")) {
    if (!parseNumber(a.get("--replace"), 1, pages, target, "--replace")) return kExitUsage;
    placement = pellhost::Placement::Replace;
  }
  int imageNumber = imagesBefore(description, pages + 1) + 1;
  if (placement != pellhost::Placement::End) {
    imageNumber =
        imageToPlace(description, path, int(target), placement == pellhost::Placement::Replace);
    if (imageNumber == 0) return kExitFailure;
  }
  RgbaImage frame;
  if (!readFrame(a.positional[1], frame)) return kExitFailure;
  // A page added to a file may have a depth of its own (with its own
  // colour table), so the frame keeps every colour it has up to 256.
  std::vector<IndexedFrame> indexed;
  std::string error;
  if (!pellgif_tool::indexFrames({frame}, 256, false, indexed, error)) {
    fail(error);
    return kExitFailure;
  }
  const int depth = pellhost::bitsForCount(colorsOf(indexed[0]));
  pellhost::Image image = toPage(indexed[0], pageOptions);
  // The pages the edited file must hold; null marks the new one.
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages) expected.push_back(&p);
  if (placement == pellhost::Placement::End)
    expected.push_back(nullptr);
  else if (placement == pellhost::Placement::Insert)
    expected.insert(expected.begin() + (target - 1), nullptr);
  else
    expected[size_t(target - 1)] = nullptr;
  return editSafely(path, description, expected, &image, [&](const std::string& temporary) {
    pellhost::SaveOptions save;
    save.bitsPerPixel = depth;
    save.interlace = pageOptions.interlace;
    save.comment = pageOptions.comment;
    save.placement = placement;
    save.pageNumber = imageNumber;
    save.append = placement == pellhost::Placement::End;
    return pellhost::savePage(temporary, image, save);
  });
}

int commandDelete(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {}, a, "delete")) return kExitUsage;
  if (a.positional.size() != 2) {
    fail("delete needs FILE and PAGE (see pellgif help delete)");
    return kExitUsage;
  }
  const std::string& path = a.positional[0];
  pellhost::FileDescription description;
  if (!describeForEdit(path, description)) return kExitFailure;
  long page = description.pageCount;
  if (a.positional[1] != "last" &&
      !parseNumber(a.positional[1], 1, std::max(description.pageCount, 1), page, "PAGE"))
    return kExitUsage;
  const int imageNumber = imageToEdit(description, path, int(page), "deleting");
  if (imageNumber == 0) return kExitFailure;
  // Deleting the only image would leave a file without one, which no
  // reader takes as a GIF.
  if (imagesBefore(description, description.pageCount + 1) <= 1) {
    fail(path + " has only one image; deleting it would leave none; the file was not changed");
    return kExitFailure;
  }
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages)
    if (p.page != page) expected.push_back(&p);
  return editSafely(path, description, expected, nullptr, [&](const std::string& temporary) {
    return pellhost::deletePage(temporary, imageNumber);
  });
}

int commandComment(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {{"--page", true}}, a, "comment")) return kExitUsage;
  if (a.positional.size() != 1) {
    fail("comment needs exactly one FILE (see pellgif help comment)");
    return kExitUsage;
  }
  long page = 1;
  if (a.has("--page") && !parseNumber(a.get("--page"), 1, 32767, page, "--page")) return kExitUsage;
  const std::string& path = a.positional[0];
  if (!checkReadable(path)) return kExitFailure;
  pellhost::FileDescription description;
  pellhost::DescribeOptions options;
  options.withLoadFields = false;
  options.withComments = false;
  int32_t status = pellhost::describe(path, description, options);
  if (status != GIF_OK) {
    fail(path + ": " + describeStatus(status));
    return kExitFailure;
  }
  if (page > description.pageCount) {
    fail(path + ": no page " + std::to_string(page) + " (the file has " +
         std::to_string(description.pageCount) + ")");
    return kExitFailure;
  }
  std::optional<std::string> text;
  status = pellhost::comment(path, int(page), text);
  if (status != GIF_OK) {
    fail(path + ": " + describeStatus(status));
    return kExitFailure;
  }
  if (text && std::fwrite(text->data(), 1, text->size(), stdout) != text->size()) {
    fail("cannot write the comment to standard output");
    return kExitFailure;
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  pellgif_tool::installInterruptCleanup();
  if (args.empty()) {
    printHelp(stderr);
    return kExitUsage;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h") {
    printHelp(stdout);
    return kExitOk;
  }
  if (command == "help") return commandHelp(args);
  static const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"info", commandInfo}, {"extract", commandExtract}, {"create", commandCreate},
      {"add", commandAdd},   {"delete", commandDelete},   {"comment", commandComment}};
  auto it = commands.find(command);
  if (it == commands.end()) {
    fail("unknown subcommand '" + command + "' (see pellgif --help)");
    return kExitUsage;
  }
  // --help anywhere describes the subcommand, unless after "--".
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return commandHelp({command});
  }
  return it->second(args);
}
