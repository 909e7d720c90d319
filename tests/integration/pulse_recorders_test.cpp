// The recorder listing against a real sound server (scripts/desktop-env.sh start_sound), with a
// null source as the microphone and copies of pacat recording under the names of other programs.
#include "platform/linux/pulse_recorders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_loop.h"
#include "sound_server_pause.h"

extern char** environ;

namespace talven::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    pclose(pipe);
  }
  return out;
}

// A program of a given file name, started by this test and ended (killed, waited for) with it.
class Process {
 public:
  Process(const fs::path& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { end(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

// pacat copied under `name`: the sound server knows a process by its executable's file name.
class Recorder_ {
 public:
  Recorder_(const fs::path& folder, const std::string& name, const std::string& source)
      : process_(copy(folder, name), {"-r", "-d", source, "--latency-msec=20"}) {}
  std::uint32_t pid() const { return process_.pid(); }
  void end() { process_.end(); }

 private:
  static fs::path copy(const fs::path& folder, const std::string& name) {
    const fs::path to = folder / name;
    fs::copy_file("/usr/bin/pacat", to, fs::copy_options::overwrite_existing);
    return to;
  }
  Process process_;
};

// A recording stream of this test process on `source` that starts paused (corked), as a meeting
// program's that it keeps open between calls.
class PausedRecorder final : public PulseLoop {
 public:
  explicit PausedRecorder(const std::string& source)
      : PulseLoop("paused-recorder", "paused recorder", 5s) {
    if (loop == nullptr) return;
    LoopLock lock(loop);
    if (!connected()) return;
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context, "paused recording", &format, nullptr);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* data) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
        },
        loop);
    if (pa_stream_connect_record(stream_, source.c_str(), nullptr, PA_STREAM_START_CORKED) < 0)
      return;
    wait_until([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
  }
  ~PausedRecorder() override {
    if (loop != nullptr && stream_ != nullptr) {
      LoopLock lock(loop);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    close();
  }
  bool ready() {
    if (loop == nullptr || stream_ == nullptr) return false;
    LoopLock lock(loop);
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
  }
  bool pause(bool on) {
    LoopLock lock(loop);
    return finish(pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr));
  }

 private:
  pa_stream* stream_ = nullptr;
};

class RecordersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talven-recorders-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    const std::string index =
        output_of("pactl load-module module-null-source source_name=" + mic_ + " 2>/dev/null");
    ASSERT_FALSE(index.empty()) << "no sound server";
    module_ = std::stoi(index);
  }
  void TearDown() override {
    if (module_ >= 0) output_of("pactl unload-module " + std::to_string(module_));
    fs::remove_all(folder_);
  }
  // Waits (at most 10 s) until `lister` answers what `done` accepts; the last answer.
  template <class Done>
  std::optional<RecordingState> wait_for(PulseRecorders& lister, Done done) {
    std::optional<RecordingState> state;
    const auto deadline = Steady::now() + 10s;
    while (Steady::now() < deadline) {
      state = lister.recording();
      if (state && done(*state)) return state;
      std::this_thread::sleep_for(20ms);
    }
    return state;
  }
  static const Recorder* named(const RecordingState& s, const std::string& executable) {
    for (const Recorder& r : s.recorders)
      if (r.executable == executable) return &r;
    return nullptr;
  }
  // Whether the recorder named `executable` is marked own; none when it is not listed.
  static std::optional<bool> own_of(const std::optional<RecordingState>& s,
                                    const std::string& executable) {
    if (!s) return std::nullopt;
    for (const Recorder& r : s->recorders)
      if (r.executable == executable) return r.own;
    return std::nullopt;
  }
  // Whether the server has a recording stream of the program `executable`.
  static bool server_lists(const std::string& executable) {
    return output_of("pactl list source-outputs")
               .find("application.process.binary = \"" + executable + "\"") != std::string::npos;
  }

  fs::path folder_;
  const std::string mic_ = "talven_test_mic";
  int module_ = -1;
};

