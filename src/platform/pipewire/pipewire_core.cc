/*
 * Mirrors the audio part of the PipeWire graph in maps keyed by registry id. Core::start() opens
 * the connection and hooks up the event tables; from then on on_global and on_global_remove add
 * and drop entries, while Node and Metadata fill in their values from events of their own. Queries
 * such as graph_rate() read these maps without asking the server, so they are as fresh as the last
 * sync or event. A broken connection goes through lose(), which wakes waiters and tells the
 * watchers. Connection sits on top: it starts the loop on demand, hands out a synced Core and
 * replaces a dead one.
 */
#include "platform/pipewire/pipewire_core.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/keys.h>
#include <pipewire/node.h>
#include <pipewire/port.h>
#include <pipewire/proxy.h>
#include <pipewire/type.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tesk::platform::pipewire {
namespace {

constexpr std::string_view kConnectError = "could not connect to PipeWire: ";
// A sync whose answers keep bringing new nodes is repeated at most this often.
constexpr int kMaxSyncRounds = 8;
// The graph's rate when neither the settings nor the context name one (PipeWire's own default).
constexpr std::uint32_t kDefaultRate = 48000;

Error connect_error(std::string_view reason) { return Error(std::string(kConnectError) + std::string(reason)); }

// Merges rather than replaces: a key in the dict overwrites the stored value, and a key the dict
// lacks keeps its old one.
void update(Properties& props, const spa_dict* dict) {
  if (dict == nullptr) return;
  const spa_dict_item* item = nullptr;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
}

const char* lookup(const spa_dict* dict, const char* key) {
  return dict == nullptr ? nullptr : spa_dict_lookup(dict, key);
}

}  // namespace

// A bound node: its properties arrive in info events after the bind.
struct Core::Node {
  NodeInfo info;
  pw_proxy* proxy = nullptr;
  // Linked into the proxy's listener list by address, so a Node must not move once it listens; the
  // map holds it by unique_ptr for that reason.
  spa_hook listener{};

  // The hook is unlinked first, while the proxy that owns the listener list still exists.
  ~Node() {
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }

  static void on_info(void* self, const pw_node_info* info) {
    // Info events also come for changes of state or ports; without the mask bit the properties are
    // not news and are skipped.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) update(static_cast<Node*>(self)->info.props, info->props);
  }
};

// A bound metadata object ("default", "settings"): its values for subject 0 (the graph).
struct Core::Metadata {
  std::string name;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  Properties values;

  ~Metadata() {
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }

  // A null value means the key was removed. Keys set on subjects other than the graph are ignored.
  static int on_property(void* self, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* metadata = static_cast<Metadata*>(self);
    if (key == nullptr) {
      metadata->values.clear();  // everything removed
    } else if (subject == PW_ID_CORE) {
      if (value == nullptr) {
        metadata->values.erase(key);
      } else {
        metadata->values[key] = value;
      }
    }
    return 0;
  }
};

Core::Core(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

Result<std::shared_ptr<Core>> Core::connect(std::shared_ptr<Loop> loop) {
  std::shared_ptr<Core> core(new Core(std::move(loop)));
  // On failure the half-built Core dies with the shared_ptr; its destructor copes with a core_ or
  // registry_ that is still null.
  if (auto started = core->start(); !started) return started.error();
  return core;
}

Status Core::start() {
  // The event tables are static because a listener keeps a pointer to its table, not a copy.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = &Core::on_core_info;
    events.done = &Core::on_core_done;
    events.error = &Core::on_core_error;
    return events;
  }();
  static const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &Core::on_global;
    events.global_remove = &Core::on_global_remove;
    return events;
  }();

  // No properties: the default remote, as every PipeWire client finds it. A missing or refused
  // socket fails here at once; libpipewire never starts a server.
  core_ = pw_context_connect(loop_->context(), nullptr, 0);
  if (core_ == nullptr) return connect_error(std::strerror(errno));
  pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return connect_error("could not ask for the registry");
  // Listening starts before the first sync, so the globals the server announces in answer to the
  // registry request are caught by on_global.
  pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);
  return sync();
}

Core::~Core() {
  // Teardown runs from the leaves inward: the bound proxies and the registry belong to the
  // connection and must be destroyed before pw_core_disconnect takes it down.
  metadata_.clear();
  nodes_.clear();
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_ != nullptr) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
}

