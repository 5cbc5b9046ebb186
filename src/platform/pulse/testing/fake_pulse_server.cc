/*
 * Speaks enough of the PulseAudio native protocol over a Unix socket for libpulse to query
 * devices, record, and hear of changes. An acceptor thread gives each connection its own thread,
 * where serve reads frames and handle decodes a command with TagReader and answers with TagWriter.
 * A pacer thread sends audio to uncorked streams every 10 ms. Devices, defaults, counters,
 * subscriptions and streams are shared under mutex_, and a client's write_mutex is taken inside
 * it. Threads are joined without mutex_ held, because they need it to finish.
 */
#include "platform/pulse/testing/fake_pulse_server.h"

#include <pulse/def.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tesk::platform::pulse::testing {
namespace {

// These are the native protocol's own command numbers, which libpulse sends and expects, so they
// cannot be renumbered.
constexpr std::uint32_t kCommandError = 0;
constexpr std::uint32_t kCommandReply = 2;
constexpr std::uint32_t kCommandAuth = 8;
constexpr std::uint32_t kCommandSetClientName = 9;
constexpr std::uint32_t kCommandGetServerInfo = 20;
constexpr std::uint32_t kCommandGetSinkInfo = 21;
constexpr std::uint32_t kCommandGetSinkInfoList = 22;
constexpr std::uint32_t kCommandGetSourceInfo = 23;
constexpr std::uint32_t kCommandGetSourceInfoList = 24;
constexpr std::uint32_t kCommandSubscribe = 35;
constexpr std::uint32_t kCommandGetRecordLatency = 57;
constexpr std::uint32_t kCommandRecordStreamKilled = 65;
constexpr std::uint32_t kCommandSubscribeEvent = 66;
constexpr std::uint32_t kCommandRecordStreamMoved = 79;

// libpulse parses replies according to the version announced here. Raising it means adding the
// fields that newer versions expect to the device and stream replies.
constexpr std::uint32_t kProtocolVersion = 13;
// Takes the place of the request tag in messages the server sends unasked, such as events and
// stream notices.
constexpr std::uint32_t kNoTag = 0xFFFF'FFFF;
// A descriptor with this channel carries a command; other channel values carry audio for the
// stream of that number.
constexpr std::uint32_t kCommandChannel = 0xFFFF'FFFF;
// Serves both as the largest frame accepted from a client and as the buffer limit reported when a
// client leaves the choice to the server.
constexpr std::uint32_t kMaxLength = 4 * 1024 * 1024;
constexpr std::uint64_t kSourceLatencyUsec = 5000;

// ---- tagstructs: each value is a type byte followed by its big-endian encoding ----

class TagWriter {
 public:
  // For example, u32(2) appends 'L' and then the bytes 00 00 00 02.
  TagWriter& u32(std::uint32_t value) { return tag('L').be32(value); }
  TagWriter& s64(std::int64_t value) { return tag('r').be64(static_cast<std::uint64_t>(value)); }
  TagWriter& usec(std::uint64_t value) { return tag('U').be64(value); }
  // The type byte is itself the value, so nothing follows it.
  TagWriter& boolean(bool value) { return tag(value ? '1' : '0'); }
  // No length is written; the zero byte ends the text, so a value containing a zero would be cut
  // short by the reader.
  TagWriter& string(const std::string& value) {
    tag('t');
    data_.insert(data_.end(), value.begin(), value.end());
    data_.push_back(0);
    return *this;
  }
  TagWriter& null_string() { return tag('N'); }
  // One byte each for format and channel count, then the rate in four: 48000 becomes 00 00 BB 80.
  TagWriter& sample_format(const pa_sample_spec& sample_format) {
    tag('a');
    data_.push_back(static_cast<std::uint8_t>(sample_format.format));
    data_.push_back(sample_format.channels);
    return be32(sample_format.rate);
  }
  TagWriter& map(const pa_channel_map& map) {
    tag('m');
    data_.push_back(map.channels);
    for (unsigned i = 0; i < map.channels; ++i) data_.push_back(static_cast<std::uint8_t>(map.map[i]));
    return *this;
  }
  TagWriter& cvolume(std::uint8_t channels) {
    tag('v');
    data_.push_back(channels);
    for (unsigned i = 0; i < channels; ++i) be32(PA_VOLUME_NORM);
    return *this;
  }
  TagWriter& time(const timeval& when) {
    return tag('T').be32(static_cast<std::uint32_t>(when.tv_sec)).be32(static_cast<std::uint32_t>(when.tv_usec));
  }
  TagWriter& proplist(const std::map<std::string, std::string>& properties) {
    tag('P');
    for (const auto& [key, value] : properties) {
      string(key);
      // The length counts the closing zero and is written twice, once as its own value and once
      // inside the 'x' block. The value "monitor" gives 8 both times.
      const auto length = static_cast<std::uint32_t>(value.size() + 1);
      u32(length);
      tag('x').be32(length);
      data_.insert(data_.end(), value.begin(), value.end());
      data_.push_back(0);
    }
    // A null string where the next key would stand ends the list, so an empty map is just 'P' and
    // 'N'.
    return null_string();
  }

  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  TagWriter& tag(char type) {
    data_.push_back(static_cast<std::uint8_t>(type));
    return *this;
  }
  TagWriter& be32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  // The high word goes first, which keeps all eight bytes in big-endian order.
  TagWriter& be64(std::uint64_t value) {
    be32(static_cast<std::uint32_t>(value >> 32));
    return be32(static_cast<std::uint32_t>(value));
  }

