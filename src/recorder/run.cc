#include "recorder/run.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "data_store/messages.h"
#include "data_store/meta.h"
#include "devices/catalogue.h"
#include "log/events.h"
#include "mix/live_mix.h"
#include "platform/host_clock.h"
#include "recorder/alignment.h"
#include "recorder/disk_writer.h"
#include "recorder/drain_pace.h"
#include "recorder/mic_switcher.h"
#include "recorder/system_open_error.h"

namespace tesk::recorder {
namespace {

using Clock = platform::UptimeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kCancelled = "recording start cancelled";
constexpr std::string_view kMicStreamStopped = "microphone stream stopped";
constexpr std::string_view kDigitalSilence =
    "The microphone is sending only digital silence. Unmute it and check its input level in the sound settings "
    "(pactl set-source-mute @DEFAULT_SOURCE@ 0 or wpctl set-mute @DEFAULT_AUDIO_SOURCE@ 0 unmutes the default "
    "microphone), then try again.";
constexpr std::string_view kMicNotAvailable = "Selected microphone is not available";
constexpr std::string_view kCouldNotSwitch = "Could not switch microphone: ";
constexpr float kSignalLevel = 0.01F;
constexpr milliseconds kProbePoll{5};
constexpr milliseconds kTailPoll{5};

std::string silent_mic_text(const std::string& name) {
  return "Microphone \"" + name + "\" is silent \u2014 check input device / permission";
}

// frames * 1000 / rate, 0 for rate 0.
std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t rate) { return rate == 0 ? 0 : frames * 1000 / rate; }

// A periodic timer on the uptime clock. Its first tick is at start + period.
class Ticker {
 public:
  enum class Missed { skip, catch_up };
  Ticker(Clock::time_point start, Clock::duration period, Missed missed)
      : start_(start), period_(period), next_(start + period), missed_(missed) {}

  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  // Consumes the due tick: catch-up timers move one period on; skipping timers move to the
  // first multiple of the period after now.
  void consume(Clock::time_point now) {
    if (missed_ == Missed::catch_up) {
      next_ += period_;
    } else {
      next_ = start_ + period_ * ((now - start_) / period_ + 1);
    }
  }
  // A new period starts over from `now`.
  void set_period(Clock::time_point now, Clock::duration period) {
    if (period == period_) return;
    period_ = period;
    start_ = now;
    next_ = now + period;
  }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
  Missed missed_;
};

// Whole seconds since `since`.
std::uint64_t seconds_since(Clock::time_point since) {
  const auto elapsed = Clock::now() - since;
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(elapsed).count());
}

class Recording {
 public:
  explicit Recording(RunInput& input)
      : params_(input.params),
        commands_(input.commands),
        gate_(*input.gate),
        events_(*input.events),
        options_(input.options),
        hardware_(*input.hardware),
        requested_(input.params.mic) {}

  Status run() {
    if (auto s = start_phase(); !s) return s;
    return main_loop();
  }

  // After an error: writes out what the track buffers hold, then closes the tracks with headers
  // describing every sample they hold, so the audio stays readable even when the error was a
  // full disk.
  void close_tracks_after_error() {
    (void)take_back_writers();
    for (auto* writer : {&mic_writer_, &system_writer_}) {
      if (!*writer) continue;
      std::move(**writer).close_after_error();
      writer->reset();
    }
  }

 private:
  enum class Next { keep_going, stop };

  bool cancelled() const { return gate_.cancelled(); }
  Status cancel_check() const {
    if (cancelled()) return Error(std::string(kCancelled));
    return {};
  }
  void send(RecorderEvent event) const { events_.report(std::move(event)); }

  // ---- start ----

