// A stand-in meeting program for the call-audio tests: one process that records a source (as a
// meeting app records its microphone) and plays a tone, and a forked child of it that plays
// another tone, both on one sink, over libpulse's threaded main loop.
//
//   meeting SOURCE SINK PARENT_HZ CHILD_HZ [BURST_WAV]
//
// A frequency of 0 plays nothing in that process (the child then does not run). With BURST_WAV,
// each SIGHUP starts a new player of that file on SINK as a child process, and prints
// "burst <wall-clock ms>" as it starts it: a call's sounds, each from a new player.
//
// SIGUSR1 pauses (corks) a process's playback stream, SIGUSR2 resumes it; the test signals the
// process group to reach both. SIGTERM ends a process (the parent ends its child too). Each process
// prints "playing <hz> <sink input index>" once its stream plays.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>

constexpr unsigned kRate = 48000;

static pa_threaded_mainloop* loop;
static pa_context* context;
static pa_stream* player;
static pa_stream* recorder;
static double frequency;
static double phase;
static volatile sig_atomic_t wanted_cork = -1;
static volatile sig_atomic_t ending;
static volatile sig_atomic_t bursts_wanted;
static const char* burst_file;
static const char* burst_sink;

static void on_context(pa_context* c, void* data) {
  (void)c, (void)data;
  pa_threaded_mainloop_signal(loop, 0);
}

static void on_stream(pa_stream* s, void* data) {
  (void)s, (void)data;
  pa_threaded_mainloop_signal(loop, 0);
}

static void on_write(pa_stream* s, size_t bytes, void* data) {
  (void)data;
  while (bytes >= 2 * sizeof(float)) {
    size_t size = bytes;
    void* buffer = NULL;
    if (pa_stream_begin_write(s, &buffer, &size) < 0 || buffer == NULL) return;
    size -= size % (2 * sizeof(float));
    float* out = static_cast<float*>(buffer);
    for (size_t i = 0; i < size / sizeof(float); i += 2) {
      const float v = (float)(0.3 * sin(phase));
      out[i] = out[i + 1] = v;
      phase += 2 * M_PI * frequency / kRate;
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
    }
    pa_stream_write(s, buffer, size, NULL, 0, PA_SEEK_RELATIVE);
    bytes -= size;
  }
}

static void on_read(pa_stream* s, size_t bytes, void* data) {
  (void)bytes, (void)data;
  const void* chunk;
  size_t length;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &chunk, &length) < 0 || length == 0) return;
    pa_stream_drop(s);
  }
}

static void on_signal(int number) {
  if (number == SIGUSR1)
    wanted_cork = 1;
  else if (number == SIGUSR2)
    wanted_cork = 0;
  else if (number == SIGHUP)
    bursts_wanted = bursts_wanted + 1;
  else
    ending = 1;
}

static int wait_ready(pa_stream* s) {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) return 0;
    if (!PA_STREAM_IS_GOOD(state)) return -1;
    pa_threaded_mainloop_wait(loop);
  }
}

static double wall_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Records on, and starts a player for each burst asked, until the end.
static int serve_bursts() {
  while (!ending) {
    usleep(1000);
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    if (bursts_wanted == 0 || burst_file == NULL) continue;
    bursts_wanted = bursts_wanted - 1;
    const double at = wall_ms();
    const pid_t player_pid = fork();
    if (player_pid == 0) {
      const std::string device = std::string("--device=") + burst_sink;
      execlp("paplay", "paplay", device.c_str(), burst_file, static_cast<char*>(NULL));
      _exit(127);
    }
    printf("burst %.3f\n", at);
    fflush(stdout);
  }
  pa_threaded_mainloop_stop(loop);
  return 0;
}

static int run(const char* name, const char* source, const char* sink, double hz) {
  frequency = hz;
  loop = pa_threaded_mainloop_new();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name);
  context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), name, props);
  pa_proplist_free(props);
  pa_context_set_state_callback(context, on_context, NULL);
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      pa_threaded_mainloop_unlock(loop);
      return 1;
    }
    pa_threaded_mainloop_wait(loop);
  }
  const pa_sample_spec format = {PA_SAMPLE_FLOAT32NE, kRate, 2};
  if (source != NULL) {
    recorder = pa_stream_new(context, "Microphone", &format, NULL);
    pa_stream_set_state_callback(recorder, on_stream, NULL);
    pa_stream_set_read_callback(recorder, on_read, NULL);
    if (pa_stream_connect_record(recorder, source, NULL, PA_STREAM_NOFLAGS) < 0 ||
        wait_ready(recorder) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return 1;
    }
  }
  if (hz <= 0) {
    pa_threaded_mainloop_unlock(loop);
    return serve_bursts();
  }
  player = pa_stream_new(context, "Call", &format, NULL);
  pa_stream_set_state_callback(player, on_stream, NULL);
  pa_stream_set_write_callback(player, on_write, NULL);
  pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)pa_usec_to_bytes(50000, &format), (uint32_t)-1,
                         (uint32_t)-1, (uint32_t)-1};
  if (pa_stream_connect_playback(player, sink, &attr, PA_STREAM_ADJUST_LATENCY, NULL, NULL) < 0 ||
      wait_ready(player) < 0) {
    pa_threaded_mainloop_unlock(loop);
    return 1;
  }
  printf("playing %g %u\n", hz, pa_stream_get_index(player));
  fflush(stdout);
  pa_threaded_mainloop_unlock(loop);
  while (!ending) {
    usleep(20000);
    const int cork = wanted_cork;
    if (cork >= 0) {
      wanted_cork = -1;
      pa_threaded_mainloop_lock(loop);
      pa_operation* op = pa_stream_cork(player, cork, NULL, NULL);
      if (op != NULL) pa_operation_unref(op);
      pa_threaded_mainloop_unlock(loop);
      printf("%s %g\n", cork ? "corked" : "uncorked", hz);
      fflush(stdout);
    }
  }
  pa_threaded_mainloop_stop(loop);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s SOURCE SINK PARENT_HZ CHILD_HZ [BURST_WAV]\n", argv[0]);
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGUSR1, &action, NULL);
  sigaction(SIGUSR2, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  if (argc == 6) {
    burst_file = argv[5];
    burst_sink = argv[2];
  }
  pid_t child = -1;
  if (atof(argv[4]) > 0) {
    child = fork();
    if (child < 0) return 1;
    if (child == 0) return run("Meeting helper", NULL, argv[2], atof(argv[4]));
  }
  const int status = run("Meeting", argv[1], argv[2], atof(argv[3]));
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, NULL, 0);
  }
  return status;
}
