#include "service/zeebe/worker.h"

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <optional>

#include "service/base/mutex.h"
#include "service/logger/logger.h"
#include "service/observe/observer.h"
#include "service/zeebe/internal/ack_queue.h"
#include "service/zeebe/internal/backoff.h"

namespace svc::zeebe {

namespace {

using Clock = std::chrono::steady_clock;

// Local deadline of one activation call: the long poll plus this margin, so
// a silent gateway cannot hold the poller for ever.
constexpr std::chrono::milliseconds kActivationMargin{10000};
// The longest any worker thread goes without a heartbeat.
constexpr std::chrono::milliseconds kBeatInterval{2000};
// The activation call's request timeout that turns long polling off.
constexpr int64_t kNoLongPoll = -1;
// While the channel is down, the longest the poller waits on it at a time.
constexpr std::chrono::milliseconds kReconnectCheck{100};

// The sizes of a message refused for its size: RESOURCE_EXHAUSTED with
// gRPC's "... message larger than max (SIZE vs. LIMIT)", from our channel's
// send limit or the gateway's receive limit.
struct SizeRefusal {
  uint64_t Size = 0;
  uint64_t Limit = 0;
};

std::optional<SizeRefusal> SizeRefusalOf(const errors::Error& e) {
  if (e.Code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  const std::string& text = e.Text();
  constexpr std::string_view kMarker = "larger than max (";
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  SizeRefusal r;
  const char* p = text.data() + at + kMarker.size();
  const char* end = text.data() + text.size();
  auto size = std::from_chars(p, end, r.Size);
  if (size.ec != std::errc() || std::string_view(size.ptr, end).substr(0, 4) != " vs.") return std::nullopt;
  p = size.ptr + 4;
  while (p < end && *p == ' ') ++p;
  auto limit = std::from_chars(p, end, r.Limit);
  if (limit.ec != std::errc()) return std::nullopt;
  return r;
}

// Back-pressure and an unreachable gateway pass; a message refused for its
// size never does.
bool Retriable(const errors::Error& e) {
  auto code = e.Code();
  if (code == grpc::StatusCode::UNAVAILABLE) return true;
  return code == grpc::StatusCode::RESOURCE_EXHAUSTED && !SizeRefusalOf(e);
}

// What a job's acknowledgement refused for its size fails the job with.
errors::Error Explained(std::string_view command, const errors::Error& e) {
  auto refusal = SizeRefusalOf(e);
  if (!refusal) return e;
  const char* what = command == "complete" ? "the job's variables" : "the failure message";
  return errors::Error(fmt::format("{} exceed the gateway's message limit: the {} request is {} bytes, the limit {} "
                                   "bytes ({})",
                                   what, command, refusal->Size, refusal->Limit, e.Text()))
      .WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// Sends one acknowledgement until it succeeds, fails for good, or ctx's
// deadline leaves no room for the next backoff step. `first` is the outcome
// of an attempt already made.
template <class F>
errors::Status Acknowledge(const Context& ctx, std::string_view command, F send,
                           std::optional<errors::Status> first = std::nullopt) {
  Backoff backoff;
  while (true) {
    errors::Status sent = first ? std::move(*first) : send(ctx);
    first.reset();
    if (sent) return sent;
    if (Retriable(sent.error())) {
      auto delay = backoff.Next();
      auto left = ctx.Remaining();
      if (left && *left > delay) {
        std::this_thread::sleep_for(delay);
        continue;
      }
    }
    observe::Get().AcknowledgementFailed(command, sent.error().Code().value_or(grpc::StatusCode::UNKNOWN));
    return errors::Fail(Explained(command, sent.error()));
  }
}

// The job client handed to a handler for one job (see worker.h). The job is
// finished (`finished` runs) once the handler has returned (Release) and an
// asynchronous CompleteJob, if one was sent, has had its answer handled.
class JobAcknowledger final : public JobClient, public std::enable_shared_from_this<JobAcknowledger> {
 public:
  // Runs a task on a handler thread.
  using Post = std::function<void(std::function<void()>)>;
  using Finished = std::function<void(bool completed)>;

  JobAcknowledger(ZeebeClient& client, AckQueue& completions, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds retryBackoff, Post post, Finished finished)
      : client_(client),
        completions_(completions),
        timeout_(timeout),
        retryBackoff_(retryBackoff),
        post_(std::move(post)),
        finished_(std::move(finished)) {}

  using JobClient::CompleteJob;
  using JobClient::FailJob;
  errors::Status CompleteJob(const Context&, int64_t key, std::string_view variables) override {
    auto sent = Acknowledge(Context::Background().WithTimeout(timeout_), "complete",
                            [&](const Context& c) { return client_.CompleteJob(c, key, variables); });
    if (sent) completed_ = true;
    return sent;
  }
  errors::Status FailJob(const Context&, int64_t key, int32_t retries, std::string_view message) override {
    return Acknowledge(Context::Background().WithTimeout(timeout_), "fail",
                       [&](const Context& c) { return client_.FailJob(c, key, retries, message, retryBackoff_); });
  }
  // The handler thread goes on at once. A completion that lands is finished
  // on the completion queue's thread; a refused one is handed to a handler
  // thread, which sends it again as CompleteJob does before `done` runs.
  void CompleteJobAsync(const Context&, int64_t key, std::string variables,
                        std::function<void(errors::Status)> done) override {
    ++owners_;
    auto ctx = Context::Background().WithTimeout(timeout_);
    // Kept for a resend.
    auto text = std::make_shared<const std::string>(std::move(variables));
    completions_.Complete(
        ctx, key, *text,
        [self = shared_from_this(), ctx, key, text, done = std::move(done)](errors::Status sent) mutable {
          if (sent) return self->Finish(errors::Ok(), done);
          self->post_([self, ctx, key, text, sent = std::move(sent), done = std::move(done)]() mutable {
            sent = Acknowledge(
                ctx, "complete", [&](const Context& c) { return self->client_.CompleteJob(c, key, *text); },
                std::move(sent));
            self->Finish(std::move(sent), done);
          });
        });
  }

  // Called once by the handler thread when the handler has returned.
  void Release() {
    if (--owners_ == 0) finished_(completed_);
  }

 private:
  void Finish(errors::Status sent, const std::function<void(errors::Status)>& done) {
    if (sent) completed_ = true;
    done(std::move(sent));
    Release();
  }

  ZeebeClient& client_;
  AckQueue& completions_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds retryBackoff_;  // of the failures the handler reports
  const Post post_;
  const Finished finished_;
  std::atomic<int> owners_{1};  // the handler, and an asynchronous CompleteJob in flight
  std::atomic<bool> completed_{false};
};

void Beat(observe::Beat who, int slot) { observe::Get().Heartbeat(who, slot); }

}  // namespace

struct JobWorker::State : std::enable_shared_from_this<JobWorker::State> {
  State(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler, WorkerOptions options)
      : Client(std::move(client)),
        JobType(std::move(jobType)),
        Handler(std::move(handler)),
        Options(std::move(options)),
        ActivationThreshold(static_cast<int>(Options.MaxJobsActive * Options.PollThreshold + 0.5)),
        Completions(*Client) {}

  void Poll() ABSL_LOCKS_EXCLUDED(Mu);
  // The jobs this worker asks for, by poll and by stream alike.
  StreamRequest Jobs() const;
  // Runs one activation call; returns whether it failed (not counting a
  // call ended by Close).
  bool Activate(int maxJobs) ABSL_LOCKS_EXCLUDED(Mu);
  // Keeps one job stream open until Close, reopening it after the backoff.
  void Stream() ABSL_LOCKS_EXCLUDED(Mu);
  // Runs one stream to its end; returns whether it delivered a job.
  bool StreamOnce() ABSL_LOCKS_EXCLUDED(Mu);
  // Waits out one backoff step, letting go of the lock meanwhile; cut short
  // by Close, and by the channel's return when it was down. Only the
  // poller's waits count as its heartbeats.
  void WaitBackoff(std::chrono::milliseconds delay, bool watchChannel, base::CondVar& wake, bool pollerBeats)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu);
  // Waits on `wake` until `ready` holds or `until` has passed, and returns
  // `ready`.
  bool WaitUntil(base::CondVar& wake, bool (State::*ready)() const, Clock::time_point until)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu);
  void Handle(size_t index) ABSL_LOCKS_EXCLUDED(Mu);
  // Takes one received job into the queue.
  void EnqueueLocked(ActivatedJob job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu);
  // Runs the rest of an acknowledgement on a handler thread (on the calling
  // thread once the handler threads are ending).
  void PostAck(std::function<void()> task) ABSL_LOCKS_EXCLUDED(Mu);
  // A job's handler returned and its acknowledgement was handled.
  void FinishJob(bool completed, Clock::time_point started) ABSL_LOCKS_EXCLUDED(Mu);
  // Hands jobs back to the engine at once (retries unchanged, no backoff).
  void HandBack(const std::deque<ActivatedJob>& jobs) ABSL_LOCKS_EXCLUDED(Mu);
  void ReportHeldLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu);
  // Logs and reports a failed activation or stream call.
  void ReportCallFailure(std::string_view what, const errors::Error& e);
  // Jobs held or about to be: the received ones, the stream's reserved
  // slot and the jobs the activation call running may still bring.
  int Committed() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) { return Held + Reserved + PollReserved; }

  // What each wait below waits for.
  bool PollerWakes() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) { return Stopping || PollWanted; }
  bool IsStopping() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) { return Stopping; }
  bool RoomForStream() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) {
    return Stopping || Committed() < Options.MaxJobsActive;
  }
  // Once the worker is stopping no queued job starts: Close hands them back.
  bool HandlerHasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) {
    return HandingBack || !Acks.empty() || (!Stopping && !Queue.empty());
  }
  bool NoneHeld() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu) { return Held == 0; }

  const std::shared_ptr<ZeebeClient> Client;
  const std::string JobType;
  const JobHandler Handler;
  const WorkerOptions Options;
  const int ActivationThreshold;
  // Completions sent asynchronously; closed by Close once no handler thread
  // is left to send one.
  AckQueue Completions;

  // One lock for the whole scheduling state; the condition variables wait
  // on it.
  base::Mutex Mu;
  base::CondVar PollerWake;    // Stopping, or PollWanted
  base::CondVar StreamWake;    // Stopping, or room for one more job
  base::CondVar HandlersWake;  // a job or an answer queued, or HandingBack
  base::CondVar Drained;       // the last held job finished while Stopping
  base::CondVar ClosedCv;
  bool Opened ABSL_GUARDED_BY(Mu) = false;
  bool Stopping ABSL_GUARDED_BY(Mu) = false;     // no more activation
  bool HandingBack ABSL_GUARDED_BY(Mu) = false;  // no more jobs start
  bool Closed ABSL_GUARDED_BY(Mu) = false;
  bool PollerWaiting ABSL_GUARDED_BY(Mu) = false;  // between two activation calls
  bool PollWanted ABSL_GUARDED_BY(Mu) = false;     // held jobs fell to the threshold
  bool StreamWaiting ABSL_GUARDED_BY(Mu) = false;  // the stream waits for room
  int Held ABSL_GUARDED_BY(Mu) = 0;                // queued or running
  int Reserved ABSL_GUARDED_BY(Mu) = 0;            // 1 while the stream reads a job
  int PollReserved ABSL_GUARDED_BY(Mu) = 0;        // jobs the activation call may still bring
  std::deque<ActivatedJob> Queue ABSL_GUARDED_BY(Mu);
  std::deque<std::function<void()>> Acks ABSL_GUARDED_BY(Mu);           // answers to handle, before new jobs
  std::vector<std::optional<int64_t>> RunningKeys ABSL_GUARDED_BY(Mu);  // per handler thread, its job
  std::shared_ptr<ActivationCall> Activation ABSL_GUARDED_BY(Mu);       // the call running, if any
  Clock::time_point ActivationEnds ABSL_GUARDED_BY(Mu);                 // its local deadline
  std::shared_ptr<ActivationCall> StreamCall ABSL_GUARDED_BY(Mu);       // the open stream, if any
};

