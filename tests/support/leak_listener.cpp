// Fails any test that ends holding more kernel files or allocations than it
// started with. Tests may keep a block or a file while they run (a cached
// GifFileState, say); only the counts at the start and the end are
// compared. The listener is added once the result printer is in place,
// so that it sees a test's end first and its failure is reported with
// that test.
#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_testing.h"

namespace {

class KernelLeakListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    files_ = kernOpenFileCount();
    live_ = kernLiveCount(nullptr, 0);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    int32_t files = kernOpenFileCount();
    int32_t live = kernLiveCount(nullptr, 0);
    EXPECT_LE(files, files_) << "kernel files left open by this test";
    EXPECT_LE(live, live_) << "kernel allocations left live by this test";
  }
  int32_t files_ = 0;
  int32_t live_ = 0;
};

// Global environments are set up after the printer is installed; gtest
// tells the listeners of a test's end in reverse order of adding.
class InstallListener : public ::testing::Environment {
  void SetUp() override {
    if (added_) return;  // set up again on every --gtest_repeat round
    ::testing::UnitTest::GetInstance()->listeners().Append(new KernelLeakListener);
    added_ = true;
  }
  bool added_ = false;
};

const auto* installed = ::testing::AddGlobalTestEnvironment(new InstallListener);

}  // namespace
