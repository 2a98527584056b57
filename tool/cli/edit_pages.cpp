/*
 * Carries out changes to an existing GIF on a temporary copy and compares that copy with the pages
 * the change should have left. The description taken before the edit serves twice: the expected
 * list points to its pages, and verifyEdit takes its screen size and loop count as the reference.
 * It must therefore stay alive and unchanged until editSafely returns. The overloads that take a
 * single new page wrap it in a list and share the code of the others.
 */
#include "cli/edit_pages.h"

#include "cli/args.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "files/safe_file.h"

namespace pellgif_tool {

std::string pageText(int page) { return "page " + std::to_string(page); }

// The plan answers 0 for a refusal, which is passed on once the message is out; a caller must test
// for it before it uses the number.
int imageToEdit(const pellgif::EditPlan& plan, const std::string& path, int page,
                const std::string& doing) {
  std::string refusal;
  const int image = plan.imageToEdit(page, doing, refusal);
  if (image == 0) fail(path + ": " + refusal + "; the file was not changed");
  return image;
}

int imageToPlace(const pellgif::EditPlan& plan, const std::string& path, int page, bool replacing) {
  std::string refusal;
  const int image = plan.imageToPlace(page, replacing, refusal);
  if (image == 0) fail(path + ": " + refusal + "; the file was not changed");
  return image;
}

// The two pages may stand at different places: after page 2 of 3 is deleted, the old page 3 is
// compared with the new page 2. That is why the page number must not count here.
bool samePage(const pellgif::PageInfo& a, const pellgif::PageInfo& b) {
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

bool describeForEdit(const std::string& path, pellgif::FileInfo& description) {
  std::string readable;
  if (!editableInput(path, readable)) return false;
  pellgif::DescribeOptions options;
  // samePage does not compare comments, so they are not asked for.
  options.withComments = false;
  int32_t status = pellgif::tryDescribe(readable, description, options);
  if (status != GIF_OK) {
    fail(path + ": " + readFailure(description, status) + "; the file was not changed");
    return false;
  }
  return true;
}

bool verifyEdit(const std::string& temporary, const pellgif::FileInfo& before,
                const std::vector<const pellgif::PageInfo*>& expected, const pellgif::Page* added,
                std::string& error) {
  std::vector<const pellgif::Page*> pages;
  // A null `added` gives an empty list; a null entry in `expected` then fails the check instead of
  // being passed over.
  if (added) pages.push_back(added);
  return verifyEdit(temporary, before, expected, pages, error);
}

bool verifyEdit(const std::string& temporary, const pellgif::FileInfo& before,
                const std::vector<const pellgif::PageInfo*>& expected,
                const std::vector<const pellgif::Page*>& addedPages, std::string& error) {
  pellgif::FileInfo check;
  pellgif::DescribeOptions options;
  options.withComments = false;
  int32_t status = pellgif::tryDescribe(temporary, check, options);
  if (status != GIF_OK) {
    error = "the edited file does not read back: " + describeStatus(status);
    return false;
  }
  // The counts must agree before the loop below uses positions in `expected` as indices into the
  // copy's pages.
  if (check.pageCount() != int(expected.size())) {
    error = "the edited file has " + std::to_string(check.pageCount()) + " pages instead of " +
            std::to_string(expected.size());
    return false;
  }
  if (check.screenWidth != before.screenWidth || check.screenHeight != before.screenHeight ||
      check.loopCount != before.loopCount) {
    error = "the edited file's screen or loop count changed";
    return false;
  }
  // Moves on by one at each null. With expected {A, null, B, null}, page 2 is checked against
  // addedPages[0] and page 4 against addedPages[1].
  size_t nextAdded = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const pellgif::PageInfo& got = check.pages[i];
    const int page = int(i + 1);
    if (expected[i]) {
      if (!samePage(got, *expected[i])) {
        error = "the edited file's " + pageText(page) + " is not the one expected";
        return false;
      }
      continue;
    }
    const pellgif::Page* added = nextAdded < addedPages.size() ? addedPages[nextAdded++] : nullptr;
    pellgif::Page image;
    // The size tests come first, so a page is decoded only when its shape is right. When one of
    // them fails, `status` is still GIF_OK from the description above, and the message ends
    // without a reason.
    if (!added || got.text || got.width != added->width || got.height != added->height ||
        (status = pellgif::tryReadPage(temporary, page, image)) != GIF_OK) {
      error = "the new page does not read back as " + pageText(page) +
              (status != GIF_OK ? ": " + describeStatus(status) : "");
      return false;
    }
  }
  return true;
}

int editSafely(const std::string& path, const pellgif::FileInfo& description,
               const std::vector<const pellgif::PageInfo*>& expected, const pellgif::Page* added,
               const std::function<int32_t(const std::string&)>& edit) {
  std::vector<const pellgif::Page*> pages;
  if (added) pages.push_back(added);
  return editSafely(path, description, expected, pages, edit);
}

int editSafely(const std::string& path, const pellgif::FileInfo& description,
               const std::vector<const pellgif::PageInfo*>& expected,
               const std::vector<const pellgif::Page*>& added,
               const std::function<int32_t(const std::string&)>& edit) {
  std::string error;
  bool ok = replaceSafely(
      path, true,
      [&](const std::string& temporary, std::string& workError) {
        int32_t status = edit(temporary);
        // The edit has already spoken, so workError is left empty; the test of `error` below then
        // has nothing to print.
        if (status == kEditFailedSaid) return false;
        if (status != GIF_OK) {
          workError = path + ": " + describeStatus(status) + "; the file was not changed";
          return false;
        }
        // The check runs inside the callback, while the work is still on the temporary copy, so a
        // copy that does not match makes the whole replacement fail.
        if (!verifyEdit(temporary, description, expected, added, workError)) {
          workError = path + ": " + workError + "; the file was not changed";
          return false;
        }
        return true;
      },
      error);
  if (!ok) {
    if (!error.empty()) fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace pellgif_tool
