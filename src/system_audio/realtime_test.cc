// The real-time callbacks (microphone data, tap I/O, tap format listener) must not allocate or
// take a lock. This binary replaces the global allocation functions and, outside sanitizer
// builds, pthread_mutex_lock, and counts every use made while the simulated hardware is inside
// one of those callbacks.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio/mic_capture.h"
#include "platform/sim/sim_observer.h"
#include "system_audio/system_capture.h"
#include "testing/sim_hardware.h"

namespace {

// Atomic because the callbacks run on other threads than the test that resets and reads the
// counts.
std::atomic<int> g_allocations_in_callbacks{0};
std::atomic<int> g_locks_in_callbacks{0};

// Gets its memory from malloc, since using new here would call itself again. A size of 0 becomes 1
// because malloc(0) may return null, which would look like a failure.
void* counted_alloc(std::size_t size) {
  if (tesk::platform::sim::inside_callback()) g_allocations_in_callbacks.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The exception must not leave a noexcept function, which would end the process, so failure
  // becomes the null result that nothrow callers expect.
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory from counted_alloc comes from malloc, so these forms of delete all hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Stands in front of the C library's function of the same name and passes each call on, so locks
// still work while they are counted.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  // RTLD_NEXT asks for the next definition after this one; a plain lookup by name could find this
  // function again and recurse without end.
  static const Lock kReal = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tesk::platform::sim::inside_callback()) g_locks_in_callbacks.fetch_add(1);
  return kReal(mutex);
}
constexpr bool kCountsLocks = true;
#else
constexpr bool kCountsLocks = false;
#endif

namespace tesk::audio {
namespace {

using nlohmann::json;

// The simulated hardware of this test binary; each test sets the scenario it needs.
testing::SimHardware& hardware() {
  // Built on first use and shared by the tests, so a scenario stays in force until the next set().
  static testing::SimHardware sim;
  return sim;
}

// Runs microphone and tap side by side until both have delivered ten chunks and the format change
// has been reported. Only then is it certain that all three callbacks ran, and zero counts mean
// something.
TEST(RealTimeCallbacks, NeitherAllocateNorLock) {
  struct Case {
    const char* format;
    int channels;
    bool non_interleaved;
  };
  // Four microphone sample formats, in mono and stereo, are paired with both tap layouts.
  const Case cases[] = {{"I16", 2, false}, {"F32", 1, true}, {"U32", 2, false}, {"F64", 2, true}};
  for (const auto& c : cases) {
    hardware().set(
        {{"default_input", "Mic"},
         {"devices", {{{"name", "Mic"}, {"format", c.format}, {"input_channels", c.channels}, {"buffer_frames", 256}}}},
         {"tap",
          {{"channels", 2},
           {"non_interleaved", c.non_interleaved},
           {"buffer_frames", 256},
           {"format_change_after_ms", 150}}}});
    // Reset before the streams are opened, because SystemCapture::open already starts its stream
    // and callbacks may run before the wait begins.
    g_allocations_in_callbacks = 0;
    g_locks_in_callbacks = 0;

    auto mic = MicCapture::open(hardware().capture(), "Mic");
    ASSERT_TRUE(mic) << mic.error().message();
    auto tap = tesk_system_audio_cleanroom::SystemCapture::open(hardware().capture());
    ASSERT_TRUE(tap) << tap.error().message();

    int mic_chunks = 0;
    int tap_chunks = 0;
    std::optional<std::string> tap_error;
    ASSERT_TRUE(testing::wait_until([&] {
      while (mic->pop_chunk()) ++mic_chunks;
      while (tap->pop_chunk()) ++tap_chunks;
      // take_error gives an error only once, so the first one is kept; asking again would
      // overwrite it with nothing.
      if (!tap_error) tap_error = tap->take_error();
      return mic_chunks >= 10 && tap_chunks >= 10 && tap_error.has_value();  // the listener ran too
    })) << c.format;
    // Both streams are stopped before the counts are read, so that the callbacks up to the end are
    // included.
    ASSERT_TRUE(mic->stop());
    ASSERT_TRUE(tap->stop());

    EXPECT_EQ(g_allocations_in_callbacks.load(), 0) << c.format;
    if (kCountsLocks) {
      EXPECT_EQ(g_locks_in_callbacks.load(), 0) << c.format;
    }
  }
}

// The check above would pass vacuously if the flag were never set; prove that it sees an
// allocation made inside a callback.
TEST(RealTimeCallbacks, TheCounterSeesAnAllocationInsideACallback) {
  hardware().set({{"tap", {{"buffer_frames", 256}}}});
  g_allocations_in_callbacks = 0;
  auto& hw = hardware().backend();
  platform::TapDescription description;
  description.uuid = "Y";
  const auto tap = hw.tap().create_process_tap(description);
  ASSERT_TRUE(tap.ok());
  // The aggregate device refers to the tap by the uuid given above, so the two "Y" strings must
  // match.
  const auto device = hw.tap().create_aggregate_device({{"uid", "X"}, {"taps", {{{"uid", "Y"}}}}});
  ASSERT_TRUE(device.ok());
  // Static because the lambda must convert to a plain function pointer and therefore cannot
  // capture a local variable.
  static std::atomic<bool> ran{false};
  const platform::AudioDeviceIOProc allocating = [](platform::AudioObjectID, const platform::AudioTimeStamp*,
                                                    const platform::AudioBufferList*, const platform::AudioTimeStamp*,
                                                    platform::AudioBufferList*, const platform::AudioTimeStamp*,
                                                    void*) -> platform::OSStatus {
    static std::atomic<int*> sink{nullptr};
    sink = new int(7);  // kept observable so the pair cannot be optimised away
    delete sink.exchange(nullptr);
    // Set after the allocation, so once the wait sees it the counter has already been raised.
    ran = true;
    return 0;
  };
  const auto proc = hw.tap().create_io_proc_id(device.value, allocating, nullptr);
  ASSERT_TRUE(proc.ok());
  ASSERT_EQ(hw.tap().device_start(device.value, proc.value), 0);
  EXPECT_TRUE(testing::wait_until([] { return ran.load(); }));
  // Taken down in the reverse order of creation: the device stops calling the procedure before
  // that is destroyed, and the tap goes last, after the device that uses it.
  EXPECT_EQ(hw.tap().device_stop(device.value, proc.value), 0);
  EXPECT_EQ(hw.tap().destroy_io_proc_id(device.value, proc.value), 0);
  EXPECT_EQ(hw.tap().destroy_aggregate_device(device.value), 0);
  EXPECT_EQ(hw.tap().destroy_process_tap(tap.value), 0);
  // No exact count is expected, as the callback may run several times before the device stops.
  EXPECT_GT(g_allocations_in_callbacks.load(), 0);
}

}  // namespace
}  // namespace tesk::audio
