// A request-scoped context: an optional deadline, cancellation and a few
// typed values, passed down a call chain (the job's 10-second deadline, the
// logging tag of the start-up code).
//
// Contexts are immutable values; children share their parent's state. Cancel
// may be called from any thread; everything else is read-only and
// thread-safe.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace svc {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, never cancelled, no values.
  static Context Background() { return Context(); }

  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const {
    auto n = std::make_shared<Node>(*node_);
    n->parent = node_;
    if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
    return Context(std::move(n));
  }
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child without a deadline, for work that a deadline of the caller's must
  // not cut short; cancellation and values are kept.
  Context WithoutDeadline() const {
    auto n = std::make_shared<Node>(*node_);
    n->parent = node_;
    n->deadline.reset();
    return Context(std::move(n));
  }

  // A child that can be cancelled on its own (and is cancelled when any
  // ancestor is).
  Context WithCancel() const {
    auto n = std::make_shared<Node>(*node_);
    n->parent = node_;
    n->cancelled = std::make_shared<std::atomic<bool>>(false);
    return Context(std::move(n));
  }
  void Cancel() const {
    if (node_->cancelled) node_->cancelled->store(true);
  }

  // A child carrying `value` under `key` (keys are the addresses of private
  // objects of the module that owns them).
  Context WithValue(const void* key, std::any value) const {
    auto n = std::make_shared<Node>(*node_);
    n->parent = node_;
    n->key = key;
    n->value = std::move(value);
    return Context(std::move(n));
  }
  const std::any* Value(const void* key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return &n->value;
    }
    return nullptr;
  }

  std::optional<Clock::time_point> Deadline() const { return node_->deadline; }
  // Time left before the deadline (nullopt: none; zero or less: expired).
  std::optional<Clock::duration> Remaining() const {
    if (!node_->deadline) return std::nullopt;
    return *node_->deadline - Clock::now();
  }
  bool Cancelled() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->cancelled && n->cancelled->load()) return true;
    }
    return false;
  }
  bool Expired() const { return node_->deadline && Clock::now() >= *node_->deadline; }
  bool Done() const { return Expired() || Cancelled(); }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<std::atomic<bool>> cancelled;
    const void* key = nullptr;
    std::any value;
  };
  Context() : node_(std::make_shared<Node>()) {}
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace svc
