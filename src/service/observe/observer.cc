#include "service/observe/observer.h"

#include <atomic>

namespace svc::observe {

namespace {

Observer noop;
std::atomic<Observer*> installed{&noop};

}  // namespace

Observer& Get() { return *installed.load(std::memory_order_acquire); }

void Install(Observer* observer) { installed.store(observer ? observer : &noop, std::memory_order_release); }

void Uninstall() { installed.store(&noop, std::memory_order_release); }

}  // namespace svc::observe
