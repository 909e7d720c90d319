// The PackageKit adapter's readers: dpkg's status records, PackageKit's package ids and its error
// codes as the person can act on them.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/packagekit_updates.h"

namespace talven::linux_platform {
namespace {

TEST(DpkgRecord, FindsThePackagesStanza) {
  // Three traps surround the wanted stanza: talvenx begins with the same letters, the indented "
  // Version: 7.7" continues the description and is no field, and the real version comes after it.
  // The last stanza ends without a blank line.
  const std::string status =
      "Package: talvenx\nStatus: install ok installed\nVersion: 9.9\n\n"
      "Package: talven\nStatus: install ok installed\nPriority: optional\n"
      "Description: one\n more lines\n Version: 7.7\nVersion: 0.4.7\n\n"
      "Package: other\nVersion: 1\n";
  // A field the stanza lacks is expected as an empty string, as for "other", which has no Status.
  // When found is false the last two are not compared.
  struct Case {
    const char* name;
    std::string text;
    std::string package;
    bool found;
    std::string status, version;
  } cases[] = {
      {"among others", status, "talven", true, "install ok installed", "0.4.7"},
      {"a longer name is another package", status, "talve", false, "", ""},
      {"the last stanza, no final line feed", status, "other", true, "", "1"},
      {"half-way through an upgrade", "Package: talven\nStatus: install ok unpacked\nVersion: 0.4.7\n",
       "talven", true, "install ok unpacked", "0.4.7"},
      {"stanzas without blank lines", "Package: talven\nVersion: 1\nPackage: b\nVersion: 2\n",
       "talven", true, "", "1"},
      {"carriage returns", "Package: talven\r\nVersion: 0.4.7\r\n\r\n", "talven", true, "", "0.4.7"},
      {"empty", "", "talven", false, "", ""},
      {"binary", std::string("\0\xff:\n\n:", 6), "talven", false, "", ""},
      {"no colon lines", "Package talven\nVersion 1\n", "talven", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the rows without blank lines, a new Package line has to end the stanza before it, or
    // talven would get version 2 from package b. The binary row gives its length of 6, since its
    // first byte is zero and would otherwise end the text at once.
    const auto record = dpkg_record(c.text, c.package);
    ASSERT_EQ(record.has_value(), c.found);
    if (!record) continue;
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->version, c.version);
  }
}

// An id has exactly four parts, so three semicolons. The last part may be empty, but the name and
// the version may not. "1:0.4.7-1" comes back whole, with what stands before the colon and after
// the dash.
TEST(PackageKitIds, ReadsNameAndVersion) {
  struct Case {
    std::string id;
    bool ok;
    std::string name, version;
  } cases[] = {
      {"talven;0.4.7;amd64;talven", true, "talven", "0.4.7"},
      {"talven;1:0.4.7-1;amd64;", true, "talven", "1:0.4.7-1"},
      {"talven;0.4.7;amd64", false, "", ""},
      {"talven;0.4.7;amd64;a;b", false, "", ""},
      {";0.4.7;amd64;x", false, "", ""},
      {"talven;;amd64;x", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto id = parse_package_id(c.id);
    ASSERT_EQ(id.has_value(), c.ok);
    if (!id) continue;
    EXPECT_EQ(id->name, c.name);
    EXPECT_EQ(id->version, c.version);
  }
}

// The kind depends on the code, the details and our repository's address together. The same code
// can give different kinds: 5 with no details is a bad signature, but 5 with another repository's
// address in the details is not.
TEST(PackageKitErrors, MapToWhatThePersonCanDo) {
  using K = PackageFailureKind;
  // Details are matched against this address without regard to case or a final slash. The match
  // must also end where the address ends: port 87790 and the path "/apt2" begin with the same
  // characters and still belong to other repositories.
  const std::string ours = "http://www.talven.localhost:8779/apt";
  // Has both things that code 64 needs to count as a bad signature: the signature complaint and
  // our address. With either one missing the result is NoNetwork.
  const std::string no_pubkey_ours =
      "W:GPG error: http://www.talven.localhost:8779/apt stable InRelease: The following "
      "signatures couldn't be verified because the public key is not available: NO_PUBKEY "
      "0123456789ABCDEF";
  // A plain fetch failure of another source, with no word about signatures. Put in front of the
  // text above, it must not hide our own signature failure.
  const std::string not_found_other =
      "E:Failed to fetch http://127.0.0.1:8779/missing/dists/stable/InRelease  404  Not Found";
  struct Case {
    std::uint32_t code;
    std::string details;
    K kind;
  } cases[] = {
      {48, "Failed to obtain authentication.", K::NotAuthorized},
      // Of the one package a transaction was about, or naming our repository.
      {30, "", K::BadSignature},
      {31, "", K::BadSignature},
      {51, "", K::BadSignature},
      {5, "", K::BadSignature},
      {51, "The repository 'http://www.talven.localhost:8779/apt stable InRelease' is not signed.",
       K::BadSignature},
      // ... but of another source: not ours to name.
      {5, "The repository 'https://example.org/debian bookworm InRelease' is not signed.",
       K::Other},
      {26, "", K::Locked},
      {67, "", K::Locked},
      {2, "", K::NoNetwork},
      {64, "Failed to fetch http://127.0.0.1:1/apt/dists/stable/InRelease  Connection refused",
       K::NoNetwork},
      {64, no_pubkey_ours, K::BadSignature},
      {64, "The repository 'HTTP://WWW.TALVEN.LOCALHOST:8779/apt/ stable InRelease' is not signed.",
       K::BadSignature},
      // Another source's signature failure, ours fine or unreachable: not a bad signature.
      {64,
       "W:GPG error: https://example.org/debian bookworm InRelease: The following signatures "
       "were invalid: EXPKEYSIG 0123456789ABCDEF Someone",
       K::NoNetwork},
      {64, "The following signatures couldn't be verified: NO_PUBKEY 0123456789ABCDEF",
       K::NoNetwork},
      {64, not_found_other, K::NoNetwork},
      // Both at once: ours is the cause the person can act on.
      {64, not_found_other + "\n" + no_pubkey_ours, K::BadSignature},
      // A longer address that only begins like ours is another repository.
      {37, "The repository 'http://www.talven.localhost:87790/apt stable InRelease' is not signed.",
       K::NoNetwork},
      {64, "Failed to fetch http://www.talven.localhost:8779/apt2/dists/stable/InRelease "
           "NO_PUBKEY 0123456789ABCDEF",
       K::NoNetwork},
      {17, "", K::Other},
      {4, "", K::Other},
      {9999, "", K::Other},
  };
  for (const Case& c : cases) {
    // Many rows share a code, so the trace adds the details to show which one failed.
    SCOPED_TRACE(std::to_string(c.code) + " " + c.details);
    EXPECT_EQ(packagekit_failure_kind(c.code, c.details, ours), c.kind);
  }
  // Without an address of its own, no fetch failure is a signature failure.
  EXPECT_EQ(packagekit_failure_kind(64, no_pubkey_ours, ""), K::NoNetwork);
}

}  // namespace
}  // namespace talven::linux_platform
