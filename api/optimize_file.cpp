// The optimizer from a GIF file to a GIF file: the frames read coalesced,
// planned, written through the filter, and the closing comment put back.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "pellgif/optimize.hpp"
#include "pellgif/pipeline.hpp"

namespace pellgif {
namespace {

// Comment Extension blocks holding `text`, as the filter writes them.
std::vector<uint8_t> commentBlocks(const std::string& text) {
  std::vector<uint8_t> out{0x21, 0xFE};
  for (size_t at = 0; at < text.size(); at += 255) {
    const size_t length = std::min<size_t>(255, text.size() - at);
    out.push_back(uint8_t(length));
    out.insert(out.end(), text.begin() + std::ptrdiff_t(at),
               text.begin() + std::ptrdiff_t(at + length));
  }
  out.push_back(0);
  return out;
}

// Puts a comment in front of the trailer of the file the optimizer just
// wrote (whose last byte is the trailer).
bool addClosingComment(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < 1) return false;
  std::filesystem::resize_file(path, size - 1, ec);
  if (ec) return false;
  std::vector<uint8_t> tail = commentBlocks(text);
  tail.push_back(0x3B);
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
  file.close();
  return bool(file);
}

void say(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The coalesced frames of a GIF file, read again from the start on each
// rewind, with each page's timing and the comment in effect.
struct FileFrames {
  std::filesystem::path path;
  ReadOptions read;
  FileInfo described;  // the comments, from one describe
  std::optional<uint16_t> loop;
  FrameReader frames;
  Page stored;
  int page = 0;
};

FrameFeed fileFeed(FileFrames& source) {
  FrameFeed feed;
  feed.rewind = [&source]() -> int32_t {
    source.page = 0;
    source.frames = FrameReader{};
    const int32_t status = source.frames.tryOpen(source.path, source.read);
    if (status != GIF_OK) return status;
    if (source.frames.file().pageCount() > int(source.described.pages.size())) return GIF_E_FORMAT;
    return GIF_OK;
  };
  feed.next = [&source](FrameIn& frame, bool& done) -> int32_t {
    done = source.page >= source.frames.file().pageCount();
    if (done) return GIF_OK;
    const int32_t status = source.frames.tryNext(frame.image, &source.stored, false);
    if (status != GIF_OK) return status;
    frame.delay = source.stored.delay;
    frame.userInput = source.stored.userInput;
    frame.comment = source.described.pages[size_t(source.page)].comment;
    ++source.page;
    return GIF_OK;
  };
  return feed;
}

}  // namespace

int32_t tryReadAnimation(const std::filesystem::path& path, Animation& out,
                         std::optional<std::string>* closing, uint64_t maxPixels, int threads) {
  try {
    out = Animation{};
    FrameReader frames;
    ReadOptions read;
    read.maxPixels = maxPixels;
    read.threads = threads;
    int32_t status = frames.tryOpen(path, read);
    if (status != GIF_OK) return status;
    const FileInfo& d = frames.file();
    if (d.pageCount() < 1 || d.screenWidth < 1 || d.screenHeight < 1) return GIF_E_FORMAT;
    if (d.loopCount) out.loop = uint16_t(*d.loopCount);
    FileInfo described;
    DescribeOptions describeOptions;
    describeOptions.withLoadFields = false;
    status = tryDescribe(path, described, describeOptions);
    if (status != GIF_OK) return status;
    if (described.pages.size() < size_t(d.pageCount())) return GIF_E_FORMAT;
    if (closing) *closing = described.closingComment;
    out.width = d.screenWidth;
    out.height = d.screenHeight;
    RgbaImage frame;  // one buffer for every frame
    for (int page = 1; page <= d.pageCount(); ++page) {
      Page stored;
      status = frames.tryNext(frame, &stored, false);  // its timing only
      if (status != GIF_OK) return status;
      addFrame(out, frame, stored.delay, stored.userInput,
               described.pages[size_t(page - 1)].comment);
    }
    return GIF_OK;
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

int32_t tryOptimizeFile(const std::filesystem::path& input, const std::filesystem::path& output,
                        const OptimizeOptions& options, std::string* error) {
  try {
    std::error_code same;
    if (std::filesystem::equivalent(input, output, same)) {
      say(error, output.string() + " is the input");
      return GIF_E_CREATE;
    }
    FileFrames source;
    source.path = input;
    source.read.threads = options.threads;
    DescribeOptions describeOptions;
    describeOptions.withLoadFields = false;
    int32_t status = tryDescribe(input, source.described, describeOptions);
    if (status == GIF_OK) {
      FrameReader probe;
      status = probe.tryOpen(input, source.read);
      if (status == GIF_OK && (probe.file().pageCount() < 1 || probe.file().screenWidth < 1 ||
                               probe.file().screenHeight < 1))
        status = GIF_E_FORMAT;
      if (status == GIF_OK && probe.file().loopCount)
        source.loop = uint16_t(*probe.file().loopCount);
    }
    if (status != GIF_OK) {
      say(error, input.string() + " cannot be read as an animation");
      return status;
    }
    const std::optional<std::string> closing = source.described.closingComment;
    std::error_code ec;
    const auto original = std::filesystem::file_size(input, ec);
    uint64_t written = 0;
    std::string why;
    status = tryOptimizeFeed(fileFeed(source), output, options, source.loop, &why, &written,
                             ec ? 0 : uint64_t(original));
    if (status != GIF_OK) {
      say(error, why);
      return status;
    }
    if (!ec && written > original) {
      // Nothing smaller was found: the input itself is the answer.
      std::filesystem::remove(output, ec);
      std::filesystem::copy_file(input, output, ec);
      if (ec) {
        say(error, "cannot copy " + input.string() + ": " + ec.message());
        return GIF_E_WRITE;
      }
      return GIF_OK;
    }
    if (closing && !addClosingComment(output, *closing)) {
      say(error, "cannot write the closing comment of " + output.string());
      return GIF_E_WRITE;
    }
    return GIF_OK;
  } catch (const std::bad_alloc&) {
    say(error, "out of memory");
    return GIF_E_NOMEM;
  }
}

}  // namespace pellgif