  Status start_phase() {
    const auto found = devices::find_mic(hardware_, requested_);
    if (!found) return Error(found.error().message());
    const std::optional<devices::InputDevice>& device = *found;
    if (!device)
      return Error(mic_unavailable_message(requested_ ? std::optional<std::string_view>(*requested_) : std::nullopt));
    const std::string output = devices::default_output_name(hardware_);

    auto system = tesk_system_audio_cleanroom::SystemCapture::open(hardware_);
    if (!system) return system_open_error(system.error());
    system_.emplace(std::move(*system));
    const std::uint32_t system_rate = system_->sample_rate();
    if (auto s = cancel_check(); !s) return s;

    auto mic = open_mic(hardware_, device->name, false, 0);
    if (!mic) return mic.error();
    mic_.emplace(std::move(*mic));
    mic_rate_ = mic_->device_rate;
    if (auto s = cancel_check(); !s) return s;
    mic_track_ = DiskWriter::make_track(mic_rate_, options_.disk);
    system_track_ = DiskWriter::make_track(system_rate, options_.disk);

    if (!device->is_virtual) {
      if (auto s = probe_mic_signal(); !s) return s;
    }

    // Audio from before the timeline's origin is not part of the recording: neither its
    // samples nor what the captures dropped while nobody was reading them.
    while (mic_->capture.pop_chunk()) {
    }
    while (system_->pop_chunk()) {
    }
    (void)mic_->capture.take_dropped();
    (void)system_->take_dropped();
    // The recording begins here unless the start was cancelled first. From now on a cancel is
    // only a stop: whatever happens, the recording's files are kept.
    if (!gate_.begin()) return Error(std::string(kCancelled));

    const DateTime started_at = DateTime::now_local();
    start_host_nanos_ = platform::host_time_to_nanos(platform::host_time_now());
    start_instant_ = Clock::now();

    auto mic_writer = wav::WavWriter::create(params_.folder / "mic.wav", mic_rate_);
    if (!mic_writer) return mic_writer.error();
    mic_writer_.emplace(std::move(*mic_writer));
    auto system_writer = wav::WavWriter::create(params_.folder / "system.wav", system_rate);
    if (!system_writer) return system_writer.error();
    system_writer_.emplace(std::move(*system_writer));

    meta_.status = RecordingStatus::recording;
    meta_.started_at = started_at;
    meta_.duration_sec = 0;
    meta_.sample_rate = mic_rate_;
    meta_.tracks = MetaTracks{};
    meta_.devices = MetaDevices{mic_->name, output, {}};
    meta_.dropped = DroppedAudio{};
    meta_.warnings.clear();
    if (auto s = meta_.save(params_.folder); !s) return s.error();
    // From here on the files and the metadata are written by the disk writer's thread.
    disk_.emplace(std::move(*mic_writer_), std::move(mic_track_), std::move(*system_writer_), std::move(system_track_),
                  params_.folder, options_.disk);
    mic_writer_.reset();
    system_writer_.reset();
    // The combined file is built as the tracks grow, so that the stop only has their end left.
    if (params_.mixed_file && options_.mix.while_recording) {
      live_mix_.emplace(params_.folder, meta_.tracks.mic, meta_.tracks.system, options_.mix);
    }

    log::recording_started(recording_id(params_.folder), mic_->name, output, mic_rate_, system_rate,
                           params_.mixed_file);
    send(Started{params_.folder, mic_->name, output, started_at});

    switcher_.emplace(hardware_, mic_rate_);
    const auto now = Clock::now();
    checkpoint_timer_.emplace(now, seconds(5), Ticker::Missed::catch_up);
    levels_timer_.emplace(now, milliseconds(250), Ticker::Missed::catch_up);
    drain_pace_.emplace(options_.drain, options_.drain_longest);
    drain_timer_.emplace(now, drain_pace_->period(), Ticker::Missed::skip);
    automatic_timer_.emplace(now, seconds(1), Ticker::Missed::skip);

    mic_peak_ = system_peak_ = 0;
    signal_seen_ = low_warned_ = false;
    current_system_rate_ = system_rate;
    system_resampler_ = Resampler{};
    mic_dropped_ms_ = system_dropped_ms_ = 0;
    return {};
  }

