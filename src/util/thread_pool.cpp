/*
 * Runs posted tasks on threads that share one queue under one mutex: post appends and wakes a
 * worker, and each worker's loop takes from the front.
 */
#include "util/thread_pool.h"

#include "platform/os.h"

namespace talven {

ThreadPool::ThreadPool(std::size_t threads, std::string name) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Names show up in gdb and in /proc, which helps when reading a freeze report.
    threads_.emplace_back([this, name](std::stop_token stop) {
      os::set_current_thread_name(name);
      run(stop);
    });
  }
}

ThreadPool::~ThreadPool() {
  // Every stop is requested before the first join, which happens as threads_ is destroyed;
  // declared last, it goes first, while the mutex and queue still exist.
  for (auto& t : threads_) t.request_stop();
  ready_.notify_all();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::run(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is already released here, so a task may itself post to the pool.
    task();
  }
}

}  // namespace talven