// Each round sends one sync and waits for its answer. If the first round binds three proxies,
// binds_ goes from 0 to 3 and a second round follows; when that one binds nothing, the call
// returns. The timeout applies per round, not to the whole call. When the rounds run out the
// result still counts as success, with the newest nodes perhaps lacking some properties.
Status Core::sync() {
  for (int round = 0; round < kMaxSyncRounds; ++round) {
    if (!alive_) return connect_error(lost_reason_);
    const std::uint64_t binds = binds_;
    // Cleared before the request goes out, so an earlier answer cannot end this wait.
    synced_ = false;
    // The returned sequence number is what on_core_done compares with; a late answer to a sync
    // that timed out carries another number and is ignored.
    pending_sync_ = pw_core_sync(core_, PW_ID_CORE, 0);
    if (pending_sync_ < 0) return connect_error(std::strerror(-pending_sync_));
    if (!loop_->wait_until([this] { return synced_ || !alive_; })) {
      return connect_error("the server did not answer in time");
    }
    if (!alive_) return connect_error(lost_reason_);
    // Nodes bound in this round send their properties in answer to the bind: one more round
    // sees them in.
    if (binds_ == binds) return {};
  }
  return {};
}

// The pointers lead into the Core's own nodes and dangle once a node is removed, which can happen
// as soon as the lock is released or a wait begins.
std::vector<const NodeInfo*> Core::nodes() const {
  std::vector<const NodeInfo*> nodes;
  nodes.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) nodes.push_back(&node->info);
  return nodes;
}

std::string Core::default_node(std::string_view key) const {
  for (const auto& [id, metadata] : metadata_) {
    if (metadata->name != "default") continue;
    const auto value = metadata->values.find(key);
    if (value == metadata->values.end()) continue;
    // A value that yields no name does not end the search; a later metadata object of the same
    // name may still have one.
    if (auto name = metadata_node_name(value->second)) return *name;
  }
  return {};
}

std::uint32_t Core::graph_rate() const {
  for (const auto& [id, metadata] : metadata_) {
    if (metadata->name != "settings") continue;
    // A forced rate of 0 counts as not forced: with clock.force-rate 0 and clock.rate 44100 the
    // result is 44100.
    if (const auto forced = number_property(metadata->values, "clock.force-rate"); forced && *forced > 0) {
      return *forced;
    }
    if (const auto rate = number_property(metadata->values, "clock.rate"); rate && *rate > 0) return *rate;
  }
  return core_rate_ > 0 ? core_rate_ : kDefaultRate;
}

// Watchers are held as plain pointers, so each must call unwatch() before it is destroyed.
void Core::watch(CoreWatcher* watcher) { watchers_.push_back(watcher); }

void Core::unwatch(CoreWatcher* watcher) { std::erase(watchers_, watcher); }

void Core::lose() {
  // Makes the loss a one-time event: further errors on a dead connection do not tell the watchers
  // again.
  if (!alive_) return;
  alive_ = false;
  // Wakes a sync() in progress, which then sees alive_ false and fails at once instead of waiting
  // for its timeout.
  loop_->signal();
  // A watcher may unwatch itself while told.
  const std::vector<CoreWatcher*> watchers = watchers_;
  // Walks a copy, since unwatch() would invalidate the iteration, and checks the live list before
  // each call so that a watcher removed by an earlier one is not called.
  for (CoreWatcher* watcher : watchers) {
    if (std::find(watchers_.begin(), watchers_.end(), watcher) != watchers_.end()) watcher->on_core_lost();
  }
}

void Core::on_core_info(void* self, const pw_core_info* info) {
  if ((info->change_mask & PW_CORE_CHANGE_MASK_PROPS) == 0) return;
  Properties props;
  update(props, info->props);
  // When the property is missing or not a number, the rate known so far stays.
  if (const auto rate = number_property(props, "default.clock.rate")) static_cast<Core*>(self)->core_rate_ = *rate;
}

void Core::on_core_done(void* self, std::uint32_t id, int seq) {
  auto* core = static_cast<Core*>(self);
  // Only the answer to the latest sync counts; see pending_sync_ in sync().
  if (id != PW_ID_CORE || seq != core->pending_sync_) return;
  core->synced_ = true;
  core->loop_->signal();
}

void Core::on_core_error(void* self, std::uint32_t id, int, int res, const char* message) {
  // Errors about other objects (a refused bind, a stream's own trouble) reach their proxies;
  // one about the core itself ends the connection.
  if (id != PW_ID_CORE) return;
  auto* core = static_cast<Core*>(self);
  // Set before lose(), because the woken sync() puts this text in its error. res is a negative
  // errno, hence the sign change.
  core->lost_reason_ = res == -EPIPE ? "the server went away" : (message != nullptr ? message : std::strerror(-res));
  core->lose();
}