  Status probe_mic_signal() {
    const auto deadline = Clock::now() + options_.probe;
    std::uint64_t frames = 0;
    bool nonzero = false;
    while (Clock::now() < deadline) {
      while (auto chunk = mic_->capture.pop_chunk()) {
        frames += chunk->samples.size();
        // -0.0 == 0.0, so a negative zero counts as silence.
        nonzero =
            nonzero || std::any_of(chunk->samples.begin(), chunk->samples.end(), [](float s) { return s != 0.0F; });
      }
      if (nonzero) return {};
      if (mic_->capture.has_failed()) return mic_stream_stopped();
      if (cancelled()) return Error(std::string(kCancelled));
      std::this_thread::sleep_for(kProbePoll);
    }
    if (frames == 0 || nonzero) return {};
    log::mic_digital_silence(mic_->name, frames);
    return Error(std::string(kDigitalSilence));
  }

  // ---- main loop ----

  Status main_loop() {
    for (;;) {
      // A microphone found and opened beside the loop takes over here.
      while (auto found = switcher_->take()) {
        if (take_over(std::move(*found)) == Next::stop) return stop();
      }
      std::optional<RecorderCommand> command;
      const auto outcome = commands_.try_receive(command);
      if (outcome != CommandQueue::Outcome::timeout) {
        if (obey(outcome, command) == Next::stop) return stop();
        continue;
      }
      const auto now = Clock::now();
      if (automatic() && automatic_timer_->due(now)) {
        automatic_timer_->consume(now);
        // One automatic check at a time: a slow server skips checks rather than queueing them.
        if (!switcher_->busy()) switcher_->post({log::SwitchReason::automatic, std::nullopt, mic_->name});
        continue;
      }
      if (drain_timer_->due(now)) {
        drain_timer_->consume(now);
        if (auto s = drain(); !s) return s;
        drain_timer_->set_period(now, drain_pace_->period());
        continue;
      }
      if (levels_timer_->due(now)) {
        levels_timer_->consume(now);
        report_levels();
        continue;
      }
      if (checkpoint_timer_->due(now)) {
        checkpoint_timer_->consume(now);
        checkpoint();
        continue;
      }
      // Nothing ready: wait for a command or the earliest timer.
      auto wake = std::min({drain_timer_->next(), levels_timer_->next(), checkpoint_timer_->next()});
      if (automatic()) wake = std::min(wake, automatic_timer_->next());
      if (obey(commands_.receive_until(command, wake), command) == Next::stop) return stop();
    }
  }

  // What the command queue gave: its end or a stop ends the recording; a microphone selection
  // is taken up beside the loop.
  Next obey(CommandQueue::Outcome outcome, std::optional<RecorderCommand>& command) {
    if (outcome == CommandQueue::Outcome::ended) return Next::stop;
    if (outcome != CommandQueue::Outcome::item) return Next::keep_going;
    if (std::holds_alternative<Stop>(*command)) return Next::stop;
    request_switch(std::get<SwitchMic>(std::move(*command)).mic);
    return Next::keep_going;
  }

  bool automatic() const { return !requested_.has_value(); }

  // The request holds at once (it also turns automatic mode on or off); finding and opening the
  // device happen beside the loop.
  void request_switch(std::optional<std::string> requested) {
    requested_ = std::move(requested);
    switcher_->post({log::SwitchReason::selected, requested_, mic_->name});
  }

