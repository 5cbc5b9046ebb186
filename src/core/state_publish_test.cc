// The published state: a status answer is exactly what "state.json" holds plus "core_running",
// in every phase of a recording; the file follows every change; answers in quick succession
// share one record while it still describes the core and is young enough.
//
// Drives one CoreState on this thread with the simulated hardware; recorder events are handled
// when the test takes them off the queue, so each phase holds as long as the test needs it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_state.h"
#include "data_store/app_state.h"
#include "testing/gate.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tesk::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

class StatePublishTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    sim_.set(
        {{"default_input", "Built-in Microphone"},
         {"default_output", "Built-in Speakers"},
         {"devices", {{{"name", "Built-in Microphone"}}, {{"name", "Built-in Speakers"}, {"input_channels", 0}}}}});
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    testing::write_file(data_dir() / "consent-notice.json", R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})");
    fs::permissions(data_dir() / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);

    make_core(std::chrono::seconds(1));
  }
  // A fresh core whose published record serves answers for `state_max_age`.
  void make_core(Clock::duration state_max_age) {
    CoreOptions options;
    options.recorder.probe = std::chrono::milliseconds(100);
    options.state_max_age = state_max_age;
    state_.reset();
    state_.emplace(sim_.shared(), Settings{std::nullopt, false}, channel_.first, options);
    state_->refresh_devices();
    state_->write_state();
  }
  void TearDown() override {
    state_->shutdown();  // ends a recording a failed check left running
    state_.reset();
    HomeTest::TearDown();
  }

  // Sends `request`; the answer when it was given at once.
  std::optional<Response> ask(Request request) {
    auto answer = std::make_shared<std::optional<Response>>();
    state_->handle_request(std::move(request),
                           ReplySlot([answer](std::optional<Response> r) { *answer = std::move(r); }));
    return *answer;
  }
  // A request whose answer comes later; it lands in the returned holder.
  std::shared_ptr<std::optional<Response>> ask_deferred(Request request) {
    auto answer = std::make_shared<std::optional<Response>>();
    state_->handle_request(std::move(request),
                           ReplySlot([answer](std::optional<Response> r) { *answer = std::move(r); }));
    return answer;
  }
  json status() {
    const auto answer = ask(Request::of(protocol::Command::status));
    EXPECT_TRUE(answer && answer->ok);
    return answer && answer->ok ? answer->data.value_or(json()) : json();
  }

  // Handles recorder events as they arrive until one of type E has been handled.
  template <class E>
  bool handle_events_until(seconds timeout = seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::optional<CoreMessage> message;
      if (channel_.second.receive_until(message, deadline) != CoreQueue::Outcome::item) return false;
      const bool wanted = std::holds_alternative<E>(*message);
      state_->handle_event(std::move(*message));
      if (wanted) return true;
    }
    return false;
  }

  // Waits for the state writer to land everything published so far.
  void settle() const { EXPECT_TRUE(state_->wait_state_written(std::chrono::milliseconds(10000))); }
  std::string file() const {
    settle();
    return testing::read_file(data_dir() / "state.json");
  }
  std::optional<AppState> loaded() const {
    settle();
    return AppState::load();
  }
  // What a status must answer for the file as it is: its record plus "core_running".
  json file_answer() const {
    json data = json::parse(file());
    data["core_running"] = true;
    return data;
  }

  testing::SimHardware sim_;  // declared first: outlives the core and its recorders
  std::pair<CoreSender, CoreQueue::Receiver> channel_ = CoreQueue::make();
  std::optional<CoreState> state_;
};

TEST_F(StatePublishTest, StatusIsTheFileInEveryPhase) {
  std::shared_ptr<std::optional<Response>> stop_answer;
  struct Phase {
    const char* status;
    std::function<void()> enter;
  };
  const std::vector<Phase> phases = {
      {"idle", [] {}},
      {"starting",
       [&] { ASSERT_FALSE(ask(Request::of(protocol::Command::start))) << "start is answered once recording begins"; }},
      {"recording", [&] { ASSERT_TRUE(handle_events_until<recorder::Started>()); }},
      {"recording", [&] { ASSERT_TRUE(handle_events_until<recorder::Levels>()); }},
      {"recording",
       [&] {
         state_->handle_event(recorder::Levels{0.1F, 0.3F});
       }},
      {"stopping", [&] { stop_answer = ask_deferred(Request::of(protocol::Command::stop)); }},
      {"idle", [&] { ASSERT_TRUE(handle_events_until<recorder::Finished>()); }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.status);
    phase.enter();
    const json answer = status();
    EXPECT_EQ(answer["status"], phase.status);
    EXPECT_EQ(answer.dump(), file_answer().dump());
    // The record also reads back as one: a reader without the core sees the same state.
    const auto read_back = loaded();
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->status, phase.status);
  }
  settle();  // the stop's answer goes once the file shows the idle core
  ASSERT_TRUE(stop_answer && *stop_answer);
  EXPECT_TRUE((*stop_answer)->ok);
}

