// Page numbers and the safe path of edits of an existing file (add,
// delete).
//
// The tool numbers pages as info shows them, text pages included; the
// library's EditPlan turns the user's page number into the image number of
// an edit and refuses the edits that would delete or move a text page
// along with it. Every edit runs on a copy that is checked page by page
// before it replaces the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// "page N".
std::string pageText(int page);

// The image number of page `page` to delete, replace or change, or 0 after
// the plan's refusal. `doing` is "deleting", "replacing" or "changing".
int imageToEdit(const pellgif::EditPlan& plan, const std::string& path, int page,
                const std::string& doing);

// Checks that a page can be put at `page` (inserted, or in place of the
// page there when `replacing`) and gives its image number, or 0 after the
// plan's refusal.
int imageToPlace(const pellgif::EditPlan& plan, const std::string& path, int page, bool replacing);

// What an edit keeps of a page that it does not touch: all that info shows
// but the page number and the comment (which an edit may change).
bool samePage(const pellgif::PageInfo& a, const pellgif::PageInfo& b);

// Checks that `path` names a file that can be edited (not standard input
// or a pipe) and gives the name to read it under; false with a message.
[[nodiscard]] bool editableInput(const std::string& path, std::string& readable);

// Describes an existing GIF before an edit; false with a message.
bool describeForEdit(const std::string& path, pellgif::FileInfo& description);

// After an edit: the copy reads back with the pages `expected`, in order:
// each a page of the file before the edit, which must be there as it was,
// or null where the new page `added` must stand and decode whole.
[[nodiscard]] bool verifyEdit(const std::string& temporary, const pellgif::FileInfo& before,
                              const std::vector<const pellgif::PageInfo*>& expected,
                              const pellgif::Page* added, std::string& error);
// The same with several new pages: the k-th null of `expected` stands for
// `added[k]`.
[[nodiscard]] bool verifyEdit(const std::string& temporary, const pellgif::FileInfo& before,
                              const std::vector<const pellgif::PageInfo*>& expected,
                              const std::vector<const pellgif::Page*>& added, std::string& error);

// What an edit returns when it failed after a message of its own: the
// file stays as it was, and nothing more is said.
inline constexpr int32_t kEditFailedSaid = INT32_MIN;

// Runs `edit` on a copy of `path`, checks the copy against the pages
// expected of it, and puts it in place of the file only when both
// succeed; otherwise the file stays as it was. Gives the exit status after
// any message.
int editSafely(const std::string& path, const pellgif::FileInfo& description,
               const std::vector<const pellgif::PageInfo*>& expected, const pellgif::Page* added,
               const std::function<int32_t(const std::string&)>& edit);
// The same with several new pages, as verifyEdit takes them.
int editSafely(const std::string& path, const pellgif::FileInfo& description,
               const std::vector<const pellgif::PageInfo*>& expected,
               const std::vector<const pellgif::Page*>& added,
               const std::function<int32_t(const std::string&)>& edit);

}  // namespace pellgif_tool