TEST_F(RecordersTest, ListsRecordersOfInputDevicesByNameAndProcess) {
  // Someone else's program: neither this test nor anything below it.
  Process unrelated("/bin/sleep", {"600"});
  PulseRecorders lister(unrelated.pid());
  auto state = lister.recording();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->input_devices);  // the null source

  // A screen recorder on an output's monitor, then a meeting program on the microphone.
  Recorder_ screen(folder_, "obs", "speakers.monitor");
  // The server has its stream (on the monitor) before the meeting program starts.
  const auto deadline = Steady::now() + 10s;
  while (!server_lists("obs") && Steady::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(server_lists("obs"));
  Recorder_ zoom(folder_, "zoom", mic_);
  state = wait_for(lister, [&](const RecordingState& s) { return named(s, "zoom") != nullptr; });
  ASSERT_TRUE(state.has_value());
  const Recorder* found = named(*state, "zoom");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, zoom.pid());
  EXPECT_FALSE(found->own);
  EXPECT_EQ(found->app_name, "zoom");  // pacat names itself after its file
  // Its program's tree starts at it: its parent, this test, runs another executable.
  EXPECT_EQ(found->tree_root, zoom.pid());
  // The monitor's stream is no recorder of an input device.
  EXPECT_EQ(named(*state, "obs"), nullptr);

  // For this program, what runs below it is its own (the web engine's processes); so is it.
  PulseRecorders ours(static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(own_of(ours.recording(), "zoom"), std::optional<bool>(true));
  PulseRecorders as_zoom(zoom.pid());
  EXPECT_EQ(own_of(as_zoom.recording(), "zoom"), std::optional<bool>(true));

  zoom.end();
  state = wait_for(lister, [&](const RecordingState& s) { return named(s, "zoom") == nullptr; });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(named(*state, "zoom"), nullptr);
}