// Under the lock, so that the observer sees the counts in the order they
// changed.
void JobWorker::State::ReportHeldLocked() {
  // A job waiting for its acknowledgement's answer counts as running.
  const int queued = static_cast<int>(Queue.size());
  observe::Get().JobsHeld(queued, Held - queued, Options.MaxJobsActive);
}

void JobWorker::State::EnqueueLocked(ActivatedJob job) {
  ++Held;
  Queue.push_back(std::move(job));
  // One job, one handler woken.
  HandlersWake.Signal();
}

void JobWorker::State::Poll() {
  Backoff backoff;
  base::MutexLock lock(&Mu);
  while (!Stopping) {
    if (Committed() <= ActivationThreshold) {
      int want = Options.MaxJobsActive - Committed();
      PollReserved = want;
      lock.Unlock();
      Beat(observe::Beat::kPoller, 0);
      bool failed = Activate(want);
      // Looked at outside the lock: it may ask the channel to connect.
      bool watchChannel = failed && !Client->Connected();
      lock.Lock();
      if (Stopping) break;
      if (failed) {
        WaitBackoff(backoff.Next(), watchChannel, PollerWake, true);
        continue;
      }
      backoff.Reset();
    }
    // Until the poll interval has passed, or finishing jobs have brought
    // the held count down to the threshold.
    auto until = Clock::now() + Options.PollInterval;
    PollerWaiting = true;
    while (!PollerWakes() && Clock::now() < until) {
      WaitUntil(PollerWake, &State::PollerWakes, std::min(until, Clock::now() + kBeatInterval));
      lock.Unlock();
      Beat(observe::Beat::kPoller, 0);
      lock.Lock();
    }
    PollerWaiting = false;
    PollWanted = false;
  }
}

