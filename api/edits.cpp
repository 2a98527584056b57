// Edits of an existing file: the plan that maps the page numbers describe()
// shows to the image numbers the filter's edits take, and the edits of the
// throwing level on it.
#include <algorithm>

#include "inner.h"

namespace pellgif {

// ---- EditPlan -------------------------------------------------------------

EditPlan::EditPlan(const FileInfo& file) : text_(file.pages.size()), imagesBefore_(1, 0) {
  // Builds a running count whose entry i is the number of images among the first i pages, with a
  // leading 0 for "before page 1". Pages text, image, image give 0, 0, 1, 2, one entry more than
  // there are pages.
  imagesBefore_.reserve(file.pages.size() + 1);
  for (size_t i = 0; i < file.pages.size(); ++i) {
    text_[i] = file.pages[i].text;
    imagesBefore_.push_back(imagesBefore_.back() + (text_[i] ? 0 : 1));
  }
}

// Page numbers outside the file answer false, so callers may ask about `page - 1` for page 1, or
// about the last page of an empty file, without a check of their own.
bool EditPlan::isText(int page) const {
  return page >= 1 && page <= pageCount() && text_[size_t(page - 1)];
}

// The clamp keeps the index inside the table: page 1 or lower reads the leading 0, and a page past
// the end reads the count of all images.
int EditPlan::imagesBefore(int page) const {
  return imagesBefore_[size_t(std::clamp(page - 1, 0, pageCount()))];
}

// Returns the image number counted from 1, which leaves 0 free to mean refused, with the reason in
// `refusal`; `refusal` is untouched on success. With pages text, image, image, page 3 has one
// image before it and is image 2, while page 2 is refused because of the text page in front of it.
int EditPlan::imageToEdit(int page, std::string_view doing, std::string& refusal) const {
  const std::string what(doing);
  if (isText(page)) {
    refusal = pageText(page) + " is a text page; " + what + " it is not supported";
    return 0;
  }
  if (isText(page - 1)) {
    refusal = pageText(page - 1) + " is a text page, which the file keeps with " + pageText(page) +
              "; " + what + " " + pageText(page) + " would remove it too";
    return 0;
  }
  return imagesBefore(page) + 1;
}

// The check of the last page comes first and holds for replacing as well as inserting, wherever in
// the file `page` lies.
int EditPlan::imageToPlace(int page, bool replacing, std::string& refusal) const {
  if (isText(pageCount())) {
    refusal =
        "the file ends with a text page, which would move with the new page; a new page can "
        "only be added last";
    return 0;
  }
  if (replacing) return imageToEdit(page, "replacing", refusal);
  if (isText(page - 1)) {
    refusal = pageText(page - 1) +
              " is a text page, which the file keeps with the image after it; a new page can "
              "go first, last or right after an image";
    return 0;
  }
  return imagesBefore(page) + 1;
}

// ---- the edits of the throwing level ------------------------------------------

namespace {

FileInfo describeForEdit(const std::filesystem::path& path) {
  FileInfo d;
  DescribeOptions options;
  options.withComments = false;
  check(tryDescribe(path, d, options), path);
  return d;
}

void saveEdit(const std::filesystem::path& path, const Page& page, const EditOptions& options,
              Placement placement, int imageNumber) {
  SaveOptions save;
  // A page added to a file keeps every colour it has, with a table of its
  // own when the file's depth is smaller.
  save.bitsPerPixel = 0;
  // `append` and `placement` are set from the same value, so the two cannot disagree.
  save.append = placement == Placement::End;
  save.placement = placement;
  save.pageNumber = imageNumber;
  save.interlace = options.interlace;
  save.comment = options.comment;
  check(trySavePage(path, writablePage(page, path), save), path);
}

}  // namespace

void addPage(const std::filesystem::path& path, const Page& page, const EditOptions& options) {
  const EditPlan plan(describeForEdit(path));
  saveEdit(path, page, options, Placement::End, plan.imageCount() + 1);
}

void insertPage(const std::filesystem::path& path, int at, const Page& page,
                const EditOptions& options) {
  const EditPlan plan(describeForEdit(path));
  if (at < 1 || at > plan.pageCount() + 1) fail(GIF_E_NOPAGE, path, pageText(at));
  // Adding last skips imageToPlace, which would refuse a file that ends with a text page.
  if (at == plan.pageCount() + 1) {
    saveEdit(path, page, options, Placement::End, plan.imageCount() + 1);
    return;
  }
  std::string refusal;
  const int image = plan.imageToPlace(at, false, refusal);
  if (image == 0) refuse(GIF_E_NOPAGE, path, refusal);
  saveEdit(path, page, options, Placement::Insert, image);
}

void replacePage(const std::filesystem::path& path, int number, const Page& page,
                 const EditOptions& options) {
  const EditPlan plan(describeForEdit(path));
  if (number < 1 || number > plan.pageCount()) fail(GIF_E_NOPAGE, path, pageText(number));
  std::string refusal;
  const int image = plan.imageToPlace(number, true, refusal);
  if (image == 0) refuse(GIF_E_NOPAGE, path, refusal);
  saveEdit(path, page, options, Placement::Replace, image);
}

void deletePage(const std::filesystem::path& path, int number) {
  const EditPlan plan(describeForEdit(path));
  if (number < 1 || number > plan.pageCount()) fail(GIF_E_NOPAGE, path, pageText(number));
  std::string refusal;
  const int image = plan.imageToEdit(number, "deleting", refusal);
  if (image == 0) refuse(GIF_E_NOPAGE, path, refusal);
  // Counts images rather than pages: a file of one image and several text pages is refused too.
  if (plan.imageCount() <= 1)
    refuse(GIF_E_NOPAGE, path, "the file has only one image; deleting it would leave none");
  check(tryDeleteImage(path, image), path, pageText(number));
}

}  // namespace pellgif