TEST_F(RecordersTest, OpeningAndClosingReachTheWatchWithinASecond) {
  PulseRecorders lister(1);
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  const auto watch = lister.watch([&] {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(lister.recording().has_value());  // connected: the initial calls are behind us
  // How long after `act` the watch is called.
  const auto reaction = [&](auto act) {
    std::unique_lock lock(mutex);
    const int seen = calls;
    const auto start = Steady::now();
    lock.unlock();
    act();
    lock.lock();
    cv.wait_for(lock, 5s, [&] { return calls > seen; });
    return Steady::now() - start;
  };
  std::optional<Recorder_> zoom;
  const auto opened = reaction([&] { zoom.emplace(folder_, "zoom", mic_); });
  EXPECT_LT(opened, 1s);
  ASSERT_TRUE(wait_for(lister, [&](const RecordingState& s) {
                return named(s, "zoom") != nullptr;
              }).has_value());
  const auto closed = reaction([&] { zoom->end(); });
  EXPECT_LT(closed, 1s);
  std::printf(
      "watch reaction: open %lld ms, close %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(opened).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
}

TEST_F(RecordersTest, APausedStreamRecordsNothingAndItsResumeReachesTheWatch) {
  Process unrelated("/bin/sleep", {"600"});
  PulseRecorders lister(unrelated.pid());
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  const auto watch = lister.watch([&] {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  PausedRecorder recorder(mic_);
  ASSERT_TRUE(recorder.ready());
  // The server has the stream, paused; it is no recorder.
  ASSERT_TRUE(server_lists(self));
  auto state = lister.recording();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(named(*state, self), nullptr);

  // Resuming and pausing again each reach the watch within a second, and change the listing.
  for (const bool pause : {false, true}) {
    std::unique_lock lock(mutex);
    const int seen = calls;
    lock.unlock();
    ASSERT_TRUE(recorder.pause(pause));
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 1s, [&] { return calls > seen; })) << "pause " << pause;
    lock.unlock();
    state = wait_for(lister,
                     [&](const RecordingState& s) { return (named(s, self) == nullptr) == pause; });
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(named(*state, self) == nullptr, pause);
  }
}

TEST_F(RecordersTest, WithoutAServerThereIsNoAnswer) {
  const char* server = std::getenv("PULSE_SERVER");
  const std::string saved = server ? server : "";
  setenv("PULSE_SERVER", ("unix:" + (folder_ / "nobody").string()).c_str(), 1);
  PulseRecorders lister(1, 500ms);
  const auto state = lister.recording();
  if (server)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  EXPECT_FALSE(state.has_value());
}

// The server dies while a listing waits between two of its requests, and the detector's other
// thread finds the connection broken in the meantime: it drops it and makes none (the server is
// gone) or a new one (the server is back). The waiting listing gives no answer rather than ask
// the next question of no connection, which aborts the process, or of a new one, whose answers
// would not match the first ones.
TEST(RecordersServerLoss, AServerGoneBetweenTwoRequestsFailsTheListingCleanly) {
  struct Case {
    const char* what;
    int paused_after;  // replies of the listing's three requests
    bool server_back;
  } cases[] = {
      {"gone before the recording streams are asked for", 1, false},
      {"gone before the programs are asked for", 2, false},
      {"back before the recording streams are asked for", 1, true},
      {"back before the programs are asked for", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::PauseBetweenRequests pause;
    testing_support::PrivateSoundServer server("recorders-loss");
    ASSERT_TRUE(server.start());
    PulseRecorders lister(1, 2s);
    testing_support::WatchCalls calls;
    const auto watch = lister.watch(calls.callback());
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(lister.recording().has_value());

    std::optional<RecordingState> waited{RecordingState{}};
    std::thread detector([&] {
      pause.arm(std::this_thread::get_id(), c.paused_after);
      waited = lister.recording();
    });
    const bool paused = pause.wait_paused(5s);
    EXPECT_TRUE(paused);
    if (paused) {
      const int seen = calls.count();
      server.stop();
      EXPECT_TRUE(calls.wait_beyond(seen, 5s));  // the loss is known
      EXPECT_FALSE(lister.recording().has_value());
      if (c.server_back) {
        EXPECT_TRUE(server.start());
        EXPECT_TRUE(lister.recording().has_value());
      }
    }
    pause.release();
    detector.join();
    EXPECT_FALSE(waited.has_value());
    // The next listing is answered by the server that is there now, if any.
    EXPECT_EQ(lister.recording().has_value(), c.server_back);
  }
}

// The properties come from the recording program: anything at all.
TEST(RecorderProperties, HostileValues) {
  const std::string huge(100000, 'x');
  struct Case {
    std::map<std::string, std::string> properties;
    std::uint32_t pid;
    std::string executable, app_id;
  } cases[] = {
      {{}, 0, "", ""},
      {{{"application.process.id", "4242"}, {"application.process.binary", "zoom"}},
       4242,
       "zoom",
       ""},
      {{{"application.process.id", "42x"}}, 0, "", ""},
      {{{"application.process.id", "-1"}}, 0, "", ""},
      {{{"application.process.id", " 42"}}, 0, "", ""},
      {{{"application.process.id", "4294967296"}}, 0, "", ""},
      {{{"application.process.binary", huge}}, 0, std::string(1024, 'x'), ""},
      {{{"application.id", "org.example.App"}, {"pipewire.access.portal.app_id", "us.zoom.Zoom"}},
       0,
       "",
       "us.zoom.Zoom"},
      {{{"application.id", "org.example.App"}, {"pipewire.access.portal.app_id", ""}},
       0,
       "",
       "org.example.App"},
      {{{"application.process.binary", std::string("zo\0om", 5)}}, 0, std::string("zo\0om", 5), ""},
  };
  for (const auto& c : cases) {
    const Recorder r = recorder_from_properties(c.properties);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.executable, c.executable);
    EXPECT_EQ(r.app_id, c.app_id);
    EXPECT_FALSE(r.own);
  }
}

// Parent links from a /proc of the test's making.
TEST(DescendsFrom, ParentLinks) {
  const fs::path root = fs::temp_directory_path() / ("talven-proc-" + std::to_string(getpid()));
  const auto stat = [&](int pid, const std::string& text) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << text;
  };
  stat(10, "10 (talven) S 1 10 10");
  stat(11, "11 (QtWebEngineProc) S 10 10 10");
  stat(12, "12 (a) b) (c) S 11 10 10");  // a command with spaces and parentheses
  stat(20, "20 (loop) S 21 20 20");
  stat(21, "21 (loop) S 20 20 20");
  stat(30, "30 (garbage");
  stat(31, "31 (x) S");
  stat(32, "32 (x) S 99999999999");
  struct Case {
    std::uint32_t pid, ancestor;
    bool below;
  } cases[] = {
      {10, 10, true},  {11, 10, true},  {12, 10, true},  {12, 11, true},
      {10, 11, false}, {20, 10, false},  // a loop of parent links ends
      {30, 10, false}, {31, 10, false}, {32, 10, false}, {40, 10, false},  // no such process
      {0, 0, false},   {11, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(descends_from(c.pid, c.ancestor, root.string()), c.below)
        << c.pid << " below " << c.ancestor;
  fs::remove_all(root);
}

// The top of a recorder's program, from a /proc of the test's making: parents are followed while
// they run the recorder's executable; a pid that runs something else than the stream names (a
// sandboxed app's namespace pid) names no tree.
TEST(RecorderTreeRoot, SameExecutableUpwards) {
  const fs::path root = fs::temp_directory_path() / ("talven-tree-" + std::to_string(getpid()));
  const auto process = [&](int pid, const std::string& stat, const char* exe) {
    const fs::path folder = root / std::to_string(pid);
    fs::create_directories(folder);
    std::ofstream(folder / "stat") << stat;
    if (exe != nullptr) fs::create_symlink(exe, folder / "exe");
  };
  process(1, "1 (init) S 0 1 1", "/sbin/init");
  process(100, "100 (bash) S 1 1 1", "/usr/bin/bash");
  process(200, "200 (chromium) S 100 1 1", "/usr/lib/chromium/chromium");
  process(210, "210 (chromium) S 200 1 1", "/usr/lib/chromium/chromium");
  process(220, "220 (audio (x)) S 210 1 1", "/usr/lib/chromium/chromium");
  process(300, "300 (zoom) S 220 1 1", "/opt/zoom/zoom");
  process(400, "400 (x) S", "/usr/bin/x");                 // a stat cut short
  process(500, "500 (chromium) S 200 1 1", nullptr);       // its executable cannot be read
  process(600, "600 (zoom) S 999 1 1", "/opt/zoom/zoom");  // its parent is gone
  const auto recorder = [](std::uint32_t pid, std::string executable) {
    Recorder r;
    r.pid = pid;
    r.executable = std::move(executable);
    return r;
  };
  struct Case {
    std::uint32_t pid;
    const char* executable;
    std::uint32_t tree_root;
  } cases[] = {
      {220, "chromium", 200},  // a browser's audio helper: the browser's main process
      {210, "chromium", 200}, {300, "zoom", 300},  // started by the browser, a tree of its own
      {220, "zoom", 0},  // the stream names another program: a namespace's pid
      {400, "x", 0},          {500, "chromium", 0},
      {600, "zoom", 600},     {700, "zoom", 0},  // no such process
      {0, "zoom", 0},         {220, "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorder_tree_root(recorder(c.pid, c.executable), root.string()), c.tree_root)
        << c.pid << " " << c.executable;
  fs::remove_all(root);
}

// Which playback streams are the call program's, from their properties; every text comes from
// the playing program or the server.
TEST(PlaysFor, AppIdsAndTreesAndHostileProperties) {
  const fs::path root = fs::temp_directory_path() / ("talven-plays-" + std::to_string(getpid()));
  const auto stat = [&](int pid, const std::string& text) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << text;
  };
  stat(300, "300 (zoom) S 1 1 1");
  stat(310, "310 (zoom) S 300 1 1");
  stat(400, "400 (paplay) S 1 1 1");
  const SoundProgram zoom{{300}, {"us.zoom.Zoom"}, "zoom", {}};
  using Props = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Props properties;
    bool plays;
  } cases[] = {
      {"the root itself", {{"application.process.id", "300"}}, true},
      {"a child", {{"application.process.id", "310"}}, true},
      {"another program", {{"application.process.id", "400"}}, false},
      {"the Flatpak by its portal id", {{"pipewire.access.portal.app_id", "us.zoom.Zoom"}}, true},
      {"by its application id", {{"application.id", "us.zoom.Zoom"}}, true},
      {"another app id, whatever its pid says",
       {{"application.id", "org.example.Music"}, {"application.process.id", "400"}},
       false},
      {"an app id of another program but a pid of the tree",
       {{"application.id", "org.example.Helper"}, {"application.process.id", "310"}},
       true},
      {"no properties", {}, false},
      {"not a number", {{"application.process.id", "31x"}}, false},
      {"negative", {{"application.process.id", "-300"}}, false},
      {"too large", {{"application.process.id", "99999999999999999999"}}, false},
      {"empty", {{"application.process.id", ""}}, false},
      {"spaces", {{"application.process.id", " 300"}}, false},
      {"no such process", {{"application.process.id", "777"}}, false},
      {"an app id that differs in case", {{"application.id", "US.ZOOM.ZOOM"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plays_for(c.properties, zoom, root.string()), c.plays) << c.what;
  // A program known by neither has no stream.
  EXPECT_FALSE(plays_for({{"application.process.id", "300"}}, SoundProgram{}, root.string()));
  fs::remove_all(root);
}

// A pid is used again once its process ends: a root known with its start time runs only while
// the process of that pid started then, and only then is what plays below it the program's.
TEST(RootRuns, ARecycledPidIsAnotherProcess) {
  const fs::path root = fs::temp_directory_path() / ("talven-start-" + std::to_string(getpid()));
  const auto stat = [&](int pid, const std::string& text) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << text;
  };
  // Fields 3 to 21, then the start time.
  const auto fields = [](int parent) {
    return " S " + std::to_string(parent) + " 1 1 0 -1 4194560 100 0 0 0 5 2 0 0 20 0 4 0 ";
  };
  stat(300, "300 (zoom) b) (x)" + fields(1) + "123456 999 1");  // a command with ") ("
  stat(310, "310 (zoom)" + fields(300) + "123500 999 1");
  stat(400, "400 (short) S 1 1 1");
  stat(401, "401 (bad)" + fields(1) + "12x4 999");
  struct StartCase {
    std::uint32_t pid;
    std::optional<std::uint64_t> start;
  } starts[] = {{300, 123456}, {310, 123500}, {400, std::nullopt},
                {401, std::nullopt}, {777, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : starts) EXPECT_EQ(process_start(c.pid, root.string()), c.start) << c.pid;

  struct Case {
    const char* what;
    std::uint64_t start;
    bool runs;
    bool child_plays;  // what 310 below it plays counts as the program's
  } cases[] = {
      {"the process found", 123456, true, true},
      {"its pid taken by a later process", 123999, false, false},
      {"start not known: by its pid", 0, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_runs(300, c.start, root.string()), c.runs) << c.what;
    const SoundProgram zoom{{300}, {}, "zoom", {c.start}};
    EXPECT_EQ(plays_for({{"application.process.id", "310"}}, zoom, root.string()), c.child_plays)
        << c.what;
  }
  EXPECT_FALSE(root_runs(777, 0, root.string()));
  EXPECT_FALSE(root_runs(0, 0, root.string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace talven::linux_platform