void JobWorker::State::WaitBackoff(std::chrono::milliseconds delay, bool watchChannel, base::CondVar& wake,
                                   bool pollerBeats) {
  auto until = Clock::now() + delay;
  while (!Stopping && Clock::now() < until) {
    if (watchChannel) {
      // Waiting on the channel is what drives its reconnection; short
      // slices keep Close prompt.
      auto slice = std::min(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + std::chrono::milliseconds(1),
          kReconnectCheck);
      Mu.Unlock();
      bool back = Client->AwaitConnected(slice);
      if (pollerBeats) Beat(observe::Beat::kPoller, 0);
      Mu.Lock();
      if (back) return;
    } else {
      WaitUntil(wake, &State::IsStopping, std::min(until, Clock::now() + kBeatInterval));
      if (!pollerBeats) continue;
      Mu.Unlock();
      Beat(observe::Beat::kPoller, 0);
      Mu.Lock();
    }
  }
}

bool JobWorker::State::WaitUntil(base::CondVar& wake, bool (State::*ready)() const, Clock::time_point until) {
  while (!(this->*ready)()) {
    if (!wake.WaitUntil(Mu, until)) return (this->*ready)();
  }
  return true;
}

void JobWorker::State::ReportCallFailure(std::string_view what, const errors::Error& e) {
  int code = e.Code().value_or(grpc::StatusCode::UNKNOWN);
  observe::Get().ActivationFailed(code);
  // The gateway answers RESOURCE_EXHAUSTED to slow its workers down: worth
  // knowing, not an error of ours.
  auto level = code == grpc::StatusCode::RESOURCE_EXHAUSTED ? logger::Level::Warning : logger::Level::Error;
  logger::Entry({}).Log(level, "Failed to {} for worker '{}': {}", what, Options.Name, e.Text());
}

