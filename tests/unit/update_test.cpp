// The updater on fakes: the feed reader, version order, signature checks, the restart question
// and the installer start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "shell/app_state.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/updater.h"

namespace talven::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------
// Feed and versions

TEST(UpdateManifest, ReadsTheTwoTopLevelLines) {
  // An empty version marks a feed that must be refused, so its installer field is not compared.
  // Quotes come off repeatedly: \"'\"1.2.3\"'\" yields 1.2.3, and a path made of nothing but
  // quotes ends up empty and is refused. Texts that hold a NUL are built with an explicit length,
  // 7 and 23 bytes, because a plain literal would be cut at the first NUL and the case would test
  // something shorter.
  struct Case {
    const char* name;
    std::string text;
    std::string version;  // empty: "bad feed"
    std::string installer;
  } cases[] = {
      {"plain", "version: 0.4.7\npath: talven-0.4.7.run\n", "0.4.7", "talven-0.4.7.run"},
      {"crlf", "version: 0.4.7\r\npath: talven-0.4.7.run\r\nsha512: x\r\n", "0.4.7",
       "talven-0.4.7.run"},
      {"no final line feed", "path: a.run\nversion: 1.0", "1.0", "a.run"},
      {"quoted", "version: '1.2.3'\npath: \"a b.run\"\n", "1.2.3", "a b.run"},
      {"nested quotes", "version: \"'\"1.2.3\"'\"\npath: '\"a.run\"'\n", "1.2.3", "a.run"},
      {"white space then quotes", "version: \t \"1.2\" \r\npath:a.run  \n", "1.2", "a.run"},
      {"indented key skipped, later top-level one used",
       "files:\n  - path: nested.run\n    version: 9.9.9\nversion: 1.0\npath: top.run\n", "1.0",
       "top.run"},
      {"first of two wins", "version: 1\nversion: 2\npath: a\npath: b\n", "1", "a"},
      {"key is case-sensitive", "Version: 1.0\npath: a.run\n", "", ""},
      {"missing version", "path: a.run\n", "", ""},
      {"missing path", "version: 1.0\n", "", ""},
      {"only indented path", "version: 1.0\n path: a.run\n", "", ""},
      {"empty path", "version: 1.0\npath:   \n", "", ""},
      {"path of quotes only", "version: 1.0\npath: '\"'\n", "", ""},
      {"parent folder", "version: 1.0\npath: ../a.run\n", "", ""},
      {"dots inside", "version: 1.0\npath: a..run\n", "", ""},
      {"slash", "version: 1.0\npath: sub/a.run\n", "", ""},
      {"backslash", "version: 1.0\npath: sub\\a.run\n", "", ""},
      {"absolute", "version: 1.0\npath: /etc/passwd\n", "", ""},
      // Windows drops a name's trailing spaces and dots: the file would not be the one named.
      {"ends in a space", "version: 1.0\npath: \"a.run \"\n", "", ""},
      {"ends in a dot", "version: 1.0\npath: a.run.\n", "", ""},
      {"begins with a space", "version: 1.0\npath: ' a.run'\n", "", ""},
      {"empty text", "", "", ""},
      {"binary", std::string("\0\xff\xfe\n\r\r\n", 7), "", ""},
      {"lone carriage returns", "version: 1.0\rpath: a.run\r", "", ""},
      {"byte-order mark", "\xEF\xBB\xBFversion: 0.4.7\r\npath: a.run\r\n", "0.4.7", "a.run"},
      {"byte-order mark before another key", "\xEF\xBB\xBFpath: a.run\nversion: 1.0\n", "1.0",
       "a.run"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBFversion: 1.0\npath: a.run\n", "", ""},
      {"byte-order mark not at the start", "path: a.run\n\xEF\xBB\xBFversion: 1.0\n", "", ""},
      {"half a byte-order mark", "\xEF\xBBversion: 1.0\npath: a.run\n", "", ""},
      {"nul inside the value", std::string("version: 1.0\npath: a\0b\n", 23), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is either the manifest or an error text. The alternative is asserted before
    // std::get, which throws on the wrong one; a failed ASSERT also leaves the test, so the cases
    // after it do not run.
    const auto read = read_manifest(c.text);
    if (c.version.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), "bad feed");
    } else {
      ASSERT_TRUE(std::holds_alternative<UpdateManifest>(read));
      EXPECT_EQ(std::get<UpdateManifest>(read).version, c.version);
      EXPECT_EQ(std::get<UpdateManifest>(read).installer, c.installer);
    }
  }
}

TEST(UpdateManifest, VersionMustBePlainVersionText) {
  // The length limit is met exactly: 8 characters up to the hyphen and 24 letters make 32. The
  // table then adds one letter to reach 33, and tries 33 plain digits, so that the limit is shown
  // to hold with and without a suffix.
  const std::string longest = "1.2.3.4-" + std::string(24, 'a');  // 32 characters
  struct Case {
    std::string version;
    bool allowed;
  } cases[] = {
      {"0.4.7", true},
      {"1", true},
      {"1.2.3.4", true},
      {"1.4.3-beta.2", true},
      {"10.0.0-RC1", true},
      {"0.4.7-1.a.", true},
      {longest, true},
      {longest + "a", false},
      {std::string(33, '1'), false},
      {"<a href=\"https://example.com\">9.9</a>", false},
      {"<b>9.9</b>", false},
      {"9.9 <b>now</b>", false},
      {"v1.2", false},
      {"1.2.3.4.5", false},
      {"1..2", false},
      {".1", false},
      {"1.", false},
      {"1.2-", false},
      {"1.2-beta_1", false},
      {"1.2-beta 2", false},
      {"1.2--beta", false},
      {"+1.0", false},
      {"-1", false},
      {"1 2", false},
      {"1.2-b\xC3\xA9ta", false},            // "é"
      {"\xEF\xBC\x91.\xEF\xBC\x92", false},  // full-width digits
      {"1.2\xE2\x80\xAE", false},            // right-to-left override
      {"1.2&#x3c;", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The version goes into the feed unquoted, as a service would write it. Inner spaces, as in
    // \"1.2-beta 2\", therefore reach the version check, while white space at the ends would be
    // trimmed before it.
    const auto read = read_manifest("version: " + c.version + "\npath: a.run\n");
    if (c.allowed) {
      ASSERT_TRUE(std::holds_alternative<UpdateManifest>(read));
      EXPECT_EQ(std::get<UpdateManifest>(read).version, c.version);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), "bad feed");
    }
  }
}

