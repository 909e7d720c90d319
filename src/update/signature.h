#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talven::update {

// Hashing reads installers in blocks of this size, so a large file never sits in memory.
inline constexpr std::size_t kHashBlockBytes = 64 * 1024;

// Reads the next bytes into `buffer`: the count read, 0 at the end, or an error text.
using BlockReader = std::function<std::variant<std::size_t, std::string>(std::span<unsigned char>)>;

// A SHA-256 digest as 64 lowercase hexadecimal digits, or why it could not be computed.
struct Digest {
  std::optional<std::string> hex;
  std::string error;
};
// The digest of everything `read` yields.
Digest sha256_hex(const BlockReader& read);
// The same for a file, read by its path.
Digest sha256_file_hex(const std::filesystem::path& path);

// The raw Ed25519 key inside a base64 DER SubjectPublicKeyInfo; none when the text is not one.
std::optional<std::array<unsigned char, 32>> decode_public_key(std::string_view base64_der);

// What the release is signed over: the product tag, the version, the installer's name and its
// digest, one per line, without a final line feed.
std::string signed_message(std::string_view version, std::string_view installer,
                           std::string_view sha256_hex);

// Whether `signature_text` (base64 of a 64-byte Ed25519 signature, white space around it
// allowed) signs `message` with the key in `public_key_base64`. Any malformed input is false.
bool signature_valid(std::string_view signature_text, std::string_view message,
                     std::string_view public_key_base64);

}  // namespace talven::update