StreamRequest JobWorker::State::Jobs() const {
  return StreamRequest{JobType, Options.Name, Options.Timeout.count(), Options.TenantIds};
}

bool JobWorker::State::Activate(int maxJobs) {
  auto call = std::make_shared<ActivationCall>();
  ActivateRequest req;
  req.Jobs = Jobs();
  req.MaxJobsToActivate = maxJobs;
  // With a stream open, polling is only the backfill: a long poll would keep
  // its slots reserved, and so the stream unread, for as long as it waits.
  // Without long polling the gateway answers at once with what it has.
  req.RequestTimeoutMs = Options.StreamEnabled ? kNoLongPoll : Options.RequestTimeout.count();
  req.CallDeadline = Options.RequestTimeout + kActivationMargin;
  {
    base::MutexLock lock(&Mu);
    if (Stopping) {
      PollReserved = 0;
      return false;
    }
    Activation = call;
    ActivationEnds = Clock::now() + req.CallDeadline;
  }
  int received = 0;
  // Every job received is queued at once, so a stream that breaks later
  // loses none of the jobs it delivered.
  auto activated = Client->ActivateJobs(req, *call, [&](ActivatedJob job) {
    base::MutexLock lock(&Mu);
    // A gateway that sends more than was asked for is not refused: those
    // jobs are activated for this worker already.
    if (PollReserved > 0) --PollReserved;
    EnqueueLocked(std::move(job));
    ++received;
  });
  bool stopping;
  {
    base::MutexLock lock(&Mu);
    Activation.reset();
    PollReserved = 0;
    stopping = Stopping;
    if (received > 0) ReportHeldLocked();
    if (StreamWaiting) StreamWake.Signal();
  }
  if (activated || received > 0) observe::Get().JobsActivated(JobType, received);
  if (activated || stopping) return false;
  ReportCallFailure("activate jobs", activated.error());
  return true;
}