  // What a switch job found: the warnings of a selection that failed, or the new microphone.
  Next take_over(MicSwitcher::Outcome found) {
    const bool selected = found.reason == log::SwitchReason::selected;
    if (found.not_found) {
      if (selected) send(Warning{std::string(kMicNotAvailable)});
      return Next::keep_going;
    }
    if (found.open_error) {
      if (selected) send(Warning{std::string(kCouldNotSwitch) + found.open_error->message()});
      return Next::keep_going;
    }
    if (!found.opened) return Next::keep_going;
    // An automatic choice made before the user pinned a microphone, or one already recording.
    if ((!selected && !automatic()) || found.opened->name == mic_->name) return Next::keep_going;
    if (cancelled()) return Next::stop;  // the new microphone closes with `found`

    // Everything the old microphone delivered goes into the track before it closes.
    drain_mic(*mic_, disk_->mic_track(), mic_peak_, start_host_nanos_);
    mic_dropped_ms_ += frames_to_ms(mic_->capture.take_dropped(), mic_->device_rate);
    log::mic_switched(mic_->name, found.opened->name, found.reason);
    mic_.emplace(std::move(*found.opened));
    drain_pace_->new_mic();
    drain_timer_->set_period(Clock::now(), drain_pace_->period());
    const std::uint64_t at_sec = seconds_since(start_instant_);
    meta_.devices.switches.push_back(DeviceSwitch{at_sec, mic_->name});
    disk_->save_meta(meta_);
    send(MicChanged{mic_->name, at_sec});
    return Next::keep_going;
  }

  Status drain() {
    const auto [mic, system] = drain_captures();
    drain_pace_->observe(mic, audio::kMicBlockCount, system, tesk_system_audio_cleanroom::kRingSlots - 1);
    if (auto error = disk_->failure()) return *error;
    if (mic_->capture.has_failed()) return mic_stream_stopped();
    if (auto error = system_->take_error()) return Error(*error);
    if (const auto dropped = mic_->capture.take_dropped(); dropped != 0) {
      mic_dropped_ms_ += frames_to_ms(dropped, mic_->device_rate);
      log::microphone_samples_dropped(dropped, seconds_since(start_instant_));
    }
    if (const auto dropped = system_->take_dropped(); dropped != 0) {
      system_dropped_ms_ += frames_to_ms(dropped, current_system_rate_);
      log::system_samples_dropped(dropped, seconds_since(start_instant_));
    }
    count_unbuffered();
    return {};
  }

  // The microphone's stream ended under the recording: its reason goes to the log, the
  // recording fails with the recorder's own text.
  Error mic_stream_stopped() {
    log::microphone_stream_error(mic_->capture.failure_reason().value_or(""));
    return Error(std::string(kMicStreamStopped));
  }

  // What each capture gave: microphone, then system audio.
  std::pair<Drained, Drained> drain_captures() {
    const Drained mic = drain_mic(*mic_, disk_->mic_track(), mic_peak_, start_host_nanos_);
    const Drained system = drain_system(*system_, disk_->system_track(), system_peak_, current_system_rate_,
                                        system_resampler_, start_host_nanos_);
    return {mic, system};
  }

  // Audio the track buffers had no room for (the disk took nothing for as long as they hold)
  // is lost like audio the captures could not queue, and counted the same way.
  void count_unbuffered() {
    if (const auto lost = disk_->mic_track().take_lost(); lost != 0) {
      mic_dropped_ms_ += frames_to_ms(lost, mic_rate_);
      log::microphone_samples_dropped(lost, seconds_since(start_instant_));
    }
    if (const auto lost = disk_->system_track().take_lost(); lost != 0) {
      system_dropped_ms_ += frames_to_ms(lost, disk_->system_track().sample_rate());
      log::system_samples_dropped(lost, seconds_since(start_instant_));
    }
  }

