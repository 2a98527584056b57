// A pool of threads for work whose results are taken in order: the jobs
// run as threads come free, and the caller waits for each in the order it
// gave them, so that what they make (the files of a run) is put in place
// in that order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pellgif_tool {

class JobPool {
 public:
  // `threads` of 1 or fewer start no thread: each job then runs in the
  // caller's thread when it is given.
  explicit JobPool(int threads);
  ~JobPool();  // waits for every job given, then ends the threads
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs `job`, which must not throw; the jobs are numbered from 0 in the
  // order given.
  size_t submit(std::function<void()> job);
  // Waits until job `number` has run.
  void wait(size_t number);
  int threads() const { return int(threads_.size()); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_;  // a job was given, or the pool ends
  std::condition_variable done_;  // a job has run
  std::deque<std::function<void()>> queue_;
  std::deque<bool> finished_;  // of jobs first .. given - 1
  size_t first_ = 0;           // the number of finished_.front()
  size_t given_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pellgif_tool
