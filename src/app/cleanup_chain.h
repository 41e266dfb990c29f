// CleanupChain collects the clean-up functions of the clients built at
// start-up and releases them in reverse order of creation, either at once
// (a later constructor failed) or later as one combined function.
// Not thread-safe: used by the start-up code on the main thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace app {

using CleanupFunc = std::function<void()>;

class CleanupChain {
 public:
  void Add(CleanupFunc f) {
    if (f) fns_.push_back(std::move(f));
  }
  // Runs every collected function, newest first, and forgets them.
  void RunNow() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
    fns_.clear();
  }
  // Hands the collected functions over as one function (newest first).
  CleanupFunc Release() {
    return [fns = std::exchange(fns_, {})]() {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    };
  }

 private:
  std::vector<CleanupFunc> fns_;
};

}  // namespace app
