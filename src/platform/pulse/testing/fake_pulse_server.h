#pragma once
// A minimal sound server speaking the native PulseAudio protocol (version 13) on a unix socket,
// so the backend's real libpulse client can be tested without a sound daemon: introspection of
// sources, sinks and defaults, change events, and record streams that deliver audio every 10 ms
// (in whatever format the client asked for, at the level of the device recorded).
// It also lets a test pull the rug: remove a source, change a sink's rate, go away and come back.
//
// Only what the backend uses is implemented; any other command is refused. Test-only: built
// into the test binaries, never into the backend.

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesk::platform::pulse::testing {

// Protocol command numbers a test may count.
inline constexpr std::uint32_t kCommandCreateRecordStream = 5;
inline constexpr std::uint32_t kCommandDeleteRecordStream = 6;
inline constexpr std::uint32_t kCommandCorkRecordStream = 58;
inline constexpr std::uint32_t kCommandMoveSourceOutput = 68;

struct FakeDevice {
  std::string name;
  std::string description;
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, 48000, 2};
  std::map<std::string, std::string> properties;
  bool hardware = true;
  // The constant sample value its record streams carry (a sink's monitor carries the sink's),
  // so a test can tell which device a stream is recording.
  float level = 0.25F;
};

class FakePulseServer {
 public:
  // Listens at once on a socket in a fresh temporary directory.
  FakePulseServer();
  ~FakePulseServer();
  FakePulseServer(const FakePulseServer&) = delete;
  FakePulseServer& operator=(const FakePulseServer&) = delete;

  // The address to give libpulse: "unix:/tmp/…/native".
  std::string address() const { return "unix:" + path_; }

  // Adds a source; returns its index.
  std::uint32_t add_source(FakeDevice device);
  // Adds a sink and its monitor source ("<name>.monitor"); returns the sink's index.
  std::uint32_t add_sink(FakeDevice device);
  void set_default_source(const std::string& name);
  void set_default_sink(const std::string& name);                   // announced as a server change
  void set_sink_rate(const std::string& name, std::uint32_t rate);  // announced as a sink change
  // Removes a source; streams recording from it are killed, as a real server does with streams
  // that may not move.
  void remove_source(const std::string& name);

  // Drops every client and stops listening; start() listens again at the same address.
  void stop();
  void start();

  // How many times a client sent the command (a PA_COMMAND_* number).
  int count(std::uint32_t command) const;
  // The source each open record stream records from.
  std::vector<std::string> stream_sources() const;

 private:
  struct Source {
    std::uint32_t index;
    FakeDevice device;
    std::uint32_t monitor_of_sink;  // PA_INVALID_INDEX for a plain source
  };
  struct Sink {
    std::uint32_t index;
    FakeDevice device;
    std::uint32_t monitor_source;
  };
  struct Stream {
    std::uint32_t index;  // the source output
    std::uint32_t source;
    pa_sample_spec sample_format;
    bool corked;
    std::int64_t bytes_sent = 0;
  };
  struct Client;

  void accept_loop(int listen_fd);
  void serve(std::shared_ptr<Client> client);
  void handle(Client& client, const std::vector<std::uint8_t>& packet);
  void pace();
  void broadcast_event(std::uint32_t event, std::uint32_t index);
  const Source* find_source(std::uint32_t index, const std::string& name) const;
  const Sink* find_sink(std::uint32_t index, const std::string& name) const;

  std::string dir_;
  std::string path_;

  mutable std::mutex mutex_;
  std::vector<Source> sources_;
  std::vector<Sink> sinks_;
  std::string default_source_;
  std::string default_sink_;
  std::uint32_t next_device_ = 0;
  std::uint32_t next_stream_ = 0;
  std::map<std::uint32_t, int> counts_;
  std::vector<std::shared_ptr<Client>> clients_;

  int listen_fd_ = -1;
  std::thread acceptor_;
  std::thread pacer_;
  bool stopping_ = false;  // guarded by mutex_; ends the pacer
};

}  // namespace tesk::platform::pulse::testing
