#include "fuzz_checks.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "calls/calls.h"
#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "prefs/preferences.h"
#include "shell/commands.h"
#include "shell/deep_link.h"
#include "shell/launch_actions.h"
#include "shell/origin.h"
#include "shell/page_api.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "util/argument_line.h"
#include "util/json.h"
#include "util/thread_pool.h"
#include "util/url.h"

namespace talven::fuzz {

namespace {

std::string json_text(std::string_view text) { return dump_compact(Json(std::string(text))); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

Failure check_prefs(std::string_view input) {
  const auto read = prefs::parse(input);
  if (!read) return std::nullopt;
  const std::string written = prefs::serialize(*read);
  const auto again = prefs::parse(written);
  if (!again) return "what was read does not read back once written: " + written;
  if (!(*again == *read)) return "written and read again, the preferences differ: " + written;
  if (prefs::serialize(*again) != written) return "a second write differs from the first";
  return std::nullopt;
}

Failure check_manifest(std::string_view input) {
  const auto read = update::read_manifest(input);
  const auto* manifest = std::get_if<update::UpdateManifest>(&read);
  if (manifest == nullptr) return std::nullopt;
  const std::string& v = manifest->version;
  const std::string& p = manifest->installer;
  if (v.empty() || v.size() > update::kMaxVersionChars) return "version of the wrong length: " + v;
  if (!(v[0] >= '0' && v[0] <= '9')) return "version not starting with a digit: " + v;
  for (const char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-'))
      return "version with " + json_text(std::string(1, c)) + ": " + json_text(v);
  if (p.empty() || p[0] == '.' || contains(p, "/") || contains(p, "\\") || contains(p, ":") ||
      contains(p, ".."))
    return "installer name that is no bare file name: " + json_text(p);
  for (const char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "installer name with a control character: " + json_text(p);
  const auto again = update::read_manifest("version: " + v + "\npath: " + p + "\n");
  const auto* second = std::get_if<update::UpdateManifest>(&again);
  if (second == nullptr || second->version != v || second->installer != p)
    return "the feed's two lines do not read back the same";
  return std::nullopt;
}

Failure check_signature(std::string_view input) {
  // One fixed key pair and message; its one true signature.
  struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::string public_key_base64;
    std::string message = update::signed_message("0.4.7", "talven-0.4.7.exe", std::string(64, 'a'));
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    Signer() {
      if (sodium_init() < 0) std::abort();
      std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
      seed.fill(7);
      std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
      crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
      crypto_sign_detached(signature.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           secret.data());
      // The DER SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the key.
      const unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
      std::array<unsigned char, sizeof prefix + crypto_sign_PUBLICKEYBYTES> der{};
      std::copy(std::begin(prefix), std::end(prefix), der.begin());
      std::copy(public_key.begin(), public_key.end(), der.begin() + sizeof prefix);
      std::string b64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(b64.data(), b64.size(), der.data(), der.size(),
                        sodium_base64_VARIANT_ORIGINAL);
      b64.resize(b64.size() - 1);
      public_key_base64 = b64;
    }
  };
  static const Signer signer;
  if (update::decode_public_key(input) && input.size() < 44)
    return "a public key from too short a text";
  if (!update::signature_valid(input, signer.message, signer.public_key_base64))
    return std::nullopt;
  // Valid: the text must decode (white space ignored, all six kinds the feed's reader trims) to
  // exactly the true signature. fuzz/corpus/signature holds it, so this branch runs.
  std::string compact;
  for (const char c : input)
    if (std::string_view(" \t\n\r\v\f").find(c) == std::string_view::npos) compact += c;
  std::array<unsigned char, crypto_sign_BYTES + 8> decoded{};
  std::size_t length = 0;
  if (sodium_base642bin(decoded.data(), decoded.size(), compact.data(), compact.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != crypto_sign_BYTES ||
      !std::equal(signer.signature.begin(), signer.signature.end(), decoded.begin()))
    return "a signature other than the true one is valid: " + json_text(input);
  return std::nullopt;
}

Failure check_links(std::string_view input) {
  const std::vector<std::string> origins = {"https://www.talven.app", "https://talven.app"};
  for (const auto& token :
       {shell::sign_in_token_of_link(input), shell::token_of_pasted_link(input, origins)}) {
    if (!token) continue;
    if (!shell::is_valid_token(*token)) return "an invalid token was taken: " + json_text(*token);
    if (!contains(input, *token)) return "a token that is not in the text: " + json_text(*token);
  }
  if (const auto link = shell::deep_link_in_arguments({"talven", std::string(input)}))
    if (*link != input) return "the link of the arguments is not the argument";
  return std::nullopt;
}

Failure check_service_url(std::string_view input) {
  struct Origins {
    std::vector<std::string> list;
    std::string scheme, port;
    std::vector<std::string> hosts;
  };
  static const Origins cases[] = {
      {{"https://www.talven.app", "https://talven.app"},
       "https",
       "",
       {"www.talven.app", "talven.app"}},
      {{"http://www.talven.localhost:8765", "http://talven.localhost:8765"},
       "http",
       "8765",
       {"www.talven.localhost", "talven.localhost"}},
  };
  const auto url = parse_url(input);
  for (const Origins& o : cases) {
    bool reference = false;
    if (url)
      for (const std::string& host : o.hosts)
        reference =
            reference || (url->scheme == o.scheme && url->host == host && url->port == o.port);
    if (shell::is_service_url(input, o.list) != reference)
      return "is_service_url says " + std::string(reference ? "no" : "yes") + " to " +
             json_text(input) + " for " + o.list.front();
  }
  return std::nullopt;
}

Failure check_lang(std::string_view input) {
  const auto lang = i18n::lang_from_code(input);
  if (!lang) return std::nullopt;
  const std::string_view code = i18n::code_of(*lang);
  if (i18n::lang_from_code(code) != lang) return "the code of a language names another";
  return std::nullopt;
}

Failure check_window(std::string_view input) {
  const std::size_t cut = input.find('\n');
  const std::string process(input.substr(0, cut));
  const std::string title_text(cut == std::string_view::npos ? std::string_view()
                                                             : input.substr(cut + 1));
  const auto app = calls::classify_window(process, title_text);
  const std::vector<WindowEntry> windows = {{process, title_text, true},
                                            {process, title_text, false}};
  const auto found = calls::calls_in(windows, std::nullopt);
  const auto title = calls::match_title(process, title_text);
  std::set<std::string_view> expected;
  if (app) expected.insert(*app);
  if (title && title->call_only) expected.insert(title->app);
  if (found != expected) return "the call list disagrees with the window's class";
  calls::CallTracker tracker;
  if (tracker.poll(found).size() != found.size() || !tracker.poll(found).empty())
    return "the tracker offers a call twice or not at all";
  // The same texts as a recording program's every name.
  const Recorder recorder{1, process, title_text, process, title_text, title_text, false};
  const auto program = calls::recording_program(recorder);
  const auto with_mic = calls::calls_in(windows, RecordingState{true, {recorder}});
  if (program.meeting_app && !with_mic.count(*program.meeting_app))
    return "a recording meeting app is not in a call";
  if (title && title->call_only && !with_mic.count(title->app))
    return "a call-only title does not count while a program records";
  return std::nullopt;
}

Failure check_query(std::string_view input) {
  const auto pairs = form_decode(input);
  const std::string encoded = form_encode(pairs);
  if (form_decode(encoded) != pairs) return "decoded, encoded and decoded again, the pairs differ";
  return std::nullopt;
}

Failure check_hand_over(std::string_view input) {
  const auto arguments = arguments_of_line(input);
  if (!arguments) return std::nullopt;
  const auto again = arguments_of_line(arguments_line(*arguments));
  if (!again || *again != *arguments) return "the arguments do not survive their own line";
  // What a second start does with them. A link counts only as the first argument, and then nothing
  // after it counts: a crafted link cannot bring an action of its own along.
  const auto link = shell::deep_link_in_arguments(*arguments);
  if (link && (arguments->size() < 2 || *link != (*arguments)[1]))
    return "a link from the wrong place";
  if (shell::launch_action_in(*arguments) && link) return "an action after a link counts";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The page API with a table of commands of every argument kind on both pools, the recording
// transport, and a UI thread that is the fuzzing thread.
class PageApiRig {
 public:
  PageApiRig() {
    ui.test_thread_is_ui = true;
    transport.set_document("main", 1);
    const auto echo = [](const shell::Invocation&, const shell::DecodedArgs& args) {
      return shell::CommandResult::success(args.values);
    };
    using shell::ArgKind;
    using shell::CallerRule;
    using shell::Pool;
    commands.add(
        {"flag_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker, echo});
    commands.add({"text_set",
                  {{"text", ArgKind::Text}, {"n", ArgKind::Integer, true}},
                  CallerRule::None,
                  Pool::Blocking,
                  echo});
    commands.add({"nothing", {}, CallerRule::CheckCaller, Pool::Worker, echo});
    commands.add(
        {"stream", {{"channel", ArgKind::Channel}}, CallerRule::CheckCaller, Pool::Worker, echo});
    api = std::make_unique<shell::PageApi>(
        shell::PageApiPorts{ui, desktop, transport, workers, blocking}, commands,
        std::vector<std::string>{"https://www.talven.app"});
    // The service's main window, so that commands whose caller is checked reach their handler.
    WindowOptions main;
    main.label = "main";
    main.url = "https://www.talven.app/";
    desktop.create_window(main);
  }

  // Every task that `on_page_message` started has finished and every reply is delivered.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      for (ThreadPool* pool : {&workers, &blocking}) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        pool->post([done] { done->set_value(); });
        // A command may wait for the UI thread (the caller's address): serve it meanwhile.
        while (finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
          ui.run_all();
      }
      ui.run_all();
    }
  }

  fakes::FakeUiThread ui;
  fakes::FakeDesktop desktop;
  fakes::FakeTransport transport{&ui};
  ThreadPool workers{1, "fuzz-worker"};
  ThreadPool blocking{1, "fuzz-blocking"};
  shell::CommandTable commands;
  std::unique_ptr<shell::PageApi> api;
};

}  // namespace

Failure check_page_message(std::string_view input) {
  // Made again every so many inputs: the page's event subscriptions and the desktop's records
  // only grow within one document, and would make every run slower than the last.
  static std::unique_ptr<PageApiRig> made;
  static unsigned inputs = 0;
  if (!made || ++inputs % 512 == 0) {
    made.reset();
    made = std::make_unique<PageApiRig>();
  }
  PageApiRig& rig = *made;
  // Settled after the last input: nothing else touches the records now.
  rig.transport.delivered.clear();
  rig.api->on_page_message({"main", 1, "https://www.talven.app/"}, input);
  rig.settle();
  const auto deliveries = rig.transport.deliveries();

  // Too large to read: at most the one refusal, to the id found at its start.
  if (input.size() > shell::kMaxPageMessageBytes) {
    std::size_t replies = 0;
    for (const auto& delivery : deliveries)
      if (delivery.message.value("kind", "") == "reply") {
        ++replies;
        if (delivery.message.value("error", "") != "invalid message: too large")
          return "a message too large to read was answered otherwise";
      }
    if (replies > 1) return std::to_string(replies) + " replies to a message too large to read";
    return std::nullopt;
  }

  // The id as the protocol defines a usable one: an integer, or a text of at most 64 characters.
  std::optional<Json> id;
  const Json message = Json::parse(input.begin(), input.end(), nullptr, false);
  if (message.is_object() && message.contains("id")) {
    const Json& candidate = message["id"];
    if (candidate.is_number_integer() ||
        (candidate.is_string() && candidate.get_ref<const std::string&>().size() <= 64))
      id = candidate;
  }
  std::size_t replies = 0;
  for (const auto& delivery : deliveries) {
    const Json& m = delivery.message;
    if (m.value("kind", "") != "reply") continue;
    ++replies;
    if (!id || m["id"] != *id) return "a reply to an id the message did not carry";
    if (m.value("error", "") == "invalid message")
      return "a path threw and fell through to the guard: " + json_text(input);
  }
  if (id && replies != 1) return std::to_string(replies) + " replies to a message with a usable id";
  if (!id && replies != 0) return "a reply to a message without a usable id";
  return std::nullopt;
}

}  // namespace talven::fuzz
