// The batch of new files of a run: what stands under each name after a
// commit, an abandon or a failure, for new files, files that replace
// others (their mode kept), a file that appears under the name while the
// new one is written, and names a batch leaves to writeOutput; nothing
// left behind but the files committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "files/safe_file.h"

namespace pellgif_tool {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/pellgif-batch-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(path)) out.insert(entry.path().filename());
    return out;
  }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool writeWhole(FileBatch& batch, const std::string& target, const std::string& text,
                bool absent = false) {
  FileBatch::File file;
  std::string error;
  if (batch.begin(target, file, error, absent) != FileBatch::Begun::Ready) return false;
  // The working file is out of sight while it is written.
  EXPECT_FALSE(fs::exists(target) && contents(target) == text);
  if (!FileBatch::write(file, text.data(), text.size(), error)) return false;
  return batch.commit(file, error);
}

TEST(FileBatch, FilesStandUnderTheirNamesOnlyWhole) {
  Folder folder;
  FileBatch batch;
  put(folder / "old.png", "old");
  chmod((folder / "old.png").c_str(), 0640);
  ASSERT_TRUE(writeWhole(batch, folder / "new.png", "new data"));
  ASSERT_TRUE(writeWhole(batch, folder / "old.png", "replaced"));
  EXPECT_EQ(contents(folder / "new.png"), "new data");
  EXPECT_EQ(contents(folder / "old.png"), "replaced");
  struct stat st {};
  ASSERT_EQ(stat((folder / "old.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's mode is kept";

  // A file begun and dropped leaves nothing, named or not.
  for (bool replacing : {false, true}) {
    FileBatch::File file;
    std::string error;
    const std::string target = folder / (replacing ? "old.png" : "dropped.png");
    ASSERT_EQ(batch.begin(target, file, error), FileBatch::Begun::Ready);
    ASSERT_TRUE(FileBatch::write(file, "x", 1, error));
    if (replacing) {
      FileBatch::abandon(file);
    }  // else the File's destructor abandons it
  }
  EXPECT_EQ(folder.names(), (std::set<std::string>{"new.png", "old.png"}));
  EXPECT_EQ(contents(folder / "old.png"), "replaced");

  // A name said to be free that a file takes meanwhile: the new file takes
  // its place whole.
  FileBatch::File late;
  std::string error;
  ASSERT_EQ(batch.begin(folder / "late.png", late, error, true), FileBatch::Begun::Ready);
  ASSERT_TRUE(FileBatch::write(late, "mine", 4, error));
  put(folder / "late.png", "someone else's");
  ASSERT_TRUE(batch.commit(late, error)) << error;
  EXPECT_EQ(contents(folder / "late.png"), "mine");
  EXPECT_TRUE(batch.finish(error)) << error;
  EXPECT_EQ(folder.names(), (std::set<std::string>{"late.png", "new.png", "old.png"}));
}

TEST(FileBatch, NamesLeftToWriteOutputAndFailures) {
  Folder folder;
  FileBatch batch;
  put(folder / "real.png", "real");
  fs::create_symlink(folder / "real.png", folder / "link.png");
  fs::create_directory(folder / "dir.png");
  std::string error;
  for (const char* name : {"link.png", "dir.png"}) {
    SCOPED_TRACE(name);
    FileBatch::File file;
    EXPECT_EQ(batch.begin(folder / name, file, error), FileBatch::Begun::NotBatchable);
  }
  FileBatch::File file;
  EXPECT_EQ(batch.begin(folder / "no/such/folder.png", file, error), FileBatch::Begun::Failed);
  EXPECT_NE(error.find("no/such"), std::string::npos) << error;
  EXPECT_EQ(folder.names(), (std::set<std::string>{"dir.png", "link.png", "real.png"}));
  EXPECT_EQ(contents(folder / "real.png"), "real");
}

}  // namespace
}  // namespace pellgif_tool
