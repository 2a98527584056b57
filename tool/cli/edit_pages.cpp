#include "cli/edit_pages.h"

#include "cli/args.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "safe_file.h"

namespace pellgif_tool {

bool isTextPage(const pellhost::FileDescription& d, int page) {
  return page >= 1 && page <= int(d.pages.size()) && d.pages[size_t(page - 1)].text;
}

int imagesBefore(const pellhost::FileDescription& d, int page) {
  int count = 0;
  for (int i = 0; i < page - 1 && i < int(d.pages.size()); ++i)
    if (!d.pages[size_t(i)].text) ++count;
  return count;
}

std::string pageText(int page) { return "page " + std::to_string(page); }

std::vector<int> imagesInFront(const pellhost::FileDescription& d) {
  std::vector<int> inFront(d.pages.size() + 2, 0);
  for (size_t page = 2; page < inFront.size(); ++page)
    inFront[page] = inFront[page - 1] + (d.pages[page - 2].text ? 0 : 1);
  return inFront;
}

namespace {

// imageToEdit with `before` the images in front of `page`.
int imageToEditAfter(const pellhost::FileDescription& d, int before, const std::string& path,
                     int page, const std::string& doing) {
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
  return before + 1;
}

}  // namespace

int imageToEdit(const pellhost::FileDescription& d, const std::string& path, int page,
                const std::string& doing) {
  return imageToEditAfter(d, imagesBefore(d, page), path, page, doing);
}

int imageToEdit(const pellhost::FileDescription& d, const std::vector<int>& inFront,
                const std::string& path, int page, const std::string& doing) {
  const int before = page >= 1 && size_t(page) < inFront.size() ? inFront[size_t(page)] : 0;
  return imageToEditAfter(d, before, path, page, doing);
}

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

bool samePage(const pellhost::PageInfo& a, const pellhost::PageInfo& b) {
  return a.text == b.text && a.width == b.width && a.height == b.height &&
         a.bitsPerPixel == b.bitsPerPixel && a.compression == b.compression && a.left == b.left &&
         a.top == b.top && a.delay == b.delay && a.disposal == b.disposal &&
         a.transparentIndex == b.transparentIndex && a.userInput == b.userInput;
}

bool editableInput(const std::string& path, std::string& readable) {
  // Only a file can be replaced by its edited copy; a pipe or standard
  // input cannot be edited.
  if (isStreamInput(path)) {
    fail((path == "-" ? std::string("standard input") : path) +
         " is not a regular file; only a file can be edited");
    return false;
  }
  return openInput(path, readable);
}

bool describeForEdit(const std::string& path, pellhost::FileDescription& description) {
  std::string readable;
  if (!editableInput(path, readable)) return false;
  pellhost::DescribeOptions options;
  options.withComments = false;
  int32_t status = pellhost::describe(readable, description, options);
  if (status != GIF_OK) {
    fail(path + ": " + readFailure(description, status) + "; the file was not changed");
    return false;
  }
  return true;
}

bool verifyEdit(const std::string& temporary, const pellhost::FileDescription& before,
                const std::vector<const pellhost::PageInfo*>& expected,
                const pellhost::Image* added, std::string& error) {
  std::vector<const pellhost::Image*> pages;
  if (added) pages.push_back(added);
  return verifyEdit(temporary, before, expected, pages, error);
}

bool verifyEdit(const std::string& temporary, const pellhost::FileDescription& before,
                const std::vector<const pellhost::PageInfo*>& expected,
                const std::vector<const pellhost::Image*>& addedPages, std::string& error) {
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
  size_t nextAdded = 0;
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
    const pellhost::Image* added =
        nextAdded < addedPages.size() ? addedPages[nextAdded++] : nullptr;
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

int editSafely(const std::string& path, const pellhost::FileDescription& description,
               const std::vector<const pellhost::PageInfo*>& expected, const pellhost::Image* added,
               const std::function<int32_t(const std::string&)>& edit) {
  std::vector<const pellhost::Image*> pages;
  if (added) pages.push_back(added);
  return editSafely(path, description, expected, pages, edit);
}

int editSafely(const std::string& path, const pellhost::FileDescription& description,
               const std::vector<const pellhost::PageInfo*>& expected,
               const std::vector<const pellhost::Image*>& added,
               const std::function<int32_t(const std::string&)>& edit) {
  std::string error;
  bool ok = replaceSafely(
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

}  // namespace pellgif_tool
