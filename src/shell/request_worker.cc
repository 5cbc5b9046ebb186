/*
 * Passes requests through a queue to one thread, which sends them in order and stores each answer
 * until take_answers() collects it. One mutex guards the queue, the answers and both flags.
 */
#include "shell/request_worker.h"

#include <utility>

namespace tesk::shell {

RequestWorker::RequestWorker(Send send) : send_(std::move(send)), thread_([this] { run(); }) {}

RequestWorker::~RequestWorker() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void RequestWorker::submit(cli::Request request) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
  }
  wake_.notify_all();
}

void RequestWorker::replace_queue(std::vector<cli::Request> requests) {
  {
    const std::lock_guard lock(mutex_);
    queue_.assign(std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
  }
  wake_.notify_all();
}

bool RequestWorker::busy() {
  const std::lock_guard lock(mutex_);
  return sending_ || !queue_.empty();
}

std::vector<Answer> RequestWorker::take_answers() {
  const std::lock_guard lock(mutex_);
  return std::exchange(answers_, {});
}

void RequestWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    cli::Request request = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // Unlocked during the exchange, so submit(), busy() and take_answers() do not wait for a slow
    // core.
    lock.unlock();
    cli::Exchange exchange = send_(request);
    lock.lock();
    sending_ = false;
    // Stored under the same lock that clears sending_, so once busy() returns false the answer is
    // already there to take.
    answers_.push_back(Answer{std::move(request), std::move(exchange)});
  }
}

}  // namespace tesk::shell
