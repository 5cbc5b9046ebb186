/*
 * Runs run_command against a scripted CoreLink: send returns a prepared exchange and local a
 * prepared answer, so no core is needed. The run helper gathers the exit status, the text of both
 * streams and whether the local answer was asked for. That last point is checked because some
 * failures must not fall back, even when a local answer is at hand.
 */
#include "cli/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tesk::cli {
namespace {

using nlohmann::json;

// Captures what a command writes to one stream.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  // The destructor closes the file, so a copy would close it a second time.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* get() { return file_; }
  std::string text() {
    // A stream that was just written must be flushed or repositioned before it is read; rewinding
    // then makes the read start at the first byte.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  bool asked_local;
};

// The answer may be given as a Response or as a Failure, since an Exchange converts from either.
// Without `local` the fallback has nothing to offer.
Outcome run(RequestKind kind, const Exchange& answer, std::optional<Response> local = std::nullopt, bool json = false) {
  Capture out, err;
  bool asked_local = false;
  const CoreLink link{[&](const Request&) { return answer; },
                      [&](RequestKind, std::uint64_t) {
                        asked_local = true;
                        return local;
                      }};
  const int status = run_command(parsed::Command{Request::of(kind), json}, link, out.get(), err.get());
  return {status, out.text(), err.text(), asked_local};
}

const Failure kAbsent{FailureKind::not_found, "no socket"};
// Counts as a timeout just as timed_out does; both end a stop with status 1.
const Failure kTimeout{FailureKind::would_block, "timed out"};

TEST(RunCommand, ExitStatusesAndFallbacks) {
  auto o = run(RequestKind::quit, Response::success(json{{"quitting", true}}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "quitting\n");

  o = run(RequestKind::stop, Response::failure("not recording"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: not recording\n");
  EXPECT_FALSE(o.asked_local);

  // Neither the core nor the local fallback answers, which is what status 2 stands for.
  o = run(RequestKind::quit, kAbsent);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: tesk-core is not running\n");
  EXPECT_TRUE(o.asked_local);

  // In JSON form the same failure moves to standard output.
  o = run(RequestKind::quit, kAbsent, std::nullopt, true);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "{\"ok\":false,\"error\":\"tesk-core is not running\"}\n");

  // A start whose launch failed: the launcher's reason, not a local answer.
  o = run(RequestKind::start, Failure{FailureKind::launch_failed, "tesk-shell could not start tesk-core: read-only"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: tesk-shell could not start tesk-core: read-only\n");
  EXPECT_FALSE(o.asked_local);

  // An answer that cannot be read counts as an unreachable core, and a successful local answer
  // then brings the status back to 0.
  o = run(RequestKind::status, Failure{FailureKind::invalid_data, "empty"},
          Response::success(json{{"status", "idle"}, {"core_running", false}}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "offline  (last state: idle)\n");
}

TEST(RunCommand, StopTimeoutIsNotAnsweredLocally) {
  // A usable local answer is supplied on purpose, so the test shows that it is passed over and not
  // merely missing.
  const auto o = run(RequestKind::stop, kTimeout, Response::success(json::object()));
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.asked_local);
  EXPECT_EQ(o.err,
            "error: stop response timed out; saving may still be in progress. Check tesk-cli status and tesk-cli list "
            "--json before retrying.\n");
  // Any other failure of a stop counts as an unreachable core.
  EXPECT_EQ(run(RequestKind::stop, Failure{FailureKind::timed_out, ""}).status, 1);
  EXPECT_EQ(run(RequestKind::stop, Failure{FailureKind::connection_refused, ""}).status, 2);
  EXPECT_EQ(run(RequestKind::stop, Failure{FailureKind::invalid_data, ""}).status, 2);
}

}  // namespace
}  // namespace tesk::cli
