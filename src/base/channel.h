#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never blocks: it appends, or
// discards the value when the channel is closed (the receiver closed it or is gone). The
// receiver sees the channel end once it is closed or every sender is gone, after taking what
// was already queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tesk {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
  };

 public:
  // What a receive found.
  enum class Outcome { item, timeout, ended };

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`; false (and the value is dropped) when the channel is closed.
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the oldest value without waiting. `ended` when nothing is queued and no more can come.
    Outcome try_receive(std::optional<T>& out) {
      std::lock_guard lock(state_->mutex);
      return take(out);
    }

    // Waits until a value is queued, the channel ends, or `deadline` passes.
    template <class Clock, class Duration>
    Outcome receive_until(std::optional<T>& out, std::chrono::time_point<Clock, Duration> deadline) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || ended(); });
      return take(out);
    }

    // Refuses further values; those already queued can still be taken.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool ended() const { return state_->closed || state_->senders == 0; }
    Outcome take(std::optional<T>& out) {
      if (!state_->items.empty()) {
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        return Outcome::item;
      }
      return ended() ? Outcome::ended : Outcome::timeout;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tesk