void JobWorker::State::Stream() {
  Backoff backoff;
  base::MutexLock lock(&Mu);
  while (!Stopping) {
    lock.Unlock();
    bool delivered = StreamOnce();
    lock.Lock();
    if (Stopping) break;
    // A stream that delivered jobs was working; reopen it at once. One that
    // failed or ended without a job waits out the backoff, so a gateway
    // that keeps refusing is not asked in a tight loop.
    if (delivered) {
      backoff.Reset();
      continue;
    }
    lock.Unlock();
    bool watchChannel = !Client->Connected();
    lock.Lock();
    WaitBackoff(backoff.Next(), watchChannel, StreamWake, false);
  }
}

bool JobWorker::State::StreamOnce() {
  auto call = std::make_shared<ActivationCall>();
  const StreamRequest req = Jobs();
  {
    base::MutexLock lock(&Mu);
    if (Stopping) return false;
    StreamCall = call;
  }
  int received = 0;
  // Before each read, one slot is reserved, so that the stream and the
  // poller together never hold more than MaxJobsActive; while every slot is
  // taken the stream is not read and gRPC's flow control holds the gateway
  // back.
  auto room = [this] {
    base::MutexLock lock(&Mu);
    StreamWaiting = true;
    while (!RoomForStream()) StreamWake.Wait(Mu);
    StreamWaiting = false;
    if (Stopping) return false;
    Reserved = 1;
    return true;
  };
  auto streamed = Client->StreamJobs(req, *call, room, [&](ActivatedJob job) {
    {
      base::MutexLock lock(&Mu);
      Reserved = 0;
      EnqueueLocked(std::move(job));
      ReportHeldLocked();
    }
    ++received;
    observe::Get().JobsActivated(JobType, 1);
  });
  bool stopping;
  {
    base::MutexLock lock(&Mu);
    StreamCall.reset();
    Reserved = 0;
    stopping = Stopping;
  }
  if (!streamed && !stopping) ReportCallFailure("stream jobs", streamed.error());
  return received > 0;
}

void JobWorker::State::PostAck(std::function<void()> task) {
  {
    base::MutexLock lock(&Mu);
    if (!HandingBack) {
      Acks.push_back(std::move(task));
      HandlersWake.Signal();
      return;
    }
  }
  // The handler threads are ending: the task runs here, on the completion
  // queue's thread (which Close joins) or on a handler left running.
  task();
}