  // A sound server hands audio on a fragment or more after it was captured, far later on a busy
  // machine: closed at once, the captures would lose the last moments before the stop. So both
  // tracks end at `elapsed`, and the captures keep running and are drained until both tracks
  // reach it, for at most `stop_tail` (a stream that failed is not waited for).
  void take_tail(Clock::duration elapsed) {
    TrackBuffer& mic_track = disk_->mic_track();
    TrackBuffer& system_track = disk_->system_track();
    const AlignedTargets ends = aligned_target_samples(0, mic_track.sample_rate(), 0, system_track.sample_rate(),
                                                       std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    // A track without a rate has no length to end at.
    if (mic_track.sample_rate() != 0) mic_track.set_end(ends.mic);
    if (system_track.sample_rate() != 0) system_track.set_end(ends.system);
    const auto deadline = Clock::now() + options_.stop_tail;
    for (;;) {
      drain_captures();
      const bool mic_done = mic_track.written_samples() >= ends.mic || mic_->capture.has_failed();
      const bool system_done = system_track.written_samples() >= ends.system || system_->has_failed();
      if ((mic_done && system_done) || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(kTailPoll);
    }
  }

  // Ends the disk writer's thread once everything placed is written; the writers come back here
  // for the end of the recording. The writer's first error, if any.
  Status take_back_writers() {
    if (!disk_) return {};
    auto finished = disk_->finish();
    if (finished.mic) mic_writer_.emplace(std::move(*finished.mic));
    if (finished.system) system_writer_.emplace(std::move(*finished.system));
    return finished.status;
  }

  void report_levels() {
    send(Levels{mic_peak_, system_peak_});
    if (mic_peak_ >= kSignalLevel) {
      signal_seen_ = true;
    } else if (!signal_seen_ && !low_warned_ && Clock::now() - start_instant_ >= options_.low_level_after) {
      low_warned_ = true;
      meta_.warnings.emplace_back(kWarningMicLevelLow);
      disk_->save_meta(meta_);
      send(Warning{silent_mic_text(mic_->name)});
    }
    mic_peak_ = system_peak_ = 0;
  }

  // Both headers, then the metadata, on the disk writer's thread; a header write error ends the
  // recording at the next drain.
  void checkpoint() {
    meta_.duration_sec = seconds_since(start_instant_);
    disk_->checkpoint(meta_);
  }

  // ---- stop ----

  Status stop() {
    // The recording ends here: neither the audio still on its way nor the disk catching up
    // makes it longer.
    const auto elapsed = Clock::now() - start_instant_;
    take_tail(elapsed);
    if (auto s = system_->stop(); !s) return s.error();
    if (auto s = mic_->capture.stop(); !s) return s.error();
    drain_captures();
    count_unbuffered();
    if (auto s = take_back_writers(); !s) return s.error();

    mic_dropped_ms_ += frames_to_ms(mic_->capture.take_dropped(), mic_->device_rate);
    system_dropped_ms_ += frames_to_ms(system_->take_dropped(), current_system_rate_);
    record_dropped(meta_, mic_dropped_ms_, system_dropped_ms_);

    const std::uint32_t system_rate = system_writer_->sample_rate();
    const AlignedTargets targets = aligned_target_samples(mic_writer_->written_samples(), mic_rate_,
                                                          system_writer_->written_samples(), system_rate, elapsed);
    if (auto s = pad_to_samples(*mic_writer_, targets.mic); !s) return s.error();
    if (auto s = pad_to_samples(*system_writer_, targets.system); !s) return s.error();

    auto mic_writer = std::move(*mic_writer_);
    mic_writer_.reset();
    if (auto s = std::move(mic_writer).finalize(); !s) return s.error();
    auto system_writer = std::move(*system_writer_);
    system_writer_.reset();
    if (auto s = std::move(system_writer).finalize(); !s) return s.error();

    if (params_.mixed_file) {
      auto mixed = live_mix_ ? live_mix_->finish()
                             : mix::write_mixed(params_.folder, meta_.tracks.mic, meta_.tracks.system, options_.mix);
      live_mix_.reset();  // its readers let go of the tracks
      if (mixed) {
        meta_.tracks.mixed = std::move(*mixed);
      } else {
        log::mixed_file_failed(mixed.error().message());
        meta_.warnings.emplace_back(kWarningMixedFileFailed);
      }
    }

    meta_.status = RecordingStatus::done;
    meta_.duration_sec = duration_sec(targets, mic_rate_, system_rate);
    if (!signal_seen_ &&
        std::find(meta_.warnings.begin(), meta_.warnings.end(), kWarningMicLevelLow) == meta_.warnings.end()) {
      meta_.warnings.emplace_back(kWarningMicLevelLow);
    }
    if (auto s = meta_.save(params_.folder); !s) return s.error();

    std::string warnings;
    for (const auto& w : meta_.warnings) {
      if (!warnings.empty()) warnings += ',';
      warnings += w;
    }
    log::recording_stopped(recording_id(params_.folder), meta_.duration_sec, mic_dropped_ms_, system_dropped_ms_,
                           meta_.devices.switches.size(), meta_.mixed_status(), warnings);
    send(Finished{params_.folder, meta_.duration_sec});
    return {};
  }

  const StartParams& params_;
  CommandQueue::Receiver& commands_;
  StartGate& gate_;
  EventSink& events_;
  const RecorderOptions options_;
  platform::CaptureBackend& hardware_;  // kept alive by the run input

  std::optional<std::string> requested_;
  // On an error these go in reverse order: the writers (pending samples written out, headers as
  // of the last checkpoint), the microphone, then the system capture (its destructor stops it).
  std::optional<tesk_system_audio_cleanroom::SystemCapture> system_;
  std::optional<MicSource> mic_;
  // The writers are here while the files are created and again at the end; in between the
  // disk writer owns them.
  std::optional<wav::WavWriter> mic_writer_;
  std::optional<wav::WavWriter> system_writer_;
  std::unique_ptr<TrackBuffer> mic_track_;  // made before the recording begins, then the disk writer's
  std::unique_ptr<TrackBuffer> system_track_;
  std::optional<DiskWriter> disk_;
  // Follows the tracks the disk writer appends to; a recording that fails drops it, and with it
  // the unfinished combined file.
  std::optional<mix::LiveMix> live_mix_;
  // Declared after the microphone: a job in progress ends before anything else goes.
  std::optional<MicSwitcher> switcher_;
  std::uint32_t mic_rate_ = 0;
  std::uint64_t start_host_nanos_ = 0;
  Clock::time_point start_instant_{};
  Meta meta_;
  float mic_peak_ = 0;
  float system_peak_ = 0;
  std::uint32_t current_system_rate_ = 0;
  Resampler system_resampler_;
  bool signal_seen_ = false;
  bool low_warned_ = false;
  std::uint64_t mic_dropped_ms_ = 0;
  std::uint64_t system_dropped_ms_ = 0;
  std::optional<Ticker> checkpoint_timer_;
  std::optional<Ticker> levels_timer_;
  std::optional<DrainPace> drain_pace_;
  std::optional<Ticker> drain_timer_;
  std::optional<Ticker> automatic_timer_;
};

}  // namespace

void record_dropped(Meta& meta, std::uint64_t mic_ms, std::uint64_t system_ms) {
  meta.dropped = DroppedAudio{mic_ms, system_ms};
  // One second of lost audio on either track is worth telling the user about.
  if (mic_ms >= 1000 || system_ms >= 1000) meta.warnings.emplace_back(kWarningAudioDropped);
}

void recorder_thread(RunInput input) {
  Status result;
  {
    Recording recording(input);
    result = recording.run();
    if (!result) recording.close_tracks_after_error();
  }  // captures and writers are released before the folder is touched
  if (result) return;
  // Only a start cancelled before the recording began is removed; it holds no audio.
  if (input.gate->cancelled()) {
    std::error_code ec;
    std::filesystem::remove_all(input.params.folder, ec);
    input.events->report(StartCancelled{input.params.folder});
    return;
  }
  const std::string message = failure_message(result.error(), input.params.folder);
  log::recorder_failed(recording_id(input.params.folder), result.error().chain());
  mark_failed(input.params.folder, message);
  input.events->report(Failed{input.params.folder, message});
}

}  // namespace tesk::recorder
