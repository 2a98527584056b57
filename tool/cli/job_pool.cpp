#include "cli/job_pool.h"

namespace pellgif_tool {

JobPool::JobPool(int threads) {
  if (threads <= 1) return;
  threads_.reserve(size_t(threads));
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for still do the work; none at all runs it
    // in the caller's thread.
  }
}

JobPool::~JobPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

size_t JobPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t number = given_++;
  if (threads_.empty()) {
    lock.unlock();
    job();
    lock.lock();
    finished_.push_back(true);
    return number;
  }
  finished_.push_back(false);
  queue_.push_back(std::move(job));
  lock.unlock();
  work_.notify_one();
  return number;
}

void JobPool::wait(size_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (number < first_ || number >= given_) return;
  done_.wait(lock, [&] { return finished_[number - first_]; });
  // What was waited for in order needs no more keeping.
  while (!finished_.empty() && finished_.front() && first_ < number + 1) {
    finished_.pop_front();
    ++first_;
  }
}

void JobPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    // The number of the job taken: the queue holds the last ones given.
    const size_t number = given_ - queue_.size();
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    finished_[number - first_] = true;
    done_.notify_all();
  }
}

}  // namespace pellgif_tool
