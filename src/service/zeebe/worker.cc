#include "service/zeebe/worker.h"

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include <cstdio>
#include <exception>

#include "service/zeebe/internal/settings.h"

namespace svc::zeebe {

JobWorker::JobWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler)
    : client_(std::move(client)), jobType_(std::move(jobType)), handler_(std::move(handler)) {}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Open() {
  std::lock_guard lock(mu_);
  if (opened_ || closing_) return;
  opened_ = true;
  slots_.assign(kConcurrency, std::nullopt);
  idle_ = kConcurrency;
  for (int i = 0; i < kConcurrency; ++i) handlers_.emplace_back(&JobWorker::Handle, this, static_cast<size_t>(i));
  dispatcher_ = std::thread(&JobWorker::Dispatch, this);
  poller_ = std::thread(&JobWorker::Poll, this);
}

void JobWorker::Close() {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closing_ = true;
    if (activation_) activation_->Cancel();
  }
  pollerWake_.notify_all();
  dispatcherWake_.notify_all();
  handlersWake_.notify_all();
  if (poller_.joinable()) poller_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto& t : handlers_) t.join();
  handlers_.clear();
  {
    std::lock_guard lock(mu_);
    held_ -= static_cast<int>(queue_.size());
    queue_.clear();
    closed_ = true;
  }
  closedCv_.notify_all();
}

void JobWorker::AwaitClose() {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

void JobWorker::Poll() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (held_ <= kActivationThreshold) {
      int want = kMaxJobsActive - held_;
      lock.unlock();
      Activate(want);
      lock.lock();
      if (closing_) break;
    }
    pollerWake_.wait_for(lock, kPollInterval, [&] { return closing_ || jobFinished_; });
    jobFinished_ = false;
  }
}

void JobWorker::Activate(int maxJobs) {
  auto call = std::make_shared<ActivationCall>();
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    activation_ = call;
  }
  ActivateRequest req;
  req.Type = jobType_;
  req.Worker = kWorkerName;
  req.TimeoutMs = kJobTimeoutMs;
  req.MaxJobsToActivate = maxJobs;
  req.RequestTimeoutMs = kRequestTimeoutMs;
  req.CallDeadline = kActivationCallDeadline;
  // Every job received is queued at once, so a stream that breaks later
  // loses none of the jobs it delivered.
  auto activated = client_->ActivateJobs(req, *call, [&](ActivatedJob job) {
    {
      std::lock_guard lock(mu_);
      ++held_;
      queue_.push_back(std::move(job));
    }
    dispatcherWake_.notify_one();
  });
  bool closing;
  {
    std::lock_guard lock(mu_);
    activation_.reset();
    closing = closing_;
  }
  if (!activated && !closing && activated.error().Code() != grpc::StatusCode::RESOURCE_EXHAUSTED) {
    std::string line =
        fmt::format("Failed to activate jobs for worker '{}': {}\n", kWorkerName, activated.error().Text());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

void JobWorker::Dispatch() {
  std::unique_lock lock(mu_);
  while (true) {
    dispatcherWake_.wait(lock, [&] { return closing_ || (!queue_.empty() && idle_ > 0); });
    if (closing_) return;
    for (auto& slot : slots_) {
      if (!slot) {
        slot = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        break;
      }
    }
    handlersWake_.notify_all();
  }
}

void JobWorker::Handle(size_t index) {
  std::unique_lock lock(mu_);
  while (true) {
    handlersWake_.wait(lock, [&] { return closing_ || slots_[index].has_value(); });
    // A job handed over but not yet started is dropped like a queued one.
    if (closing_) {
      if (slots_[index]) {
        slots_[index].reset();
        --held_;
      }
      return;
    }
    ActivatedJob job = std::move(*slots_[index]);
    lock.unlock();
    try {
      handler_(*client_, job);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("job handler for job {} threw: {}\n", job.Key, e.what()).c_str(), stderr);
    } catch (...) {
      std::fputs(fmt::format("job handler for job {} threw\n", job.Key).c_str(), stderr);
    }
    lock.lock();
    slots_[index].reset();
    ++idle_;
    --held_;
    jobFinished_ = true;
    pollerWake_.notify_one();
    dispatcherWake_.notify_one();
  }
}

std::unique_ptr<JobWorker> OpenWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler) {
  auto w = std::make_unique<JobWorker>(std::move(client), std::move(jobType), std::move(handler));
  w->Open();
  return w;
}

}  // namespace svc::zeebe
