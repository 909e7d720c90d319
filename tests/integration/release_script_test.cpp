// The Windows half of scripts/release.sh with real keys made for the run (scripts/update-test-key.sh):
// what it publishes verifies with the program's own check of a release, and what the program
// would refuse is never published.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/fakes.h"
#include "update/signature.h"

namespace talven {
namespace {

namespace fs = std::filesystem;

// Each case makes key pairs by running a script, runs the release script on a one-line installer
// file, and judges the exit code, the output and the files left in the site folder. The fixture
// builds the command lines, passing paths and keys through quoted(), and shell() runs them and
// hands back a Ran. The site folder is emptied before each release, so a file found there comes
// from that run alone.
struct Ran {
  int code = -1;
  std::string output;  // standard output and error
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Ran shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  // Reads to the end of the output before pclose, so a command with much to say is not cut off by
  // a closed pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code: exit 1 arrives as 256 on Linux. A shell ended by
  // a signal counts as -1, like a pipe that never opened.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A file that cannot be opened reads as empty text, so its absence shows only in the checks on the
// content.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class ReleaseScript : public ::testing::Test {
 protected:
  fakes::FakeFolders folders;
  fs::path scripts = fs::path(TALVEN_SOURCE_DIR) / "scripts";
  fs::path out = folders.root / "site";
  fs::path installer = folders.root / "TALVEN Setup 0.4.7.exe";

  void SetUp() override {
    fs::create_directories(folders.root);
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // script reads them.
    std::ofstream(installer, std::ios::binary) << "MZ not really an installer\n";
  }
  // A key pair of the run: the public key as the program is built with it, the private key's file.
  std::pair<std::string, fs::path> key(const std::string& name) {
    const fs::path home = folders.root / name;
    const Ran made = shell("bash " + quoted((scripts / "update-test-key.sh").string()) + " " +
                           quoted(home.string()));
    EXPECT_EQ(made.code, 0) << made.output;
    // The whole output, errors included, is taken as the key, so the script must print nothing
    // else. A line end left on it would become part of the key.
    return {trimmed(made.output), home / "test-keys" / "update-signer.pem"};
  }
  Ran release(const fs::path& signing_key, const std::string& public_key) {
    std::string env = "TALVEN_UPDATE_SIGNING_KEY=" + quoted(signing_key.string());
    if (!public_key.empty()) env += " TALVEN_UPDATE_PUBLIC_KEY=" + quoted(public_key);
    return shell(env + " bash " + quoted((scripts / "release.sh").string()) + " " +
                 quoted(out.string()) + " --windows-installer " + quoted(installer.string()) +
                 " --version 0.4.7");
  }
};

TEST_F(ReleaseScript, PublishesWhatTheProgramAccepts) {
  const auto [public_key, private_key] = key("signer");
  // With the build's public key given, and without (the signing key's own half is checked).
  for (const bool give_public : {true, false}) {
    SCOPED_TRACE(give_public ? "with TALVEN_UPDATE_PUBLIC_KEY" : "without it");
    fs::remove_all(out);
    const Ran ran = release(private_key, give_public ? public_key : "");
    ASSERT_EQ(ran.code, 0) << ran.output;
    const fs::path download = out / "download";
    const std::string name = installer.filename().string();
    // The installer is not empty, so equality also proves that the published copy exists.
    ASSERT_EQ(read_all(download / name), read_all(installer));
    const auto digest = update::sha256_file_hex(download / name);
    ASSERT_TRUE(digest.hex) << digest.error;
    const std::string signature = read_all(download / (name + ".vsig"));
    EXPECT_TRUE(update::signature_valid(
        signature, update::signed_message("0.4.7", name, *digest.hex), public_key))
        << signature;
    // The signature is of exactly this release: another version or name does not verify.
    EXPECT_FALSE(update::signature_valid(
        signature, update::signed_message("0.4.8", name, *digest.hex), public_key));
    const std::string feed = read_all(download / "latest.yml");
    // The line end in the pattern makes the value match whole: 0.4.70 would not pass.
    EXPECT_NE(feed.find("version: 0.4.7\n"), std::string::npos) << feed;
    EXPECT_NE(feed.find("path: " + name + "\n"), std::string::npos) << feed;
    EXPECT_NE(feed.find("sha256: " + *digest.hex + "\n"), std::string::npos) << feed;
  }
}

TEST_F(ReleaseScript, PublishesNothingTheProgramWouldRefuse) {
  const auto [public_key, private_key] = key("signer");
  const fs::path other_private = key("other").second;
  const fs::path ed448 = folders.root / "ed448.pem";
  // Ed448 signatures are 114 bytes long, which the last case below relies on.
  ASSERT_EQ(shell("openssl genpkey -algorithm ed448 -out " + quoted(ed448.string())).code, 0);
  struct Case {
    const char* name;
    fs::path signing_key;
    std::string public_key;
    const char* says;
  } cases[] = {
      {"signed with a key the program does not trust", other_private, public_key,
       "does not verify with the public key"},
      {"a public key that is no key", private_key, "bm90IGEga2V5", "not a base64 DER public key"},
      {"a key of another kind", ed448, "", "not the 64 of Ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    const Ran ran = release(c.signing_key, c.public_key);
    EXPECT_NE(ran.code, 0) << ran.output;
    // A failing exit code alone could come from an unrelated error; the text ties the refusal to
    // its case.
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
    const fs::path download = out / "download";
    EXPECT_FALSE(fs::exists(download / installer.filename()));
    EXPECT_FALSE(fs::exists(download / "latest.yml"));
    EXPECT_FALSE(fs::exists(download / (installer.filename().string() + ".vsig")));
  }
}

}  // namespace
}  // namespace talven