  std::vector<std::uint8_t> data_;
};

class TagReader {
 public:
  // Keeps a reference, so the packet must outlive the reader.
  explicit TagReader(const std::vector<std::uint8_t>& data) : data_(data) {}

  // A wrong type or the end of the data yields 0 instead of an error. The type byte is consumed
  // either way, so values have to be read in the order they were sent.
  std::uint32_t u32() { return expect('L') ? be32() : 0; }
  bool boolean() {
    const int type = next();
    return type == '1';
  }
  // A null string and a value of another type both give nullopt, which lets handle() supply its
  // own fallback with value_or.
  std::optional<std::string> string() {
    const int type = next();
    if (type == 'N' || type != 't') return std::nullopt;
    std::string value;
    while (position_ < data_.size() && data_[position_] != 0) value.push_back(static_cast<char>(data_[position_++]));
    // Steps over the closing zero so that the next read starts at a type byte.
    ++position_;
    return value;
  }
  pa_sample_spec sample_format() {
    pa_sample_spec sample_format{};
    // Six bytes must remain: one for the format, one for the channel count and four for the rate.
    // Otherwise a zeroed spec is returned.
    if (!expect('a') || position_ + 6 > data_.size()) return sample_format;
    sample_format.format = static_cast<pa_sample_format_t>(data_[position_++]);
    sample_format.channels = data_[position_++];
    sample_format.rate = be32();
    return sample_format;
  }
  pa_channel_map map() {
    pa_channel_map map{};
    if (!expect('m') || position_ >= data_.size()) return map;
    map.channels = data_[position_++];
    for (unsigned i = 0; i < map.channels && position_ < data_.size(); ++i) {
      map.map[i] = static_cast<pa_channel_position_t>(data_[position_++]);
    }
    return map;
  }
  timeval time() {
    timeval when{};
    if (!expect('T')) return when;
    when.tv_sec = be32();
    when.tv_usec = be32();
    return when;
  }

 private:
  // The end of the data reads as -1, which equals none of the type characters, so expect() fails
  // there without a separate check.
  int next() { return position_ < data_.size() ? data_[position_++] : -1; }
  bool expect(char type) { return next() == type; }
  std::uint32_t be32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && position_ < data_.size(); ++i) value = (value << 8) | data_[position_++];
    return value;
  }

  const std::vector<std::uint8_t>& data_;
  std::size_t position_ = 0;
};

// The extending variant also gives a valid map for channel counts that have no standard layout, by
// filling up with auxiliary channels.
pa_channel_map default_map(std::uint8_t channels) {
  pa_channel_map map;
  pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  return map;
}

