// tesk-pw-tone: a sine made inside a PipeWire graph, the real-sound tests' microphone signal on
// PipeWire.
//
//   tesk-pw-tone NODE_NAME HZ AMPLITUDE
//
// Asks the server for a node of SPA's audiotestsrc (through its "adapter" factory), sets the
// tone, prints "ready" once the node exists and keeps it until stopped (SIGTERM/SIGINT); the
// server removes it with this client. The node is a playback stream, like a player's, not a
// device: no device list shows it and the session manager never makes it the default input.
// The caller links NODE_NAME:capture_FL to where the sound should go. The samples are made in
// the server's real-time thread, as many as each graph cycle asks for: unlike a player process,
// which the graph plays as zeros whenever it is late, this source cannot be starved by a busy
// machine unless the whole graph is.

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Tone {
  pw_main_loop* loop = nullptr;
  pw_proxy* node = nullptr;
  spa_hook core_listener{};
  spa_hook node_listener{};
  float hz = 0;
  float amplitude = 0;
  int status = 0;
};

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* tone = static_cast<Tone*>(data);
  std::fprintf(stderr, "tesk-pw-tone: error on object %u: %s (%d)\n", id, message, res);
  if (id == PW_ID_CORE || (tone->node != nullptr && id == pw_proxy_get_id(tone->node))) {
    tone->status = 1;
    pw_main_loop_quit(tone->loop);
  }
}

void on_bound(void* data, uint32_t global_id) {
  auto* tone = static_cast<Tone*>(data);
  // Floats, as the generator reads them (pw-cli would send an Int frequency, which it ignores).
  // Not live: the generator then makes each cycle's samples when the graph asks instead of
  // keeping a timer of its own, which left the source it feeds silent. The adapter hands the
  // volume to the generator and to its converter alike, so each applies the square root.
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const auto* props = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_live, SPA_POD_Bool(false), SPA_PROP_frequency,
      SPA_POD_Float(tone->hz), SPA_PROP_volume, SPA_POD_Float(std::sqrt(tone->amplitude))));
  pw_node_set_param(reinterpret_cast<pw_node*>(tone->node), SPA_PARAM_Props, 0, props);
  std::printf("ready %u\n", global_id);
  std::fflush(stdout);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Tone*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tesk-pw-tone NODE_NAME HZ AMPLITUDE\n", stderr);
    return 2;
  }
  pw_init(&argc, &argv);
  Tone tone;
  tone.hz = std::strtof(argv[2], nullptr);
  tone.amplitude = std::strtof(argv[3], nullptr);
  if (!(tone.hz > 0) || !(tone.amplitude >= 0 && tone.amplitude <= 1)) {
    std::fputs("tesk-pw-tone: HZ must be positive and AMPLITUDE within 0..1\n", stderr);
    return 2;
  }
  tone.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(tone.loop);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &tone);
  pw_loop_add_signal(loop, SIGINT, on_signal, &tone);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fputs("tesk-pw-tone: cannot connect to PipeWire\n", stderr);
    return 1;
  }
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = on_core_error;
    return events;
  }();
  pw_core_add_listener(core, &tone.core_listener, &kCoreEvents, &tone);

  // The default configuration does not map the factory to its library: name it.
  pw_properties* props =
      pw_properties_new("factory.name", "audiotestsrc", "library.name", "audiotestsrc/libspa-audiotestsrc",
                        PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_DESCRIPTION, argv[1], PW_KEY_MEDIA_CLASS,
                        "Stream/Output/Audio", PW_KEY_NODE_AUTOCONNECT, "false", "audio.rate", "48000", nullptr);
  tone.node = static_cast<pw_proxy*>(
      pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  static const pw_proxy_events kNodeEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.bound = on_bound;
    return events;
  }();
  pw_proxy_add_listener(tone.node, &tone.node_listener, &kNodeEvents, &tone);

  pw_main_loop_run(tone.loop);
  pw_proxy_destroy(tone.node);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(tone.loop);
  pw_deinit();
  return tone.status;
}