// Names are judged as bytes and as text at once: valid UTF-8 in other scripts passes, but control
// characters, broken or overlong sequences and anything that reads as a path, drive or stream is
// refused. A single dot inside a name is fine, as in talven.0.4.7; a leading dot or two in a row
// is not.
TEST(UpdateManifest, InstallerNamesAreBareFileNames) {
  struct Case {
    std::string name;
    bool allowed;
  } cases[] = {
      {"talven-0.4.7.run", true},
      {"TALVEN Setup 0.4.7.exe", true},
      {"TALVEN \xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0 0.4.7.exe",
       true},
      {"\xE6\x9B\xB4\xE6\x96\xB0.exe", true},  // CJK
      {"a%20b#c&=+.run", true},                // address characters: encoded, not refused
      // What a Windows file name cannot hold.
      {"a?.run", false},
      {"a*.run", false},
      {"a<b>.run", false},
      {"a\"b.run", false},
      {"a|b.run", false},
      {"talven.0.4.7", true},
      {"D:notes.docx", false},  // relative to drive D's current folder
      {"C:\\Windows\\a.exe", false},
      {"a.exe:stream", false},  // an NTFS alternate data stream
      {":", false},
      {".hidden.run", false},
      {".", false},
      {"..", false},
      {"a..b.run", false},
      {"../a.run", false},
      {"a/b.run", false},
      {"a\\b.run", false},
      {"/etc/passwd", false},
      {"a\tb.run", false},
      {"a\rb.run", false},
      {"a\vb.run", false},
      {"a\x1B[31m.run", false},      // terminal escape
      {"a\x7F.run", false},          // DEL
      {"a\xC2\x85.run", false},      // NEL, a C1 control
      {"a\xE2\x80\xA8.run", false},  // line separator
      {"a\xFF.run", false},          // not UTF-8
      {"a\xC0\xAF.run", false},      // overlong "/"
      {"a\xED\xA0\x80.run", false},  // a UTF-16 surrogate
      {"a\xE6\x9B.run", false},      // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_manifest("version: 1.0\npath: " + c.name + "\n");
    if (c.allowed) {
      ASSERT_TRUE(std::holds_alternative<UpdateManifest>(read));
      // An accepted name must come back byte for byte. The signature covers the name as the feed
      // gives it, so any normalising here would make a good signature fail later.
      EXPECT_EQ(std::get<UpdateManifest>(read).installer, c.name);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), "bad feed");
    }
  }
}

TEST(UpdateVersion, ComparesNumbersFromTheLeft) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.4.10", "1.4.2", true},        {"1.4.2", "1.4.10", false},
      {"1.4.2", "1.4.2", false},        {"1.4.2-hotfix", "1.4.2", false},
      {"1.4.3-beta.2", "1.4.2", true},  {"1.10.0", "1.9.9", true},
      {"1.2", "1.2.0", false},          {"1.2.0.1", "1.2", true},
      {"0.4.7", "0.4.6", true},         {"+1.0", "0.9", true},
      {"x.1", "0.1", false},            {"1..2", "1.0.2", false},
      {"", "0", false},                 {"18446744073709551616", "1", false},  // too large: 0
      {"18446744073709551615", "1", true}, {"1.2 ", "1.1", false},  // "2 " is no number
      {"-1", "0", false},               {"1.4.2", "1.4.2-hotfix", false},
  };
  for (const Case& c : cases) {
    // The first operand is turned into a std::string because two plain character pointers cannot
    // be joined with +.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(is_newer(c.a, c.b), c.newer);
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures

// An Ed25519 key pair made for the test, with the public key as the program holds it.
struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Each Signer draws a new random key pair, so signatures made by one do not verify with the key
  // of another; the wrong-key cases rely on that. sodium_init returns 1 when the library is
  // already initialised, which happens from the second Signer on, so any value from 0 up is
  // accepted.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string public_key_base64() const {
    // A fixed header of 12 bytes goes before the 32 key bytes, giving 44 bytes, or 60 base64
    // characters. decode_public_key expects this form and refuses the bare 32 bytes.
    std::vector<unsigned char> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pk.begin(), pk.end());
    return base64(der);
  }
  std::vector<unsigned char> sign(const std::string& message) const {
    std::vector<unsigned char> sig(crypto_sign_BYTES);
    // The length output is passed as null because a detached signature has a fixed size, 64 bytes,
    // which the vector already has. The message is signed without a terminating NUL.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk.data());
    return sig;
  }
  static std::string base64(const std::vector<unsigned char>& bytes) {
    // The length macro counts the terminating NUL that sodium_bin2base64 writes. For a 64-byte
    // signature that is 88 characters plus one.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL, which would otherwise stay inside the string and end up in the published key
    // or signature text.
    out.pop_back();
    return out;
  }
};

// Runs the program's own sha256_hex over a string by handing it out in pieces. The tests below
// take their expected digests from here, so they depend on DigestMatchesKnownValuesAcrossBlocks,
// which holds this helper to fixed values.
std::string hex_sha256(const std::string& bytes) {
  std::size_t at = 0;
  const Digest d = sha256_hex([&](std::span<unsigned char> buffer) -> std::variant<std::size_t, std::string> {
    // The piece is the smaller of the buffer and what is left. Once everything has been handed
    // out, the count is 0, which tells sha256_hex that the input has ended; an empty string gives
    // 0 on the first read.
    const std::size_t n = std::min(buffer.size(), bytes.size() - at);
    std::copy_n(bytes.data() + at, n, reinterpret_cast<char*>(buffer.data()));
    at += n;
    return n;
  });
  // The reader above returns no error text, so a digest is expected; if there were none, the empty
  // string would make the comparing test fail rather than crash.
  return d.hex.value_or("");
}