void JobWorker::State::FinishJob(bool completed, Clock::time_point started) {
  observe::Get().JobHandled(JobType, completed ? observe::JobOutcome::kCompleted : observe::JobOutcome::kFailed,
                            Clock::now() - started);
  base::MutexLock lock(&Mu);
  --Held;
  ReportHeldLocked();
  // Wake the poller only when the held jobs cross the threshold, and the
  // stream only when it waits for room.
  if (PollerWaiting && !PollWanted && Committed() <= ActivationThreshold) {
    PollWanted = true;
    PollerWake.Signal();
  }
  if (StreamWaiting) StreamWake.Signal();
  if (Stopping && Held == 0) Drained.SignalAll();
}

void JobWorker::State::Handle(size_t index) {
  const int slotNumber = static_cast<int>(index);
  base::MutexLock lock(&Mu);
  while (true) {
    bool got = WaitUntil(HandlersWake, &State::HandlerHasWork, Clock::now() + kBeatInterval);
    // Answers first: they finish jobs, which makes room for new ones. Those
    // already here are handled even when the worker is ending.
    if (!Acks.empty()) {
      auto task = std::move(Acks.front());
      Acks.pop_front();
      lock.Unlock();
      task();
      lock.Lock();
      continue;
    }
    // Jobs still queued then were taken by Close to hand back.
    if (HandingBack) return;
    if (!got) {
      // The poller cannot beat while it waits on the long poll; it counts as
      // alive while that call is within its local deadline.
      bool pollerInCall = index == 0 && Activation && Clock::now() < ActivationEnds;
      lock.Unlock();
      Beat(observe::Beat::kHandler, slotNumber);
      if (pollerInCall) Beat(observe::Beat::kPoller, 0);
      lock.Lock();
      continue;
    }
    ActivatedJob job = std::move(Queue.front());
    Queue.pop_front();
    RunningKeys[index] = job.Key;
    lock.Unlock();
    auto started = Clock::now();
    auto self = shared_from_this();
    auto acknowledger = std::make_shared<JobAcknowledger>(
        *Client, Completions, Options.AcknowledgementTimeout, Options.RetryBackoff,
        [self](std::function<void()> task) { self->PostAck(std::move(task)); },
        [self, started](bool completed) { self->FinishJob(completed, started); });
    try {
      Handler(*acknowledger, job);
    } catch (const std::exception& e) {
      logger::Errorf("job handler for job {} threw: {}", job.Key, e.what());
    } catch (...) {
      logger::Errorf("job handler for job {} threw", job.Key);
    }
    Beat(observe::Beat::kHandler, slotNumber);
    lock.Lock();
    RunningKeys[index].reset();
    lock.Unlock();
    acknowledger->Release();
    lock.Lock();
  }
}

void JobWorker::State::HandBack(const std::deque<ActivatedJob>& jobs) {
  if (jobs.empty()) return;
  // One deadline for the lot: the stop must not wait a deadline per job
  // when the gateway is gone.
  auto ctx = Context::Background().WithTimeout(Options.AcknowledgementTimeout);
  const std::string message = fmt::format("job worker '{}' stopped before starting the job", Options.Name);
  int handedBack = 0;
  for (const auto& job : jobs) {
    auto sent =
        Acknowledge(ctx, "fail", [&](const Context& c) { return Client->FailJob(c, job.Key, job.Retries, message); });
    if (sent) {
      ++handedBack;
    } else {
      logger::Errorf("job worker '{}': handing back job {} failed: {}", Options.Name, job.Key, sent.error().Text());
    }
  }
  logger::Entry({}).Infof("job worker '{}' handed back {} of {} jobs it had not started", Options.Name, handedBack,
                          jobs.size());
}

