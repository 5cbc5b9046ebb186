/*
 * Writes published texts on a thread of its own, so publishing does not wait for the write.
 * publish leaves the text and its replies in the shared state; run takes them, writes without
 * holding the mutex, sends the replies and then records the number written. One condition variable
 * signals new work, finished writes and the end of the thread.
 */
#include "core/state_writer.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tesk::core {

StateWriter::StateWriter(std::function<bool(const std::string&)> write, std::function<void()> before_write,
                         std::chrono::milliseconds exit_wait)
    : shared_(std::make_shared<Shared>()), exit_wait_(exit_wait) {
  shared_->write = std::move(write);
  shared_->before_write = std::move(before_write);
  try {
    // The thread holds its own reference to the shared state, which it still needs if the
    // destructor detaches it.
    thread_ = std::thread([shared = shared_] {
      pthread_setname_np(pthread_self(), "tesk-state");
      run(*shared);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn state writer thread: %s\n", e.what());
    std::abort();
  }
}

StateWriter::~StateWriter() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
  if (shared_->changed.wait_for(lock, exit_wait_, [this] { return shared_->ended; })) {
    lock.unlock();
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::uint64_t StateWriter::publish(std::string text, Replies replies) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // A text still waiting is replaced, but its replies stay: if 2 and 3 are published during the
    // write of 1, only 3 is written next and the replies of both follow it.
    shared_->pending = std::move(text);
    for (auto& reply : replies) shared_->replies.push_back(std::move(reply));
    number = ++shared_->published;
  }
  shared_->changed.notify_all();
  return number;
}

StateWriter::Written StateWriter::written() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->written;
}

bool StateWriter::wait_written(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(shared_->mutex);
  // A failed write ends the wait too, as run records its number with ok false.
  return shared_->changed.wait_until(lock, deadline, [this] { return shared_->written.number == shared_->published; });
}

void StateWriter::run(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    shared.changed.wait(lock, [&] { return shared.closing || shared.pending.has_value(); });
    if (!shared.pending) break;  // closing, and everything is written
    std::string text = std::move(*shared.pending);
    shared.pending.reset();
    Replies replies = std::exchange(shared.replies, {});
    const std::uint64_t number = shared.published;
    lock.unlock();
    if (shared.before_write) shared.before_write();
    const bool ok = shared.write(text);
    for (auto& [slot, response] : replies) std::move(slot).send(std::move(response));
    lock.lock();
    shared.written = Written{number, ok};
    shared.changed.notify_all();
  }
  shared.ended = true;
  shared.changed.notify_all();
}

}  // namespace tesk::core