TEST(UpdateSignature, DigestMatchesKnownValuesAcrossBlocks) {
  EXPECT_EQ(hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million "a": many 64 KiB blocks and a partial last one.
  EXPECT_EQ(hex_sha256(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A read that fails must leave the digest without a value and pass the reader's own text on
  // unchanged. The updater's \"cannot read\" rejection needs such a failure to stay distinct from
  // a digest.
  const Digest failed = sha256_hex([](std::span<unsigned char>) -> std::variant<std::size_t, std::string> {
    return std::string("disk gone");
  });
  EXPECT_FALSE(failed.hex);
  EXPECT_EQ(failed.error, "disk gone");
}

TEST(UpdateSignature, PublicKeyMustBeAnEd25519SubjectPublicKeyInfo) {
  const Signer signer;
  // Asserted first because the next statement dereferences the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(decode_public_key(signer.public_key_base64()));
  EXPECT_TRUE(std::equal(signer.pk.begin(), signer.pk.end(),
                         decode_public_key(signer.public_key_base64())->begin()));
  // Differs from the accepted header in a single byte, 0x6e instead of 0x70, and has the same
  // total length of 44 bytes. A check of the length alone would let this key through.
  std::vector<unsigned char> x25519 = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                       0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};  // 1.3.101.110
  x25519.insert(x25519.end(), signer.pk.begin(), signer.pk.end());
  // Besides text that is not base64, the list holds well-formed base64 with the wrong content.
  // Cutting 4 characters off the good key removes exactly 3 bytes, so what is left still decodes,
  // to 41 bytes, and must be refused for its content.
  for (const std::string& bad : {std::string(), std::string("not base64!"),
                                 Signer::base64({signer.pk.begin(), signer.pk.end()}),  // raw
                                 Signer::base64(x25519),
                                 signer.public_key_base64().substr(4)})
    EXPECT_FALSE(decode_public_key(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------
// The updater

constexpr const char* kBase = "https://www.talven.app/download";
constexpr const char* kInstaller = "talven-0.4.7.run";
// 26 bytes long, of which the first line takes 10. The size-limit and cut-short cases below use
// these lengths, so changing the text shifts what they cover.
const std::string kInstallerBytes = "#!/bin/sh\necho installing\n";

// Holds an updater wired to fakes, with a service that offers version 0.4.7 to a program at 0.4.6.
// Tests arrange the fakes, run a check either directly on the test thread with check_for_update or
// on a thread of the updater with start_update_check, and then read what the fakes and hooks
// recorded.
class UpdaterTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock;
  fakes::FakeDialogs dialogs;
  fakes::FakeFolders folders;
  fakes::FakeHttp http;
  fakes::FakeLauncher launcher;
  AppState state;
  Signer signer;
  // Atomic because a test sets it while the updater's threads may be reading it through the
  // call_in_progress hook.
  std::atomic<bool> in_call{false};
  // Guards the recorded lines, exit codes and quit count, because the hooks can be called from
  // check threads as well as from the test thread.
  std::mutex lines_mutex;
  std::vector<std::string> logged, errors;
  std::vector<int> exits;
  int quits = 0;
  // Declared last, so it is destroyed first. Its hooks capture the fixture and it works on the
  // fakes and the state above, which must outlive it and its threads.
  std::unique_ptr<Updater> updater;

  // The language is global to the process and one test switches it to German, so it is set back
  // here before each test. The English texts in the expectations depend on it.
  void SetUp() override {
    i18n::swap_current_lang(i18n::Lang::En);
    fs::create_directories(folders.root / "tmp");
    make_updater(signer.public_key_base64());
    publish("0.4.7", kInstaller, kInstallerBytes);
  }
  void TearDown() override { updater.reset(); }

  // Can be called again in the middle of a test to change the key or the limit. The state, the
  // fakes and the recorded lines carry over, so a pending update stays pending and a test that
  // needs a clean start must clear them itself.
  void make_updater(const std::string& key, std::uint64_t limit = kMaxInstallerBytes) {
    UpdaterHooks hooks;
    // While a call runs, asking also stamps the time at which it was last seen. When no call runs
    // the stamp is left alone, and the one-minute wait after a call is measured from it. A call
    // that begins and ends between two looks leaves no stamp.
    hooks.call_in_progress = [this] {
      if (!in_call) return false;
      *state.call_seen_at.lock() = clock.mono();
      return true;
    };
    // Counts the request and does nothing else. A test that follows the quit path has to play the
    // exit step itself by calling stop().
    hooks.quit_app = [this] { std::lock_guard l(lines_mutex); ++quits; };
    // Returns to its caller, unlike a real exit, so a test can look at the state afterwards and
    // run the exit step as well.
    hooks.exit = [this](int code) { std::lock_guard l(lines_mutex); exits.push_back(code); };
    hooks.log = [this](std::string_view s) { std::lock_guard l(lines_mutex); logged.emplace_back(s); };
    hooks.error_line = [this](std::string_view s) { std::lock_guard l(lines_mutex); errors.emplace_back(s); };
    // Ends the old updater before the new one is built. The assignment below would otherwise
    // construct the new one while the old one still ran on the same state.
    updater.reset();
    updater = std::make_unique<Updater>(state, UpdaterPorts{http, dialogs, clock, folders, launcher},
                                        std::move(hooks),
                                        UpdaterConfig{kBase, "0.4.6", key, limit});
  }

  // The service offers `version` with a signature made by the test key over these values.
  // `address_name` is the name as it appears in the address, when it differs.
  void publish(const std::string& version, const std::string& name, const std::string& bytes,
               const std::string& signature_text = "", const std::string& address_name = "") {
    // Writes the three things the service serves: the feed, the signature and the installer body.
    // Entries for other names stay in get_bodies, so a test for a missing signature has to erase
    // it.
    http.get_bodies[std::string(kBase) + "/latest.yml"] =
        "version: " + version + "\npath: " + name + "\nsha512: ignored\n";
    // The signature is stored under the encoded name but made over the plain one from the feed. An
    // empty signature_text asks for a good signature, so an empty reply cannot be published this
    // way; the tampering test sends white space instead.
    http.get_bodies[std::string(kBase) + "/" + (address_name.empty() ? name : address_name) +
                    ".vsig"] =
        signature_text.empty()
            ? Signer::base64(signer.sign(signed_message(version, name, hex_sha256(bytes)))) + "\n"
            : signature_text;
    http.download_body = bytes;
  }
  fs::path saved() const { return folders.root / "tmp" / "talven-update" / kInstaller; }
  std::vector<std::string> errs() { std::lock_guard l(lines_mutex); return errors; }
  std::vector<std::string> logs() { std::lock_guard l(lines_mutex); return logged; }
  std::vector<int> exit_codes() { std::lock_guard l(lines_mutex); return exits; }
  // Locks the mutex of the dialogs fake rather than lines_mutex, because the questions are
  // recorded there.
  std::size_t asked() { std::lock_guard l(dialogs.mutex); return dialogs.asked.size(); }
  std::vector<std::vector<std::string>> told() { std::lock_guard l(dialogs.mutex); return dialogs.told; }
};

TEST_F(UpdaterTest, AutomaticCheckDownloadsVerifiesAndAsks) {
  dialogs.answer = false;  // "Later"
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_THAT(http.gets, ElementsAre(std::string(kBase) + "/latest.yml",
                                     std::string(kBase) + "/talven-0.4.7.run.vsig"));
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(http.downloads.size(), 1u);
  EXPECT_EQ(http.downloads[0].first, std::string(kBase) + "/talven-0.4.7.run");
  // The pending update carries the digest that was verified. The installer is hashed again just
  // before it starts and compared, so this value ties the file that runs to the file that was
  // signed.
  const auto pending = state.pending_update.get();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "0.4.7");
  EXPECT_EQ(pending->installer, saved());
  EXPECT_EQ(pending->digest, hex_sha256(kInstallerBytes));
  ASSERT_EQ(asked(), 1u);
  EXPECT_THAT(dialogs.asked[0], ElementsAre("TALVEN 0.4.7 is ready.",
                                            "Restart now to update. Otherwise it installs the next time you quit.",
                                            "Restart now", "Later"));
  EXPECT_THAT(told(), IsEmpty());  // automatic: no dialog but the question
  EXPECT_THAT(errs(), IsEmpty());
  EXPECT_THAT(launcher.starts(), IsEmpty());
  // "Later": the installer runs silently when the program quits.
  updater->install_at_exit();
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_THAT(launcher.starts()[0].arguments, ElementsAre("/S"));
  // The launcher records the content of the file at the moment of the start, which shows that the
  // verified bytes were run and not just the right path.
  EXPECT_EQ(launcher.starts()[0].bytes, kInstallerBytes);
  EXPECT_THAT(logs(), ElementsAre("installing 0.4.7 (on quit)"));
  updater->install_at_exit();  // once only
  EXPECT_EQ(launcher.starts().size(), 1u);
}

TEST_F(UpdaterTest, InstallerNamesAreFetchedPercentEncodedAndSavedAsNamed) {
  struct Case {
    std::string name;
    // Letters, digits and the characters - . _ ~ stay as they are, and other bytes become % and
    // two hex digits. Encoding works on the UTF-8 bytes, so one Cyrillic letter becomes two
    // groups. A % in the name turns into %25, which keeps the server from reading it as the start
    // of an encoded byte.
    std::string in_address;
  } cases[] = {
      {"TALVEN Setup 0.4.7.exe", "TALVEN%20Setup%200.4.7.exe"},
      {"\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0 0.4.7.exe",
       "%D0%A3%D1%81%D1%82%D0%B0%D0%BD%D0%BE%D0%B2%D0%BA%D0%B0%200.4.7.exe"},
      {"a%b#c&=+ ;.run", "a%25b%23c%26%3D%2B%20%3B.run"},
      {"talven-0.4.7_x~1.run", "talven-0.4.7_x~1.run"},
  };
  dialogs.answer = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next case would test nothing: an automatic check returns at once while an
    // update is pending.
    state.pending_update.take();
    http.gets.clear();
    http.downloads.clear();
    publish("0.4.7", c.name, kInstallerBytes, "", c.in_address);
    updater->check_for_update(CheckKind::Automatic);
    EXPECT_THAT(errs(), IsEmpty());
    EXPECT_THAT(http.gets, ElementsAre(std::string(kBase) + "/latest.yml",
                                       std::string(kBase) + "/" + c.in_address + ".vsig"));
    // The path is built from UTF-8 text explicitly. A path made from a plain std::string would be
    // read in the system's code page on Windows and give another file name for the non-Latin case.
    const fs::path file = folders.root / "tmp" / "talven-update" /
                          fs::path(std::u8string(c.name.begin(), c.name.end()));
    ASSERT_EQ(http.downloads.size(), 1u);
    EXPECT_EQ(http.downloads[0].first, std::string(kBase) + "/" + c.in_address);
    EXPECT_EQ(http.downloads[0].second, file);
    const auto pending = state.pending_update.get();
    ASSERT_TRUE(pending);  // the signature over the name as the feed gives it verified
    EXPECT_EQ(pending->installer, file);
    EXPECT_EQ(fakes::read_file(file), kInstallerBytes);
  }
  // The last one verified is the one that runs.
  updater->install_at_exit();
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_EQ(launcher.starts()[0].program.filename(), "talven-0.4.7_x~1.run");
}

TEST_F(UpdaterTest, AnInstallerNameThatLeavesTheDownloadFolderIsNeverFetched) {
  // Names the feed reader refuses, handed straight to the download step: it holds on its own.
  const fs::path outside = folders.root / "tmp" / "evil.run";
  // The absolute path matters on its own: joining a folder with an absolute path discards the
  // folder, so such a name would leave the download folder without any \"..\" in it.
  for (const std::string& name :
       {std::string("../evil.run"), outside.string(), std::string("sub/x.run"), std::string(""),
        std::string("."), std::string("..")}) {
    SCOPED_TRACE(name);
    errors.clear();
    EXPECT_FALSE(updater->download_and_verify({"0.4.7", name}, CheckKind::Automatic));
    EXPECT_THAT(errs(), ElementsAre("update rejected: bad feed"));
  }
  // Neither the signature nor the installer is requested, so the name is refused before it becomes
  // part of an address or a path.
  EXPECT_THAT(http.gets, IsEmpty());
  EXPECT_THAT(http.downloads, IsEmpty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(state.pending_update.get());
}

TEST_F(UpdaterTest, TamperedOrMalformedSignaturesAreRejectedAndNothingRuns) {
  const std::string good_digest = hex_sha256(kInstallerBytes);
  // Signs with the right key, so a case made with it fails on the one field it changes: version,
  // name or digest.
  auto sig = [&](const std::string& version, const std::string& name, const std::string& digest) {
    return signer.sign(signed_message(version, name, digest));
  };
  auto flipped = sig("0.4.7", kInstaller, good_digest);
  // Changes one bit and keeps the length at 64 bytes, so the refusal has to come from the
  // verification itself. The 63-byte and 65-byte variants below cover the length.
  flipped[17] ^= 0x08;
  auto short_sig = sig("0.4.7", kInstaller, good_digest);
  short_sig.pop_back();
  auto long_sig = sig("0.4.7", kInstaller, good_digest);
  long_sig.push_back(0);
  Signer other;
  struct Case {
    const char* name;
    // The text the service returns in place of a good signature. In the \"flipped bit in the
    // installer\" case this signature is good and served_bytes differ: g and f are 0x67 and 0x66,
    // so one bit changes and the size stays the same.
    std::string signature;
    std::string served_bytes;
  } cases[] = {
      {"flipped bit in the signature", Signer::base64(flipped), kInstallerBytes},
      {"other version", Signer::base64(sig("0.4.8", kInstaller, good_digest)), kInstallerBytes},
      {"other installer name", Signer::base64(sig("0.4.7", "talven-0.4.7.rum", good_digest)),
       kInstallerBytes},
      {"flipped bit in the installer", Signer::base64(sig("0.4.7", kInstaller, good_digest)),
       "#!/bin/sh\necho installinf\n"},
      {"wrong key", Signer::base64(other.sign(signed_message("0.4.7", kInstaller, good_digest))),
       kInstallerBytes},
      {"63 bytes", Signer::base64(short_sig), kInstallerBytes},
      {"65 bytes", Signer::base64(long_sig), kInstallerBytes},
      {"empty", " \n", kInstallerBytes},
      {"not base64", "%%%not*base64%%%", kInstallerBytes},
      {"url-safe alphabet", "-_" + Signer::base64(sig("0.4.7", kInstaller, good_digest)).substr(2),
       kInstallerBytes},
      {"uppercase digest signed",
       Signer::base64(sig("0.4.7", kInstaller, [&] {
         // The same digest value in capitals is a different message. The signed text uses
         // lowercase hex, and a signature over any other spelling must not verify.
         std::string d = good_digest;
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return d;
       }())),
       kInstallerBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.pending_update.take();
    errors.clear();
    publish("0.4.7", kInstaller, kInstallerBytes, c.signature.empty() ? " " : c.signature);
    // Set after publish, which would overwrite it. The published signature keeps covering the
    // original bytes while the server sends these.
    http.download_body = c.served_bytes;
    updater->check_for_update(CheckKind::Automatic);
    EXPECT_THAT(errs(), ElementsAre("update rejected: missing or invalid signature"));
    EXPECT_FALSE(fs::exists(saved()));
    EXPECT_FALSE(state.pending_update.get());
    // With nothing pending there is nothing to install, and the call says so by returning false
    // rather than starting a file left on disk.
    EXPECT_FALSE(updater->install_update(true));
  }
  EXPECT_EQ(asked(), 0u);
  EXPECT_THAT(launcher.starts(), IsEmpty());
}

TEST_F(UpdaterTest, AWrongBuiltInKeyRejectsEverything) {
  // The second key is 16 characters, which hold 12 bytes, too few for a 32-byte key. The last one
  // is well formed but belongs to another pair. A key that cannot be decoded and a key that does
  // not match end in the same rejection, not in an update without a check.
  for (const std::string& key : {std::string(""), std::string("MCowBQYDK2VwAyEA"),
                                 Signer().public_key_base64()}) {
    make_updater(key);
    errors.clear();
    updater->check_for_update(CheckKind::Automatic);
    EXPECT_THAT(errs(), ElementsAre("update rejected: missing or invalid signature")) << key;
  }
  EXPECT_THAT(launcher.starts(), IsEmpty());
}

TEST_F(UpdaterTest, SignatureWithSurroundingWhiteSpaceVerifies) {
  const std::string b64 =
      Signer::base64(signer.sign(signed_message("0.4.7", kInstaller, hex_sha256(kInstallerBytes))));
  for (const std::string& text : {b64 + "\n", b64 + "\r\n", "  " + b64 + "\t\n"}) {
    // An update left pending by the previous text would satisfy the check below even if this one
    // were refused.
    state.pending_update.take();
    publish("0.4.7", kInstaller, kInstallerBytes, text);
    dialogs.answer = false;
    updater->check_for_update(CheckKind::Automatic);
    EXPECT_TRUE(state.pending_update.get());
  }
  EXPECT_THAT(errs(), IsEmpty());
}

TEST_F(UpdaterTest, BodyOverTheLimitIsRejectedAndLeavesNoFile) {
  // A limit of 25 bytes against a body of 26, the smallest excess there can be. The second half of
  // the test sets the limit to 26 to show that it is inclusive.
  make_updater(signer.public_key_base64(), kInstallerBytes.size() - 1);
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_THAT(errs(), ElementsAre("update rejected: response larger than " +
                                  std::to_string(kInstallerBytes.size() - 1) + " bytes"));
  // Looks at the whole folder rather than the installer's name, so a partial file under another
  // name would be noticed too.
  EXPECT_TRUE(fs::is_empty(saved().parent_path()));
  EXPECT_FALSE(state.pending_update.get());
  // A body of exactly the limit is fine.
  make_updater(signer.public_key_base64(), kInstallerBytes.size());
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_TRUE(state.pending_update.get());
}

// A file already in the download folder may save the download, but only after passing the same
// checks as a fresh one. Each case leaves something there, runs a check, and then looks at the
// requests, the log and the folder to tell whether the file was used or replaced.
TEST_F(UpdaterTest, AnInstallerKeptFromBeforeIsUsedOnlyWhenItVerifiesNow) {
  const fs::path folder = saved().parent_path();
  const fs::path elsewhere = folders.root / "tmp" / "elsewhere.run";
  auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto forged = signer.sign(signed_message("0.4.7", kInstaller, hex_sha256(kInstallerBytes)));
  forged[5] ^= 0x01;
  const std::string too_small = std::to_string(kInstallerBytes.size() - 1);
  struct Case {
    const char* name;
    // Leaves something in the download folder; false when this system cannot make it.
    std::function<bool()> leave;
    // True when the file left behind is used and nothing is downloaded. False with an empty error
    // means that the leftover is refused and a good download takes its place, so an update is
    // still offered.
    bool kept;
    std::uint64_t limit = kMaxInstallerBytes;
    std::string signature = "";  // empty: a good one
    std::string error = "";      // the rejection of the download that follows, if any
  } cases[] = {
      {"the installer, intact", [&] { write(saved(), kInstallerBytes); return true; }, true},
      {"the installer, one letter changed",
       [&] { write(saved(), "#!/bin/sh\necho installinf\n"); return true; }, false},
      {"the installer, cut short",
       [&] { write(saved(), kInstallerBytes.substr(0, 10)); return true; }, false},
      {"an empty file", [&] { write(saved(), ""); return true; }, false},
      {"a link to an intact installer",
       [&] {
         // The target is a perfect installer, so its content would verify. It has to be refused
         // for being a link, whose target lies outside the download folder and can change on its
         // own.
         write(elsewhere, kInstallerBytes);
         std::error_code ec;
         // The overload with an error code does not throw. Creating links can need a privilege on
         // Windows, and the case is then left out instead of failing the test.
         fs::create_symlink(elsewhere, saved(), ec);
         return !ec;
       },
       false},
      {"a folder of the installer's name",
       [&] {
         // A folder stands where the installer should be saved, with a good installer inside. The
         // download can succeed only if the folder is removed first.
         fs::create_directories(saved());
         write(saved() / kInstaller, kInstallerBytes);
         return true;
       },
       false},
      {"an intact installer under other names",
       [&] {
         write(folder / "talven-0.4.6.run", kInstallerBytes);
         write(folder / (std::string(kInstaller) + ".part"), kInstallerBytes);
         return true;
       },
       false},
      {"an intact installer over the size limit",
       [&] { write(saved(), kInstallerBytes); return true; }, false, kInstallerBytes.size() - 1,
       "", "update rejected: response larger than " + too_small + " bytes"},
      {"an intact installer, but the signature fetched now is forged",
       [&] { write(saved(), kInstallerBytes); return true; }, false, kMaxInstallerBytes,
       Signer::base64(forged), "update rejected: missing or invalid signature"},
  };
  dialogs.answer = false;  // "Later"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_updater(signer.public_key_base64(), c.limit);
    state.pending_update.take();
    errors.clear();
    logged.clear();
    http.gets.clear();
    http.downloads.clear();
    fs::remove_all(folder);
    fs::remove(elsewhere);
    fs::create_directories(folder);
    // An unrelated file that shows whether the updater emptied the folder: it survives when the
    // kept installer is used and is gone once a download begins.
    write(folder / "stray.txt", "left by someone");
    if (!c.leave()) {
      // Printed by hand because GTEST_SKIP would leave the whole test, along with the cases that
      // can run here.
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be made on this system\n";
      continue;
    }
    publish("0.4.7", kInstaller, kInstallerBytes, c.signature);

    updater->check_for_update(CheckKind::Automatic);

    // The signature is fetched afresh in every case: a kept file is held to today's.
    EXPECT_THAT(http.gets, ElementsAre(std::string(kBase) + "/latest.yml",
                                       std::string(kBase) + "/talven-0.4.7.run.vsig"));
    const auto pending = state.pending_update.get();
    if (c.kept) {
      EXPECT_THAT(http.downloads, IsEmpty());
      EXPECT_THAT(logs(), ElementsAre("using the installer kept from before: 0.4.7"));
      EXPECT_TRUE(fs::exists(folder / "stray.txt"));  // the folder was not cleared
    } else {
      ASSERT_EQ(http.downloads.size(), 1u);
      EXPECT_EQ(http.downloads[0].first, std::string(kBase) + "/talven-0.4.7.run");
      EXPECT_THAT(logs(), IsEmpty());
      EXPECT_FALSE(fs::exists(folder / "stray.txt"));  // cleared before the download
    }
    if (c.error.empty()) {
      EXPECT_THAT(errs(), IsEmpty());
      ASSERT_TRUE(pending);
      EXPECT_EQ(pending->installer, saved());
      EXPECT_EQ(pending->digest, hex_sha256(kInstallerBytes));
      // symlink_status looks at the entry itself and does not follow it. With status, a link to a
      // good installer would count as a regular file and the link case would pass wrongly.
      EXPECT_EQ(fs::symlink_status(saved()).type(), fs::file_type::regular);
      EXPECT_EQ(fakes::read_file(saved()), kInstallerBytes);
      EXPECT_EQ(asked(), 1u);
      // Lets the next case expect exactly one question again. The rejected cases ask nothing and
      // so have nothing to clear.
      dialogs.asked.clear();
    } else {
      EXPECT_THAT(errs(), ElementsAre(c.error));
      EXPECT_FALSE(pending);
      EXPECT_FALSE(fs::exists(saved()));
    }
  }
  // What a kept installer starts at exit is the verified file, hashed again.
  make_updater(signer.public_key_base64());
  state.pending_update.take();
  fs::remove_all(folder);
  fs::create_directories(folder);
  write(saved(), kInstallerBytes);
  publish("0.4.7", kInstaller, kInstallerBytes);
  http.downloads.clear();
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_THAT(http.downloads, IsEmpty());
  updater->install_at_exit();
  // A count of one for the whole test also shows that replacing an updater while an update was
  // pending, as the loop above does, started no installer.
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_EQ(launcher.starts()[0].program, saved());
  EXPECT_EQ(launcher.starts()[0].bytes, kInstallerBytes);
}

// The prefix tells how far the check got: \"update check failed\" while the feed is being read,
// \"update rejected\" once a newer version has been found. A failure dialog belongs to the first
// kind alone, and then only if a person asked for the check.
TEST_F(UpdaterTest, FailuresBeforeTheDownloadWriteTheirLines) {
  struct Case {
    const char* name;
    CheckKind kind;
    // Breaks one thing after publish has restored a complete service, so the cases do not depend
    // on each other. The feed and signature failures also need get_bodies emptied or the entry
    // erased, so that no body is there to be served.
    std::function<void()> arrange;
    std::string line;
    bool failed_dialog;
  } cases[] = {
      {"no network, manual", CheckKind::Manual,
       [&] { http.get_bodies.clear(); http.get_error = "Couldn't connect to server"; },
       "update check failed: Couldn't connect to server", true},
      {"no network, automatic", CheckKind::Automatic,
       [&] { http.get_bodies.clear(); http.get_error = "Couldn't connect to server"; },
       "update check failed: Couldn't connect to server", false},
      {"bad feed", CheckKind::Manual,
       [&] { http.get_bodies[std::string(kBase) + "/latest.yml"] = "version: 0.4.7\npath: ../x\n"; },
       "update check failed: bad feed", true},
      {"signature missing", CheckKind::Manual,
       [&] { http.get_bodies.erase(std::string(kBase) + "/talven-0.4.7.run.vsig"); http.get_error = "HTTP status 404"; },
       "update rejected: HTTP status 404", false},
      {"download fails", CheckKind::Automatic, [&] { http.download_error = "HTTP status 500"; },
       "update rejected: HTTP status 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    dialogs.told.clear();
    http.get_error.clear();
    http.download_error.clear();
    publish("0.4.7", kInstaller, kInstallerBytes);
    c.arrange();
    updater->check_for_update(c.kind);
    EXPECT_THAT(errs(), ElementsAre(c.line));
    if (c.failed_dialog)
      EXPECT_THAT(told(), ElementsAre(ElementsAre("Update check failed",
                                                  "Could not check for updates. Try again later.")));
    else if (c.kind == CheckKind::Manual)
      EXPECT_EQ(told().size(), 1u);  // only "Update found" before the download failed
    else
      EXPECT_THAT(told(), IsEmpty());
  }
}

TEST_F(UpdaterTest, QuittingDuringAStalledRequestEndsTheCheckAtOnceWithoutADialog) {
  struct Case {
    const char* name;
    std::string stalled;  // the address whose server never answers
    std::string line;
  } cases[] = {
      {"feed", std::string(kBase) + "/latest.yml", "update check failed: cancelled"},
      {"signature", std::string(kBase) + "/talven-0.4.7.run.vsig", "update rejected: cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended its updater, so each case needs a new one.
    make_updater(signer.public_key_base64());
    errors.clear();
    dialogs.told.clear();
    http.gets.clear();
    http.stall_get = c.stalled;
    updater->start_update_check(CheckKind::Manual);
    // Waits until the request has reached the stalled server. Quitting earlier could cancel the
    // check before it asked for anything, and the test would miss the stall. The lock is needed
    // because the check thread adds to the list.
    ASSERT_TRUE(fakes::eventually([&] {
      std::lock_guard l(http.mutex);
      return std::find(http.gets.begin(), http.gets.end(), c.stalled) != http.gets.end();
    }));
    // Real time, not the fake clock: what counts is that the join returns within a second while
    // the server stays silent.
    const auto quit_at = std::chrono::steady_clock::now();
    updater.reset();  // quitting: cancels and joins the check
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 1s);
    EXPECT_THAT(errs(), ElementsAre(c.line));
    // Checks the titles instead of expecting no dialogs, because the manual check that stalls on
    // the signature has already passed the feed and may have announced the update.
    for (const auto& told_one : told()) EXPECT_NE(told_one[0], "Update check failed");
    EXPECT_THAT(http.downloads, IsEmpty());
  }
}

TEST_F(UpdaterTest, ManualChecksAnswerWithDialogsInTheCurrentLanguage) {
  // The offered version equals the running one, 0.4.6, which is not newer.
  publish("0.4.6", kInstaller, kInstallerBytes);
  updater->check_for_update(CheckKind::Manual);
  EXPECT_THAT(told(), ElementsAre(ElementsAre("No update", "You have the latest version (0.4.6).")));
  updater->check_for_update(CheckKind::Automatic);  // silent
  EXPECT_EQ(told().size(), 1u);

  i18n::swap_current_lang(i18n::Lang::De);
  dialogs.told.clear();
  publish("0.4.7", kInstaller, kInstallerBytes);
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Manual);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0][0], "Update gefunden");
  EXPECT_NE(told()[0][1].find("0.4.7"), std::string::npos);
  ASSERT_EQ(asked(), 1u);
  // The expected title comes from the same text table, so a translator can change the wording
  // freely. The next line makes sure that the version was really filled in.
  EXPECT_EQ(dialogs.asked[0][0], i18n::fill_version(i18n::ui_text(i18n::Text::update_ready_title), "0.4.7"));
  EXPECT_NE(dialogs.asked[0][0].find("0.4.7"), std::string::npos);

  // A manual check with an update already waiting goes straight to the question.
  const auto gets = http.gets.size();
  updater->check_for_update(CheckKind::Manual);
  EXPECT_EQ(http.gets.size(), gets);
  EXPECT_EQ(http.downloads.size(), 1u);
  EXPECT_EQ(asked(), 2u);
  // An automatic one does nothing at all.
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_EQ(http.gets.size(), gets);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(UpdaterTest, RestartNowOutsideASessionStartsTheInstallerAndExits) {
  dialogs.answer = true;
  updater->check_for_update(CheckKind::Automatic);
  ASSERT_EQ(launcher.starts().size(), 1u);
  // A restart adds --force-run to the silent flag, while an install on quit passes /S alone, as
  // the automatic check above shows.
  EXPECT_THAT(launcher.starts()[0].arguments, ElementsAre("/S", "--force-run"));
  EXPECT_EQ(launcher.starts()[0].program, saved());
  EXPECT_THAT(logs(), ElementsAre("installing 0.4.7 (restart)"));
  EXPECT_THAT(exit_codes(), ElementsAre(0));
  EXPECT_TRUE(state.update_launched);
  updater->install_at_exit();  // the exit that follows starts nothing more
  EXPECT_EQ(launcher.starts().size(), 1u);
}

TEST_F(UpdaterTest, ManualCheckInACallTellsThenRestartNowInASessionQuitsFirst) {
  in_call = true;
  updater->check_for_update(CheckKind::Manual);
  // The first dialog announces the update that was found; the second, checked here, replaces the
  // restart question because a call is running.
  ASSERT_EQ(told().size(), 2u);
  EXPECT_THAT(told()[1], ElementsAre("TALVEN 0.4.7 is ready.",
                                     "You are in a call, so TALVEN will offer the restart after it "
                                     "ends. If you quit TALVEN first, the update installs then."));
  EXPECT_TRUE(state.update_waiting_for_call_end);
  EXPECT_EQ(asked(), 0u);
  // The call ends; a minute later the watcher asks. While the question is open the person starts
  // a session, then chooses "Restart now".
  in_call = false;
  clock.advance(60s);
  // The session begins while the question is open. The choice between exiting directly and
  // quitting through the shell must therefore use the state after the answer, not the state from
  // when the question was put.
  dialogs.on_ask = [&] {
    state.session_active = true;
    return true;
  };
  updater->watch_call_end();
  EXPECT_EQ(quits, 1);  // the shell's quit path ends the session first
  EXPECT_TRUE(state.restart_after_install);
  EXPECT_THAT(launcher.starts(), IsEmpty());
  EXPECT_THAT(exit_codes(), IsEmpty());
  updater->stop();  // the exit step
  // The installer starts at the exit step and still gets the restart arguments, because the answer
  // was kept in restart_after_install until then.
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_THAT(launcher.starts()[0].arguments, ElementsAre("/S", "--force-run"));
  EXPECT_THAT(logs(), ElementsAre("call over: asking about the update", "installing 0.4.7 (restart)"));
}

TEST_F(UpdaterTest, InstallerSwappedAfterVerificationIsNeverStarted) {
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Automatic);
  ASSERT_TRUE(state.pending_update.get());
  // Changes the file between the verification and the start. The update is still marked as
  // pending, so only the second hash can notice.
  std::ofstream(saved(), std::ios::binary | std::ios::trunc) << "#!/bin/sh\nrm -rf ~\n";
  dialogs.answer = true;  // "Restart now"
  updater->ask_restart();
  EXPECT_THAT(errs(), ElementsAre("update rejected: installer changed after it was verified"));
  EXPECT_THAT(logs(), IsEmpty());
  EXPECT_THAT(exit_codes(), IsEmpty());  // keeps running
  EXPECT_THAT(launcher.starts(), IsEmpty());
  EXPECT_FALSE(state.pending_update.get());
  EXPECT_FALSE(state.update_launched);
  EXPECT_TRUE(fs::exists(saved()));  // left where it is

  // A missing file is rejected with the read failure.
  errors.clear();
  dialogs.answer = false;
  // The rejection above cleared the pending update, so this check runs in full. The altered file
  // still on disk does not verify and is downloaded again before it is removed below.
  updater->check_for_update(CheckKind::Automatic);
  fs::remove(saved());
  EXPECT_FALSE(updater->install_update(false));
  ASSERT_EQ(errs().size(), 1u);
  EXPECT_THAT(errs()[0], ::testing::StartsWith("update rejected: cannot read "));

  // A start that fails gives its reason and discards the update.
  errors.clear();
  // Works only if the failed read discarded its update: were it still pending, this automatic
  // check would return at once, and the start would fail on the missing file instead.
  updater->check_for_update(CheckKind::Automatic);
  launcher.start_error = "cannot start: Permission denied";
  EXPECT_FALSE(updater->install_update(false));
  EXPECT_THAT(errs(), ElementsAre("update rejected: cannot start: Permission denied"));
  EXPECT_FALSE(state.pending_update.get());
}

TEST_F(UpdaterTest, DuringACallTheQuestionWaitsAMinuteAfterTheCallEnds) {
  in_call = true;
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Automatic);
  updater->offer_update(CheckKind::Automatic);  // a second offer logs nothing more
  EXPECT_THAT(logs(), ElementsAre("update 0.4.7 ready: asking after the call"));
  EXPECT_EQ(asked(), 0u);
  updater->watch_call_end();
  EXPECT_EQ(asked(), 0u);

  in_call = false;  // the call ended just after the last look
  // The clock has not moved since the last look that saw the call. From there, 15 s and 44 s make
  // 59 s, which is too early, and one more second reaches the 60 s at which the question is asked.
  clock.advance(15s);
  updater->watch_call_end();
  clock.advance(44s);  // 59 s since the call was last seen
  updater->watch_call_end();
  EXPECT_EQ(asked(), 0u);
  clock.advance(1s);
  updater->watch_call_end();
  EXPECT_THAT(logs(), ElementsAre("update 0.4.7 ready: asking after the call",
                                  "call over: asking about the update"));
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(state.update_waiting_for_call_end);
  updater->watch_call_end();  // nothing waits any more
  EXPECT_EQ(asked(), 1u);
}

