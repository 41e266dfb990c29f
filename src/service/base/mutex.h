// The lock of every shared field, in a form clang's thread-safety analysis
// checks (scripts/check-thread-safety): a field declared
// ABSL_GUARDED_BY(mu) is touched only with mu held, a function declared
// ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) is called only so, and one declared
// ABSL_LOCKS_EXCLUDED(mu) never so. Other compilers ignore the annotations.
//
// Mutex and CondVar are std::mutex and std::condition_variable underneath,
// not absl::Mutex: Debian's abseil is not built with ThreadSanitizer, which
// therefore cannot see absl::Mutex hand a field from one thread to the next
// and reports every guarded field as raced; and its timed waits run on the
// wall clock, so a clock set back would stretch them. The standard types
// have neither problem, and CondVar waits on the steady clock.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace svc::base {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex until the end of its scope. Unlock and Lock let go of it
// and take it again in between (the analysis follows them); the destructor
// releases it only when held.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// Wakes threads waiting under a Mutex for a change it guards. A wait lets
// go of the Mutex and holds it again when it returns; it may also return
// without a Signal, so waiters test their condition in a loop.
class CondVar {
 public:
  void Wait(Mutex& mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false once `until` has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point until) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace svc::base
