#pragma once
// How long the recorder sleeps between drains of the capture queues. A wake-up costs far more
// than the copying it does, so the recorder sleeps as long as it safely can: for as much audio
// as an eighth of the smaller queue holds, between a shortest and a longest period. A queue
// holds a number of buffers whatever their length (the microphone queue 64, the system-audio
// ring 31), and sound servers hand audio on in pieces of uneven length, so what it holds is
// counted at the mean length of the buffers in the last drain. That is audio time, not the
// time they took to arrive: a capture thread that was held up and then catches up in a burst
// does not make the buffers look fewer. Shorter buffers shorten the period at the next drain;
// the rest of the queue is room for a recorder held up by a busy machine.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tesk::recorder {

// What one drain took from one queue.
struct Drained {
  std::size_t chunks = 0;             // chunks of a known rate
  std::chrono::nanoseconds audio{0};  // their length together

  void add(std::size_t samples, std::uint32_t rate);
};

class DrainPace {
 public:
  DrainPace(std::chrono::nanoseconds shortest, std::chrono::nanoseconds longest);

  // After a drain: what each queue gave and how many buffers it holds. A queue that gave
  // nothing keeps the bound its last buffers set.
  void observe(const Drained& mic, std::size_t mic_capacity, const Drained& system, std::size_t system_capacity);
  // Until both queues have given buffers, the shortest period.
  std::chrono::nanoseconds period() const;
  // Forgets the microphone's buffers: a newly opened one may deliver shorter ones.
  void new_mic() { mic_bound_ = shortest_; }

 private:
  std::chrono::nanoseconds bound(const Drained& drained, std::size_t capacity, std::chrono::nanoseconds kept) const;

  std::chrono::nanoseconds shortest_;
  std::chrono::nanoseconds longest_;
  std::chrono::nanoseconds mic_bound_;
  std::chrono::nanoseconds system_bound_;
};

}  // namespace tesk::recorder