JobWorker::JobWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler,
                     WorkerOptions options)
    : state_(std::make_shared<State>(std::move(client), std::move(jobType), std::move(handler), std::move(options))) {}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Open() {
  base::MutexLock closeLock(&closeMu_);
  auto& s = *state_;
  base::MutexLock lock(&s.Mu);
  if (s.Opened || s.Stopping) return;
  s.Opened = true;
  const int n = s.Options.Concurrency;
  s.RunningKeys.assign(static_cast<size_t>(n), std::nullopt);
  for (int i = 0; i < n; ++i) {
    handlers_.emplace_back([state = state_, i] { state->Handle(static_cast<size_t>(i)); });
  }
  poller_ = std::thread([state = state_] { state->Poll(); });
  if (s.Options.StreamEnabled) streamer_ = std::thread([state = state_] { state->Stream(); });
}

void JobWorker::Close() {
  base::MutexLock closeLock(&closeMu_);
  auto& s = *state_;
  const auto drainEnds = Clock::now() + s.Options.ShutdownTimeout;
  if (!StopActivating()) return;
  // Every job not started goes back at once, while the running ones finish.
  std::deque<ActivatedJob> notStarted = TakeQueued();
  std::thread handingBack([&] { s.HandBack(notStarted); });
  const std::vector<int64_t> stillRunning = DrainUntil(drainEnds);
  // Completions in flight end within their own deadline; their answers are
  // handled before Close returns.
  s.Completions.Close();
  handingBack.join();
  if (!stillRunning.empty()) {
    logger::Errorf("job worker '{}' stopped with jobs still running, left to the engine's job timeout: {}",
                   s.Options.Name, fmt::join(stillRunning, ", "));
  }
  {
    base::MutexLock lock(&s.Mu);
    s.Closed = true;
  }
  s.ClosedCv.SignalAll();
}

bool JobWorker::StopActivating() {
  auto& s = *state_;
  {
    base::MutexLock lock(&s.Mu);
    if (s.Closed) return false;
    s.Stopping = true;
    if (s.Activation) s.Activation->Cancel();
    if (s.StreamCall) s.StreamCall->Cancel();
  }
  s.PollerWake.SignalAll();
  s.StreamWake.SignalAll();
  if (poller_.joinable()) poller_.join();
  if (streamer_.joinable()) streamer_.join();
  return true;
}

std::deque<ActivatedJob> JobWorker::TakeQueued() {
  auto& s = *state_;
  std::deque<ActivatedJob> queued;
  base::MutexLock lock(&s.Mu);
  queued.swap(s.Queue);
  s.Held -= static_cast<int>(queued.size());
  s.ReportHeldLocked();
  return queued;
}

std::vector<int64_t> JobWorker::DrainUntil(std::chrono::steady_clock::time_point drainEnds) {
  auto& s = *state_;
  std::vector<int64_t> stillRunning;
  std::vector<bool> busy(handlers_.size(), false);
  {
    base::MutexLock lock(&s.Mu);
    s.WaitUntil(s.Drained, &State::NoneHeld, drainEnds);
    s.HandingBack = true;
    for (size_t i = 0; i < s.RunningKeys.size(); ++i) {
      if (s.RunningKeys[i]) {
        stillRunning.push_back(*s.RunningKeys[i]);
        busy[i] = true;
      }
    }
  }
  s.HandlersWake.SignalAll();
  // A handler still running is left to finish on its own; the state it
  // uses is shared with it.
  for (size_t i = 0; i < handlers_.size(); ++i) {
    if (busy[i]) {
      handlers_[i].detach();
    } else {
      handlers_[i].join();
    }
  }
  handlers_.clear();
  return stillRunning;
}

void JobWorker::AwaitClose() {
  auto& s = *state_;
  base::MutexLock lock(&s.Mu);
  while (!s.Closed) s.ClosedCv.Wait(s.Mu);
}

std::unique_ptr<JobWorker> OpenWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler,
                                      WorkerOptions options) {
  auto w = std::make_unique<JobWorker>(std::move(client), std::move(jobType), std::move(handler), std::move(options));
  w->Open();
  return w;
}

}  // namespace svc::zeebe