// Audio of a constant, recognisable level in the stream's format.
std::vector<std::uint8_t> audio(const pa_sample_spec& sample_format, std::size_t frames, float level) {
  const std::size_t samples = frames * sample_format.channels;
  // Zero filled first, so formats not handled below are sent as zero bytes. A level of 0.5 becomes
  // 16384 in 16-bit samples.
  std::vector<std::uint8_t> bytes(samples * pa_sample_size(&sample_format), 0);
  for (std::size_t i = 0; i < samples; ++i) {
    if (sample_format.format == PA_SAMPLE_FLOAT32NE) {
      const float value = level;
      // Copied bytewise because the buffer is a byte vector, not an array of samples.
      std::memcpy(bytes.data() + i * sizeof value, &value, sizeof value);
    } else if (sample_format.format == PA_SAMPLE_S16NE) {
      const auto value = static_cast<std::int16_t>(level * 32768.0F);
      std::memcpy(bytes.data() + i * sizeof value, &value, sizeof value);
    } else if (sample_format.format == PA_SAMPLE_S32NE) {
      const auto value = static_cast<std::int32_t>(level * 2147483648.0F);
      std::memcpy(bytes.data() + i * sizeof value, &value, sizeof value);
    }
  }
  return bytes;
}

// A stream socket may return fewer bytes than asked for, hence the loop. End of stream counts as
// failure even in mid-frame, and a size of 0 succeeds without reading, which covers empty
// payloads.
bool read_all(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t be32_at(const std::uint8_t* bytes) {
  // Widened before shifting, because a plain byte would become a signed int and a value of 0x80 or
  // more shifted by 24 would reach its sign bit.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

struct FakePulseServer::Client {
  explicit Client(int socket) : fd(socket) {}
  // The client's thread holds a shared pointer to it, so the descriptor stays open, and its number
  // cannot be reused, while that thread still reads from it.
  ~Client() { close(fd); }

  // One frame: the five-word descriptor (length, channel, offset, flags) and the payload.
  void send(const std::vector<std::uint8_t>& payload, std::uint32_t channel = kCommandChannel) {
    std::vector<std::uint8_t> frame;
    frame.reserve(20 + payload.size());
    for (const std::uint32_t word : {static_cast<std::uint32_t>(payload.size()), channel, 0U, 0U, 0U}) {
      for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Held for the whole frame: a partial send continues in the loop, and another frame in between
    // would put the peer out of step.
    const std::lock_guard guard(write_mutex);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
      // whole test process. The error is dropped here, as serve() notices the disconnect by
      // itself.
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  const int fd;
  std::mutex write_mutex;
  std::thread thread;
  // Guarded by the server's mutex.
  std::uint32_t subscription = 0;
  std::map<std::uint32_t, Stream> streams;  // by channel
  std::uint32_t next_channel = 0;
};

FakePulseServer::FakePulseServer() {
  // Has to be a writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tesk-fake-pulse-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/native";
  // Comes before the pacer because it can throw: a pacer thread already running would then be
  // destroyed unjoined, which terminates the process.
  start();
  pacer_ = std::thread([this] { pace(); });
}

FakePulseServer::~FakePulseServer() {
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  // Joined after the lock is released, because pace() needs mutex_ to see the flag. That takes
  // about one 10 ms period.
  pacer_.join();
  stop();
  std::filesystem::remove_all(dir_);
}

void FakePulseServer::start() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed so that sun_path stays terminated, as strncpy below copies at most one byte less than
  // its size.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  // bind fails if the path already exists, so a leftover socket file is removed first. The path is
  // fixed at construction, so a server started again after stop() has the same address.
  unlink(path_.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  {
    const std::lock_guard guard(mutex_);
    listen_fd_ = fd;
  }
  acceptor_ = std::thread([this, fd] { accept_loop(fd); });
}

void FakePulseServer::stop() {
  int fd = -1;
  {
    const std::lock_guard guard(mutex_);
    // Taking the descriptor out makes a repeated stop harmless: the destructor's call after an
    // explicit one finds -1 and returns.
    fd = std::exchange(listen_fd_, -1);
  }
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);  // wakes the acceptor
  acceptor_.join();
  // Closed only after the join, since the acceptor uses the number until it ends and a reused one
  // would point it at another file.
  close(fd);
  unlink(path_.c_str());

  // The acceptor has ended, so no client can be added any more. The list is taken out under the
  // lock but joined outside it, because serve() locks mutex_ on its way out and would deadlock.
  std::vector<std::shared_ptr<Client>> clients;
  {
    const std::lock_guard guard(mutex_);
    clients.swap(clients_);
  }
  for (const auto& client : clients) shutdown(client->fd, SHUT_RDWR);
  for (const auto& client : clients) client->thread.join();
}

void FakePulseServer::accept_loop(int listen_fd) {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto client = std::make_shared<Client>(fd);
    // Locked before the thread starts, so its first command waits in handle() until the client is
    // in clients_ and its thread member is set.
    const std::lock_guard guard(mutex_);
    client->thread = std::thread([this, client] { serve(client); });
    clients_.push_back(std::move(client));
  }
}

void FakePulseServer::serve(std::shared_ptr<Client> client) {
  for (;;) {
    std::uint8_t descriptor[20];
    if (!read_all(client->fd, descriptor, sizeof descriptor)) break;
    const std::uint32_t length = be32_at(descriptor);
    const std::uint32_t channel = be32_at(descriptor + 4);
    // Checked before the payload is allocated; an oversized length ends the connection.
    if (length > kMaxLength) break;
    std::vector<std::uint8_t> payload(length);
    if (!read_all(client->fd, payload.data(), payload.size())) break;
    // Frames on other channels are read in full and dropped, which keeps the next read at the
    // start of a descriptor.
    if (channel == kCommandChannel) handle(*client, payload);
  }
  const std::lock_guard guard(mutex_);
  // The client itself stays in clients_ until stop(), so its streams are removed here to keep
  // pace() and stream_sources() from still counting them.
  client->streams.clear();
}

std::uint32_t FakePulseServer::add_source(FakeDevice device) {
  const std::lock_guard guard(mutex_);
  const std::uint32_t index = next_device_++;
  // PA_INVALID_INDEX marks a source that is no sink's monitor. Sources and sinks draw their
  // indices from one counter.
  sources_.push_back(Source{index, std::move(device), PA_INVALID_INDEX});
  return index;
}

std::uint32_t FakePulseServer::add_sink(FakeDevice device) {
  const std::lock_guard guard(mutex_);
  // A sink uses up two indices: with the counter at 4, the sink becomes 4 and its monitor 5. Each
  // stores the other's index, so replies can name the partner.
  const std::uint32_t index = next_device_++;
  const std::uint32_t monitor = next_device_++;
  FakeDevice monitor_device;
  monitor_device.name = device.name + ".monitor";
  monitor_device.description = "Monitor of " + device.description;
  monitor_device.sample_format = device.sample_format;
  monitor_device.properties = {{"device.class", "monitor"}};
  monitor_device.hardware = false;
  monitor_device.level = device.level;
  sources_.push_back(Source{monitor, std::move(monitor_device), index});
  // The device is moved last because its name, format and level are copied into the monitor above.
  sinks_.push_back(Sink{index, std::move(device), monitor});
  return index;
}

void FakePulseServer::set_default_source(const std::string& name) {
  const std::lock_guard guard(mutex_);
  default_source_ = name;
  // The server is not an indexed object, so the event carries PA_INVALID_INDEX. The name is not
  // checked against the device lists.
  broadcast_event(PA_SUBSCRIPTION_EVENT_SERVER | PA_SUBSCRIPTION_EVENT_CHANGE, PA_INVALID_INDEX);
}

void FakePulseServer::set_default_sink(const std::string& name) {
  const std::lock_guard guard(mutex_);
  default_sink_ = name;
  broadcast_event(PA_SUBSCRIPTION_EVENT_SERVER | PA_SUBSCRIPTION_EVENT_CHANGE, PA_INVALID_INDEX);
}

void FakePulseServer::set_sink_rate(const std::string& name, std::uint32_t rate) {
  const std::lock_guard guard(mutex_);
  for (auto& sink : sinks_) {
    if (sink.device.name != name) continue;
    sink.device.sample_format.rate = rate;
    // The monitor follows its sink's rate. Open streams keep the format they asked for, so pace()
    // goes on sending at their own rate.
    for (auto& source : sources_) {
      if (source.index == sink.monitor_source) source.device.sample_format.rate = rate;
    }
    broadcast_event(PA_SUBSCRIPTION_EVENT_SINK | PA_SUBSCRIPTION_EVENT_CHANGE, sink.index);
  }
}

void FakePulseServer::remove_source(const std::string& name) {
  const std::lock_guard guard(mutex_);
  const auto found = std::find_if(sources_.begin(), sources_.end(),
                                  [&name](const Source& source) { return source.device.name == name; });
  if (found == sources_.end()) return;
  // Saved before the erase, which invalidates the iterator; the streams and the event below still
  // need it.
  const std::uint32_t index = found->index;
  sources_.erase(found);
  for (const auto& client : clients_) {
    for (auto stream = client->streams.begin(); stream != client->streams.end();) {
      if (stream->second.source != index) {
        ++stream;
        continue;
      }
      // The notice names the stream by its channel, so it is sent before the entry is erased. No
      // tag of a request fits, because the client asked for nothing.
      client->send(TagWriter().u32(kCommandRecordStreamKilled).u32(kNoTag).u32(stream->first).data());
      stream = client->streams.erase(stream);
    }
  }
  broadcast_event(PA_SUBSCRIPTION_EVENT_SOURCE | PA_SUBSCRIPTION_EVENT_REMOVE, index);
}

int FakePulseServer::count(std::uint32_t command) const {
  const std::lock_guard guard(mutex_);
  const auto found = counts_.find(command);
  // A command that never arrived counts as 0. Refused ones are included, since handle() counts
  // before it looks at the command.
  return found == counts_.end() ? 0 : found->second;
}

std::vector<std::string> FakePulseServer::stream_sources() const {
  const std::lock_guard guard(mutex_);
  std::vector<std::string> names;
  // Goes by connection order, then by channel, and includes corked streams.
  for (const auto& client : clients_) {
    for (const auto& [channel, stream] : client->streams) {
      const Source* source = find_source(stream.source, "");
      names.push_back(source != nullptr ? source->device.name : "?");
    }
  }
  return names;
}

void FakePulseServer::broadcast_event(std::uint32_t event, std::uint32_t index) {
  // Turns the facility number into the bit used in subscription masks: a server event has facility
  // 7 and tests bit 0x80, a sink event has 0 and tests bit 1. The caller holds mutex_.
  const std::uint32_t facility_bit = 1U << (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
  for (const auto& client : clients_) {
    if ((client->subscription & facility_bit) == 0) continue;
    client->send(TagWriter().u32(kCommandSubscribeEvent).u32(kNoTag).u32(event).u32(index).data());
  }
}

const FakePulseServer::Source* FakePulseServer::find_source(std::uint32_t index, const std::string& name) const {
  // A valid index decides alone and the name is then ignored; the name counts only with
  // PA_INVALID_INDEX. The result points into the vector, so it is good only while mutex_ is held
  // and no device is added or removed.
  for (const auto& source : sources_) {
    if (index != PA_INVALID_INDEX ? source.index == index : source.device.name == name) return &source;
  }
  return nullptr;
}

const FakePulseServer::Sink* FakePulseServer::find_sink(std::uint32_t index, const std::string& name) const {
  for (const auto& sink : sinks_) {
    if (index != PA_INVALID_INDEX ? sink.index == index : sink.device.name == name) return &sink;
  }
  return nullptr;
}

void FakePulseServer::handle(Client& client, const std::vector<std::uint8_t>& packet) {
  TagReader in(packet);
  const std::uint32_t command = in.u32();
  // Sent back in the reply or error, which is how libpulse matches answers to its requests.
  const std::uint32_t tag = in.u32();
  const std::lock_guard guard(mutex_);
  ++counts_[command];

  const auto reply = [tag] { return TagWriter().u32(kCommandReply).u32(tag); };
  const auto refuse = [&client, tag](std::uint32_t error) {
    client.send(TagWriter().u32(kCommandError).u32(tag).u32(error).data());
  };
  // Fields carry types but no names, so this order is the protocol's and must not change. The
  // invalid index after the channel map says that no module owns the source.
  const auto put_source = [this](TagWriter& out, const Source& source) {
    const FakeDevice& d = source.device;
    const Sink* owner = source.monitor_of_sink != PA_INVALID_INDEX ? find_sink(source.monitor_of_sink, "") : nullptr;
    out.u32(source.index)
        .string(d.name)
        .string(d.description)
        .sample_format(d.sample_format)
        .map(default_map(d.sample_format.channels));
    out.u32(PA_INVALID_INDEX).cvolume(d.sample_format.channels).boolean(false).u32(source.monitor_of_sink);
    if (owner != nullptr) {
      out.string(owner->device.name);
    } else {
      out.null_string();
    }
    out.usec(kSourceLatencyUsec).string("fake").u32(d.hardware ? PA_SOURCE_HARDWARE : 0).proplist(d.properties).usec(0);
  };
  // The same layout as for a source, except that the link points to the monitor and the latency is
  // 0.
  const auto put_sink = [this](TagWriter& out, const Sink& sink) {
    const FakeDevice& d = sink.device;
    const Source* monitor = find_source(sink.monitor_source, "");
    out.u32(sink.index)
        .string(d.name)
        .string(d.description)
        .sample_format(d.sample_format)
        .map(default_map(d.sample_format.channels));
    out.u32(PA_INVALID_INDEX).cvolume(d.sample_format.channels).boolean(false).u32(sink.monitor_source);
    out.string(monitor != nullptr ? monitor->device.name : "");
    out.usec(0).string("fake").u32(d.hardware ? PA_SINK_HARDWARE : 0).proplist(d.properties).usec(0);
  };

  switch (command) {
    case kCommandAuth: client.send(reply().u32(kProtocolVersion).data()); return;
    case kCommandSetClientName: client.send(reply().u32(1).data()); return;
    case kCommandSubscribe:
      // Replaces the earlier mask rather than adding to it; broadcast_event tests it.
      client.subscription = in.u32();
      client.send(reply().data());
      return;
    case kCommandGetServerInfo: {
      TagWriter out = reply();
      out.string("fake-pulse").string("13.0").string("tesk").string("localhost");
      out.sample_format(pa_sample_spec{PA_SAMPLE_FLOAT32NE, 48000, 2});
      // An unset default is sent as a null string, which reaches libpulse's callback as a null
      // name.
      if (default_sink_.empty()) {
        out.null_string();
      } else {
        out.string(default_sink_);
      }
      if (default_source_.empty()) {
        out.null_string();
      } else {
        out.string(default_source_);
      }
      client.send(out.u32(0).data());
      return;
    }
    case kCommandGetSourceInfoList: {
      TagWriter out = reply();
      // Entries follow one another without a count; libpulse reads until the payload ends, so an
      // empty list is a bare reply.
      for (const auto& source : sources_) put_source(out, source);
      client.send(out.data());
      return;
    }
    case kCommandGetSinkInfoList: {
      TagWriter out = reply();
      for (const auto& sink : sinks_) put_sink(out, sink);
      client.send(out.data());
      return;
    }
    case kCommandGetSourceInfo:
    case kCommandGetSinkInfo: {
      const std::uint32_t index = in.u32();
      const std::string name = in.string().value_or("");
      TagWriter out = reply();
      if (command == kCommandGetSourceInfo) {
        const Source* source = find_source(index, name);
        if (source == nullptr) return refuse(PA_ERR_NOENTITY);
        put_source(out, *source);
      } else {
        const Sink* sink = find_sink(index, name);
        if (sink == nullptr) return refuse(PA_ERR_NOENTITY);
        put_sink(out, *sink);
      }
      client.send(out.data());
      return;
    }
    case kCommandCreateRecordStream: {
      const pa_sample_spec sample_format = in.sample_format();
      const pa_channel_map map = in.map();
      const std::uint32_t index = in.u32();
      // A null name selects the default source, provided that the index is PA_INVALID_INDEX too.
      // Fields after the fragment size are not read.
      const std::string name = in.string().value_or(default_source_);
      const std::uint32_t max_length = in.u32();
      const bool corked = in.boolean();
      const std::uint32_t fragment = in.u32();
      const Source* source = find_source(index, name);
      if (source == nullptr) return refuse(PA_ERR_NOENTITY);
      // The channel is numbered per client and addresses audio frames, while the stream index is
      // unique across the server and is what a move request names.
      const std::uint32_t channel = client.next_channel++;
      const std::uint32_t stream = next_stream_++;
      client.streams[channel] = Stream{stream, source->index, sample_format, corked};
      TagWriter out = reply();
      out.u32(channel).u32(stream);
      out.u32(max_length == static_cast<std::uint32_t>(-1) ? kMaxLength : max_length);
      // The value -1 leaves the size to the server, which picks 10 ms: mono float at 48000 Hz is
      // 192000 bytes per second, so 1920. pace() sends 10 ms blocks whatever is agreed here.
      out.u32(fragment == static_cast<std::uint32_t>(-1)
                  ? static_cast<std::uint32_t>(pa_bytes_per_second(&sample_format) / 100)
                  : fragment);
      out.sample_format(sample_format)
          .map(map)
          .u32(source->index)
          .string(source->device.name)
          .boolean(false)
          .usec(kSourceLatencyUsec);
      client.send(out.data());
      return;
    }
    case kCommandDeleteRecordStream:
      // An unknown channel erases nothing and is still answered with success.
      client.streams.erase(in.u32());
      client.send(reply().data());
      return;
    case kCommandCorkRecordStream: {
      const std::uint32_t channel = in.u32();
      const bool corked = in.boolean();
      const auto stream = client.streams.find(channel);
      if (stream == client.streams.end()) return refuse(PA_ERR_NOENTITY);
      stream->second.corked = corked;
      client.send(reply().data());
      return;
    }
    case kCommandGetRecordLatency: {
      const auto stream = client.streams.find(in.u32());
      const timeval asked = in.time();
      if (stream == client.streams.end()) return refuse(PA_ERR_NOENTITY);
      timeval now{};
      gettimeofday(&now, nullptr);
      TagWriter out = reply();
      // The client's own time is echoed beside the server's, so libpulse can work out the
      // transport delay.
      out.usec(0).usec(kSourceLatencyUsec).boolean(!stream->second.corked).time(asked).time(now);
      // Write and read positions are equal, which reports that nothing is waiting in the server's
      // buffer.
      out.s64(stream->second.bytes_sent).s64(stream->second.bytes_sent);
      client.send(out.data());
      return;
    }
    case kCommandMoveSourceOutput: {
      const std::uint32_t output = in.u32();
      const std::uint32_t index = in.u32();
      const std::string name = in.string().value_or("");
      const Source* source = find_source(index, name);
      if (source == nullptr) return refuse(PA_ERR_NOENTITY);
      // The stream may belong to another client than the one asking, so all clients are searched
      // by stream index. The reply goes to the asker and the moved notice to the owner, under the
      // owner's channel number.
      for (const auto& owner : clients_) {
        for (auto& [channel, stream] : owner->streams) {
          if (stream.index != output) continue;
          stream.source = source->index;
          client.send(reply().data());
          owner->send(TagWriter()
                          .u32(kCommandRecordStreamMoved)
                          .u32(kNoTag)
                          .u32(channel)
                          .u32(source->index)
                          .string(source->device.name)
                          .boolean(false)
                          .u32(kMaxLength)
                          .u32(static_cast<std::uint32_t>(pa_bytes_per_second(&stream.sample_format) / 100))
                          .usec(kSourceLatencyUsec)
                          .data());
          return;
        }
      }
      return refuse(PA_ERR_NOENTITY);
    }
    default: return refuse(PA_ERR_COMMAND);
  }
}

void FakePulseServer::pace() {
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Advancing from the previous deadline rather than from the current time keeps the average
    // rate exact; a late round is followed by shorter waits until it has caught up.
    next += kPeriod;
    std::this_thread::sleep_until(next);
    const std::lock_guard guard(mutex_);
    if (stopping_) return;
    for (const auto& client : clients_) {
      for (auto& [channel, stream] : client->streams) {
        if (stream.corked) continue;
        const Source* source = find_source(stream.source, "");
        const float level = source != nullptr ? source->device.level : 0.0F;
        // One hundredth of the rate is 10 ms of frames: 480 at 48000 Hz, 441 at 44100 Hz. The
        // format is the stream's own, whatever the source uses.
        const auto bytes = audio(stream.sample_format, stream.sample_format.rate / 100, level);
        client->send(bytes, channel);
        // Bytes, not frames; this total becomes both positions in the latency reply.
        stream.bytes_sent += static_cast<std::int64_t>(bytes.size());
      }
    }
  }
}

}  // namespace tesk::platform::pulse::testing