void Core::on_global(void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict* props) {
  static const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &Node::on_info;
    return events;
  }();
  static const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = &Metadata::on_property;
    return events;
  }();

  auto* core = static_cast<Core*>(self);
  const std::string_view kind = type == nullptr ? "" : type;
  if (kind == PW_TYPE_INTERFACE_Node) {
    Properties global;
    update(global, props);
    // Streams, video and other nodes are never bound, which also means that their ports find no
    // owner below and are dropped.
    if (node_role(global) == NodeRole::other) return;
    auto node = std::make_unique<Node>();
    node->info.id = id;
    node->info.props = std::move(global);
    // The registry tells only a few properties; the node's own info has the rest (its bus,
    // channels and positions).
    node->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(core->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy == nullptr) return;
    // The listener gets the Node's heap address, which stays the same when the unique_ptr moves
    // into the map.
    pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &kNodeEvents, node.get());
    // Tells a running sync() that info for this proxy is still on its way and another round is
    // needed.
    ++core->binds_;
    core->nodes_[id] = std::move(node);
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    const char* node_id = lookup(props, PW_KEY_NODE_ID);
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    // Only ports that give out audio matter: a source's capture ports and a sink's monitor ports.
    // A sink's playback ports are "in" and skipped.
    if (node_id == nullptr || direction == nullptr || std::string_view(direction) != "out") return;
    const auto owner = parse_number(node_id);
    if (!owner) return;
    const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
    Port port{*owner, monitor != nullptr && std::string_view(monitor) == "true"};
    const auto node = core->nodes_.find(port.node);
    if (node == core->nodes_.end()) return;
    ++(port.monitor ? node->second->info.monitor_ports : node->second->info.output_ports);
    // Remembered because a removal names just the id; the entry tells which node's counter to
    // lower.
    core->ports_[id] = port;
  } else if (kind == PW_TYPE_INTERFACE_Metadata) {
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    // Other metadata objects are not bound, as default_node() and graph_rate() read just these
    // two.
    if (name == nullptr || (std::string_view(name) != "default" && std::string_view(name) != "settings")) return;
    auto metadata = std::make_unique<Metadata>();
    metadata->name = name;
    metadata->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(core->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata->proxy == nullptr) return;
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata->proxy), &metadata->listener, &kMetadataEvents,
                             metadata.get());
    ++core->binds_;
    core->metadata_[id] = std::move(metadata);
  }
}

// The server gives no type with a removal, so the id is looked up in each map in turn.
void Core::on_global_remove(void* self, std::uint32_t id) {
  auto* core = static_cast<Core*>(self);
  if (const auto port = core->ports_.find(id); port != core->ports_.end()) {
    if (const auto node = core->nodes_.find(port->second.node); node != core->nodes_.end()) {
      std::uint32_t& count = port->second.monitor ? node->second->info.monitor_ports : node->second->info.output_ports;
      // Takes off one but stops at 0, since the unsigned count would otherwise wrap around.
      count -= std::min<std::uint32_t>(count, 1);
    }
    core->ports_.erase(port);
    return;
  }
  core->metadata_.erase(id);
  // Watchers hear only of nodes that were tracked, and by then the NodeInfo is gone; they have
  // just the id to go by.
  if (core->nodes_.erase(id) == 0) return;
  const std::vector<CoreWatcher*> watchers = core->watchers_;
  for (CoreWatcher* watcher : watchers) {
    if (std::find(core->watchers_.begin(), core->watchers_.end(), watcher) != core->watchers_.end()) {
      watcher->on_node_removed(id);
    }
  }
}

// ---- Connection ----

Connection::~Connection() { shutdown(); }

Result<std::shared_ptr<Loop>> Connection::loop() {
  // Held while the loop starts, so two first callers end up sharing one loop. A failed start
  // stores nothing and the next call tries again.
  const std::lock_guard guard(loop_mutex_);
  if (!loop_) {
    auto started = Loop::start();
    if (!started) return started.error();
    loop_ = std::move(started).value();
  }
  return loop_;
}

std::shared_ptr<Loop> Connection::existing_loop() {
  const std::lock_guard guard(loop_mutex_);
  return loop_;
}

Result<std::shared_ptr<Core>> Connection::connect(const std::shared_ptr<Loop>& loop) {
  if (core_ && core_->alive()) {
    // Syncing an existing connection also tests it: if the server has gone, alive() turns false
    // during the wait and the code below reconnects within the same call.
    auto synced = core_->sync();
    if (synced) return core_;
    // Timed out: the server may still answer later, but this call gives up.
    if (core_->alive()) return synced.error();
  }
  // No connection yet, or the server went away since: one fresh attempt.
  core_.reset();
  auto core = Core::connect(loop);
  if (!core) return core.error();
  core_ = std::move(core).value();
  return core_;
}

void Connection::shutdown() {
  // This local reference is declared before the lock, so the loop is still there when the lock is
  // released.
  const std::shared_ptr<Loop> loop = existing_loop();
  if (!loop) return;
  const LoopLock lock(*loop);
  // Dropped under the lock because ~Core() may run here and needs it.
  core_.reset();
}

}  // namespace tesk::platform::pipewire
