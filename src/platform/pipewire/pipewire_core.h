#pragma once
// One connection to the PipeWire server and what it has told of its graph: the audio sources and
// sinks with their properties and ports, the session manager's defaults and the graph's rate.
// The registry keeps it current as the server announces changes; sync() makes sure everything
// announced before the call is in.
//
// Everything here runs with the loop lock held: the methods are called under LoopLock and the
// server's events arrive on the loop thread, which holds it.

#include <pipewire/core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pipewire/pipewire_loop.h"
#include "platform/pipewire/pipewire_nodes.h"

namespace tesk::platform::pipewire {

// Told of the changes that end a capture. Called on the loop thread, lock held.
class CoreWatcher {
 public:
  // The node with this id left the graph.
  virtual void on_node_removed(std::uint32_t id) = 0;
  // The connection to the server broke (the server went away).
  virtual void on_core_lost() = 0;

 protected:
  ~CoreWatcher() = default;
};

class Core {
 public:
  // Connects to the server libpipewire finds by itself (PIPEWIRE_REMOTE, else pipewire-0 in
  // PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), never starting one, and waits until its graph is
  // known. Errors read "could not connect to PipeWire: <reason>". Lock held.
  static Result<std::shared_ptr<Core>> connect(std::shared_ptr<Loop> loop);
  // Lock held. Every stream made on this connection must be gone.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  [[nodiscard]] pw_core* get() const { return core_; }
  // False once the connection broke.
  [[nodiscard]] bool alive() const { return alive_; }
  // Waits until everything the server announced before the call is known (bounded).
  Status sync();

  // The audio sources and sinks, in registry order.
  [[nodiscard]] std::vector<const NodeInfo*> nodes() const;
  // The node name the session manager's "default" metadata gives for `key`
  // ("default.audio.source", "default.audio.sink"); empty when it names none.
  [[nodiscard]] std::string default_node(std::string_view key) const;
  // The rate the graph runs at: the settings' forced or default clock rate.
  [[nodiscard]] std::uint32_t graph_rate() const;

  void watch(CoreWatcher* watcher);
  void unwatch(CoreWatcher* watcher);

 private:
  struct Node;
  struct Metadata;
  struct Port {
    std::uint32_t node = 0;
    bool monitor = false;  // else a capture port
  };

  explicit Core(std::shared_ptr<Loop> loop);
  Status start();
  void lose();

  static void on_core_info(void* self, const pw_core_info* info);
  static void on_core_done(void* self, std::uint32_t id, int seq);
  static void on_core_error(void* self, std::uint32_t id, int seq, int res, const char* message);
  static void on_global(void* self, std::uint32_t id, std::uint32_t permissions, const char* type,
                        std::uint32_t version, const spa_dict* props);
  static void on_global_remove(void* self, std::uint32_t id);

  std::shared_ptr<Loop> loop_;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  bool alive_ = true;
  std::string lost_reason_;
  int pending_sync_ = -1;
  bool synced_ = false;
  std::uint64_t binds_ = 0;      // proxies bound so far; a sync that saw new ones waits for their info
  std::uint32_t core_rate_ = 0;  // the context's default.clock.rate

  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // ordered by id: the registry's order
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, std::unique_ptr<Metadata>> metadata_;
  std::vector<CoreWatcher*> watchers_;
};

// The backend's one connection: a Core on the shared loop, made on first use and replaced by a
// fresh one on a later use once the server went away.
class Connection {
 public:
  Connection() = default;
  ~Connection();  // calls shutdown()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The loop, started on first use.
  Result<std::shared_ptr<Loop>> loop();
  // The loop if it was started, else null.
  std::shared_ptr<Loop> existing_loop();
  // With the loop's lock held: the connected Core, synced, connecting first when there is no
  // usable one.
  Result<std::shared_ptr<Core>> connect(const std::shared_ptr<Loop>& loop);
  // Lets go of the connection (streams keep theirs). Not under the loop lock.
  void shutdown();

 private:
  std::mutex loop_mutex_;  // guards the creation of loop_
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Core> core_;  // guarded by the loop lock
};

}  // namespace tesk::platform::pipewire