TEST_F(StatePublishTest, ChangesReachTheFileAndTheNextAnswer) {
  make_core(std::chrono::hours(1));
  ASSERT_FALSE(ask(Request::of(protocol::Command::start)));
  ASSERT_TRUE(handle_events_until<recorder::Started>());
  status();

  state_->handle_event(recorder::Levels{0.5F, 0.25F});
  const auto read_back = loaded();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->mic.level, 0.5F);
  EXPECT_EQ(read_back->system.level, 0.25F);
  const json answer = status();
  EXPECT_EQ(answer["mic"]["level"], 0.5);
  EXPECT_EQ(answer.dump(), file_answer().dump());

  // A change made without a write of its own still reaches the next answer.
  state_->show_device_text("Other device");
  EXPECT_EQ(status()["mic"]["device"], "Other device");
  EXPECT_EQ(loaded()->mic.device, "Other device");
}

TEST_F(StatePublishTest, ACurrentRecordServesAnswersUntilItIsTooOld) {
  // Answers in quick succession share the record in the file; the file is not rewritten.
  make_core(std::chrono::hours(1));
  const json first = status();
  const std::string written = file();
  EXPECT_EQ(status(), first);
  EXPECT_EQ(file(), written);

  // Past the age limit every answer gets a newer record, written before it is given.
  make_core(Clock::duration::zero());
  const auto stamp = [](const json& answer) {
    return DateTime::parse_rfc3339(answer["updated_at"].get<std::string>()).value_or(DateTime::epoch()).instant();
  };
  const json older = status();
  const json newer = status();
  EXPECT_GT(stamp(newer), stamp(older));
  EXPECT_EQ(newer.dump(), file_answer().dump());

  // With the product's limit, a polling client sees the stamp move on.
  make_core(std::chrono::seconds(1));
  const auto polled_first = stamp(status());
  EXPECT_TRUE(testing::wait_until([&] { return stamp(status()) > polled_first; }, seconds(10)));
}

// A state file that cannot be written (a full disk) is stale: status answers with the state as
// it is, not with what the file still holds, and the file catches up once it can be written.
TEST_F(StatePublishTest, AfterAFailedWriteStatusShowsTheStateNotTheStaleFile) {
  status();
  const std::string before = file();
  fs::create_directory(data_dir() / "state.tmp");  // the next write cannot create its temporary file
  state_->show_device_text("Other device");
  state_->write_state();
  EXPECT_EQ(file(), before);
  EXPECT_EQ(status()["mic"]["device"], "Other device");
  EXPECT_EQ(file_answer()["mic"]["device"], "Built-in Microphone");

  // Each status tries the write again; once it lands, the file shows the new record too.
  fs::remove(data_dir() / "state.tmp");
  EXPECT_TRUE(testing::wait_until(
      [&] {
        status();
        return file_answer()["mic"]["device"] == "Other device";
      },
      seconds(10)));
  EXPECT_EQ(status().dump(), file_answer().dump());
}

// While "state.json" cannot be written, status answers at once with the current state, and
// answers that stand for a new state (the start's) wait until the file shows it.
TEST_F(StatePublishTest, AStalledStateFileHoldsUpOnlyTheAnswersThatNeedIt) {
  auto disk = std::make_shared<testing::Gate>();  // a disk that takes nothing while closed
  CoreOptions options;
  options.recorder.probe = std::chrono::milliseconds(100);
  options.before_state_write = [disk] { disk->pass(); };
  state_.reset();
  state_.emplace(sim_.shared(), Settings{std::nullopt, false}, channel_.first, options);
  state_->refresh_devices();
  state_->write_state();
  settle();
  const std::string idle = testing::read_file(data_dir() / "state.json");

  disk->close();
  const auto start_answer = ask_deferred(Request::of(protocol::Command::start));
  ASSERT_TRUE(handle_events_until<recorder::Started>());
  EXPECT_EQ(status()["status"], "recording");  // from memory, without the file
  EXPECT_EQ(testing::read_file(data_dir() / "state.json"), idle);
  EXPECT_FALSE(state_->wait_state_written(std::chrono::milliseconds(50)));

  disk->open();
  settle();
  ASSERT_TRUE(*start_answer);
  EXPECT_TRUE((*start_answer)->ok);
  EXPECT_EQ(loaded()->status, "recording");
  EXPECT_EQ(status().dump(), file_answer().dump());
}

TEST_F(StatePublishTest, PeriodicWriteFollowsWhatTheFileWouldShow) {
  make_core(std::chrono::hours(1));
  const auto rewritten = [&] {
    const std::string before = file();
    state_->refresh_state();
    return file() != before;
  };
  EXPECT_FALSE(rewritten());  // nothing new to show
  state_->show_device_text("Other device");
  EXPECT_TRUE(rewritten());  // a change not yet written
  EXPECT_EQ(loaded()->mic.device, "Other device");

  // While recording the elapsed time moves on, and the file with it.
  ASSERT_FALSE(ask(Request::of(protocol::Command::start)));
  ASSERT_TRUE(handle_events_until<recorder::Started>());
  EXPECT_TRUE(testing::wait_until(
      [&] {
        state_->refresh_state();
        return loaded()->elapsed_sec >= 1;
      },
      seconds(10)));
}

}  // namespace
}  // namespace tesk::core