TEST_F(UpdaterTest, ARecentCallDefersAnAutomaticOffer) {
  *state.call_seen_at.lock() = clock.mono() - 59s;
  // No call is running, yet 59 seconds since the last one is still under a minute, so the offer is
  // put off just as it is during a call.
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_EQ(asked(), 0u);
  EXPECT_TRUE(state.update_waiting_for_call_end);
  // A call seen "in the future" (a clock that went back) cannot be measured: still waiting.
  *state.call_seen_at.lock() = clock.mono() + 120s;
  updater->watch_call_end();
  EXPECT_EQ(asked(), 0u);
  // Once launched, the watcher stops waiting without asking.
  state.update_launched = true;
  updater->watch_call_end();
  EXPECT_FALSE(state.update_waiting_for_call_end);
  EXPECT_EQ(asked(), 0u);
}

TEST_F(UpdaterTest, OneQuestionAtATime) {
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Automatic);
  ASSERT_EQ(asked(), 1u);
  // Two signals control the open question: open tells the test that the dialog is showing, and
  // answer keeps it there until the test lets go. A promise can be set only once, so a further
  // question reaching this handler would throw.
  std::promise<void> open;
  std::promise<bool> answer;
  std::shared_future<bool> answered = answer.get_future().share();
  dialogs.on_ask = [&] {
    open.set_value();
    return answered.get();
  };
  std::jthread first([&] { updater->ask_restart(); });
  open.get_future().wait();
  EXPECT_TRUE(state.update_asking);
  updater->ask_restart();  // returns at once: the first question is still open
  updater->offer_update(CheckKind::Manual);
  // One question from the check above and the one now open. The two attempts in between added
  // none, not even the manual offer.
  EXPECT_EQ(asked(), 2u);
  answer.set_value(false);
  // update_asking is cleared on the first thread after the answer, so it has to finish before the
  // flag is read.
  first.join();
  EXPECT_FALSE(state.update_asking);
}

