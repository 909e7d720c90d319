#include "update/signature.h"

#include <sodium.h>

#include <fstream>
#include <memory>
#include <vector>

namespace talven::update {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Strict standard base64 with padding; none for anything else (other alphabets, white space
// inside, missing or extra padding, trailing bytes).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The fixed start of an Ed25519 SubjectPublicKeyInfo: SEQUENCE(42) { SEQUENCE(5) { OID
// 1.3.101.112 } BIT STRING(33) 0x00 ... }, followed by the 32 key bytes.
constexpr std::array<unsigned char, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Digest sha256_hex(const BlockReader& read) {
  if (!sodium_ready()) return {std::nullopt, "cannot hash"};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(kHashBlockBytes);
  for (;;) {
    auto got = read(block);
    if (got.index() == 1) return {std::nullopt, std::get<1>(got)};
    const std::size_t n = std::get<0>(got);
    if (n == 0) break;
    crypto_hash_sha256_update(&state, block.data(), n);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return {std::move(hex), {}};
}

Digest sha256_file_hex(const std::filesystem::path& path) {
  // Named in UTF-8 in the error text: a Windows path in the code page could fail to convert.
  const std::u8string utf8 = path.u8string();
  const std::string failure = "cannot read " + std::string(utf8.begin(), utf8.end());
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, failure};
  return sha256_hex([&](std::span<unsigned char> buffer) -> std::variant<std::size_t, std::string> {
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(file.gcount());
    if (n == 0 && file.bad()) return failure;
    return n;
  });
}

std::optional<std::array<unsigned char, 32>> decode_public_key(std::string_view base64_der) {
  if (!sodium_ready()) return std::nullopt;
  const auto der = base64_decode(trim(base64_der));
  if (!der || der->size() != kEd25519SpkiPrefix.size() + 32 ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der->begin()))
    return std::nullopt;
  std::array<unsigned char, 32> key{};
  std::copy(der->end() - 32, der->end(), key.begin());
  return key;
}

std::string signed_message(std::string_view version, std::string_view installer,
                           std::string_view sha256_hex) {
  std::string message = "TALVEN-UPDATE\n";
  message.append(version).append("\n").append(installer).append("\n").append(sha256_hex);
  return message;
}

bool signature_valid(std::string_view signature_text, std::string_view message,
                     std::string_view public_key_base64) {
  const auto key = decode_public_key(public_key_base64);
  if (!key) return false;
  const auto signature = base64_decode(trim(signature_text));
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature->data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

}  // namespace talven::update
