// Page numbers and the safe path of edits of an existing file (add,
// delete).
//
// The tool numbers pages as info shows them, text pages included. The
// file's edits number images only, and the file keeps every block between
// two images (a text page among them) with the image after it; blocks
// after the last image go with any page moved in front of them. These
// helpers turn the user's page number into the image number of an edit and
// refuse the edits that would delete or move a text page along with it.
// Every edit runs on a copy that is checked page by page before it
// replaces the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host.h"

namespace pellgif_tool {

// True when `page` (from 1) is a text page of `d`; false out of range.
bool isTextPage(const pellhost::FileDescription& d, int page);

// Images among pages 1 .. page - 1.
int imagesBefore(const pellhost::FileDescription& d, int page);

// "page N".
std::string pageText(int page);

// The images in front of every page, counted once for an edit of many
// pages: entry `page` (1 .. pageCount + 1) is imagesBefore(d, page).
std::vector<int> imagesInFront(const pellhost::FileDescription& d);

// The image number of page `page` to delete or replace, or 0 after a
// message. `doing` is "deleting" or "replacing".
int imageToEdit(const pellhost::FileDescription& d, const std::string& path, int page,
                const std::string& doing);
// The same with the images in front of each page counted already
// (imagesInFront), in constant time.
int imageToEdit(const pellhost::FileDescription& d, const std::vector<int>& inFront,
                const std::string& path, int page, const std::string& doing);

// Checks that a page can be put at `page` (inserted, or in place of the
// page there when `replacing`) and gives its image number, or 0 after a
// message.
int imageToPlace(const pellhost::FileDescription& d, const std::string& path, int page,
                 bool replacing);

// What an edit keeps of a page that it does not touch: all that info shows
// but the page number and the comment (which an edit may change).
bool samePage(const pellhost::PageInfo& a, const pellhost::PageInfo& b);

// Checks that `path` names a file that can be edited (not standard input
// or a pipe) and gives the name to read it under; false with a message.
[[nodiscard]] bool editableInput(const std::string& path, std::string& readable);

// Describes an existing GIF before an edit; false with a message.
bool describeForEdit(const std::string& path, pellhost::FileDescription& description);

// After an edit: the copy reads back with the pages `expected`, in order:
// each a page of the file before the edit, which must be there as it was,
// or null where the new page `added` must stand and decode whole.
[[nodiscard]] bool verifyEdit(const std::string& temporary, const pellhost::FileDescription& before,
                              const std::vector<const pellhost::PageInfo*>& expected,
                              const pellhost::Image* added, std::string& error);
// The same with several new pages: the k-th null of `expected` stands for
// `added[k]`.
[[nodiscard]] bool verifyEdit(const std::string& temporary, const pellhost::FileDescription& before,
                              const std::vector<const pellhost::PageInfo*>& expected,
                              const std::vector<const pellhost::Image*>& added, std::string& error);

// Runs `edit` on a copy of `path`, checks the copy against the pages
// expected of it, and puts it in place of the file only when both
// succeed; otherwise the file stays as it was. Gives the exit status after
// any message.
int editSafely(const std::string& path, const pellhost::FileDescription& description,
               const std::vector<const pellhost::PageInfo*>& expected, const pellhost::Image* added,
               const std::function<int32_t(const std::string&)>& edit);
// The same with several new pages, as verifyEdit takes them.
int editSafely(const std::string& path, const pellhost::FileDescription& description,
               const std::vector<const pellhost::PageInfo*>& expected,
               const std::vector<const pellhost::Image*>& added,
               const std::function<int32_t(const std::string&)>& edit);

}  // namespace pellgif_tool