TEST_F(UpdaterTest, TwoManualChecksInQuickSuccessionStartOneInstaller) {
  dialogs.answer = true;  // every question answered "Restart now"
  updater->start_update_check(CheckKind::Manual);
  updater->start_update_check(CheckKind::Manual);
  // Ends the wait as soon as an exit is recorded, while the other check may still be running. The
  // counts are read after the reset has joined both, when they can no longer change.
  ASSERT_TRUE(fakes::eventually([&] { return !exit_codes().empty(); }));
  updater.reset();  // joins both checks
  EXPECT_EQ(launcher.starts().size(), 1u);
  // The second check waited for the first one's download rather than truncating its file.
  EXPECT_EQ(http.downloads.size(), 1u);
  EXPECT_THAT(errs(), IsEmpty());
}

TEST_F(UpdaterTest, AManualCheckAskedForWhileOneRunsJoinsIt) {
  publish("0.4.6", kInstaller, kInstallerBytes);  // answered with "No update"
  const std::string feed = std::string(kBase) + "/latest.yml";
  auto feed_gets = [&] {
    std::lock_guard l(http.mutex);
    return std::count(http.gets.begin(), http.gets.end(), feed);
  };
  const std::vector<std::string> no_update = {"No update", "You have the latest version (0.4.6)."};
  // Requests for the feed wait here until release_held(). This keeps the first check running for
  // as long as the test needs to send the other five requests.
  http.hold_get = feed;
  updater->start_update_check(CheckKind::Manual);
  ASSERT_TRUE(fakes::eventually([&] { return feed_gets() == 1; }));
  // A page script asking again and again while the first check waits for the service.
  for (int i = 0; i < 5; ++i) updater->start_update_check(CheckKind::Manual);
  http.release_held();
  ASSERT_TRUE(fakes::eventually([&] { return !told().empty(); }));
  // A second check would still be able to add a request or a dialog until it ended. Joining first
  // makes the two counts below final.
  updater.reset();  // joins every check there is
  // One check, one answer for all six requests.
  EXPECT_EQ(feed_gets(), 1);
  EXPECT_THAT(told(), ElementsAre(no_update));

  // Joining lasts only while the check runs: once it has ended, asking again checks again.
  make_updater(signer.public_key_base64());
  updater->start_update_check(CheckKind::Manual);
  ASSERT_TRUE(fakes::eventually([&] { return told().size() == 2; }));
  // The second answer is recorded before its check has quite ended, so a request at that moment
  // could still join it and get no answer of its own. Asking repeatedly gets past this gap. It may
  // also start more than one further check, so the third answer is compared and not the whole
  // list.
  ASSERT_TRUE(fakes::eventually([&] {
    updater->start_update_check(CheckKind::Manual);
    return told().size() >= 3;
  }));
  EXPECT_THAT(told()[2], ElementsAreArray(no_update));
}

TEST_F(UpdaterTest, AnAutomaticCheckStillRunsBesideAManualOne) {
  publish("0.4.6", kInstaller, kInstallerBytes);
  const std::string feed = std::string(kBase) + "/latest.yml";
  auto feed_gets = [&] {
    std::lock_guard l(http.mutex);
    return std::count(http.gets.begin(), http.gets.end(), feed);
  };
  http.hold_get = feed;
  updater->start_update_check(CheckKind::Manual);
  ASSERT_TRUE(fakes::eventually([&] { return feed_gets() == 1; }));
  updater->start_update_check(CheckKind::Automatic);
  // The second feed request must arrive while the first is still held. If the automatic check
  // joined the manual one or waited for it, the count would stay at 1.
  EXPECT_TRUE(fakes::eventually([&] { return feed_gets() == 2; }));
  http.release_held();
  updater.reset();
  EXPECT_EQ(told().size(), 1u);  // the automatic check is silent
}

TEST_F(UpdaterTest, TimerChecksAtOnceThenEveryFourHours) {
  publish("0.4.6", kInstaller, kInstallerBytes);
  updater->start();
  auto manifest_gets = [&] {
    std::lock_guard l(http.mutex);
    return std::count(http.gets.begin(), http.gets.end(), std::string(kBase) + "/latest.yml");
  };
  // Both threads must be asleep before the clock moves. Time advanced before a thread starts its
  // wait would not count toward that wait, and the next check would come later than expected.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the watcher and the timer
  ASSERT_TRUE(fakes::eventually([&] { return manifest_gets() == 1; }));
  // Four hours are 14,400 seconds; this stops one second short. Waiting for both sleepers again
  // lets any thread that woke finish its work before the requests are counted.
  clock.advance(std::chrono::seconds(14'399));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(manifest_gets(), 1);
  clock.advance(1s);
  ASSERT_TRUE(fakes::eventually([&] { return manifest_gets() == 2; }));
  EXPECT_THAT(told(), IsEmpty());
  updater->stop();  // the threads end on their stop request
  // The clock is not advanced here, so the sleeping threads can wake only through their stop
  // requests.
  EXPECT_TRUE(fakes::eventually([&] { return clock.sleepers() == 0; }));
}

}  // namespace
}  // namespace talven::update
