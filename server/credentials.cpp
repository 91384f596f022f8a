/*
 * Wraps libsodium for the account code: Argon2id password hashes in libsodium's text form, a decoy
 * hash built once for unknown accounts, random session tokens and their SHA-256 digests. The other
 * functions rely on the library state that init_credentials sets up.
 */
#include "server/credentials.h"

#include <sodium.h>

namespace kw::server {

bool init_credentials() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls also count as
  // success; only a negative value is a failure.
  return sodium_init() >= 0;
}

Result<std::string> hash_password(std::string_view password, PasswordStrength strength) {
  char hash[crypto_pwhash_STRBYTES];
  const bool interactive = strength == PasswordStrength::Interactive;
  const int failed = crypto_pwhash_str(
      hash, password.data(), password.size(),
      interactive ? crypto_pwhash_OPSLIMIT_INTERACTIVE : crypto_pwhash_OPSLIMIT_MODERATE,
      interactive ? crypto_pwhash_MEMLIMIT_INTERACTIVE : crypto_pwhash_MEMLIMIT_MODERATE);
  if (failed != 0)
    return fail("The server could not hash the password (out of memory).");
  return std::string(hash);
}

bool verify_password(std::string_view password, const std::string& hash) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoy_password_hash() {
  // Built once, on first use, as a function-local static, from 32 random bytes that are never kept
  // anywhere, so no typed password can match it.
  static const std::string hash = [] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    return hash_password(std::string_view(reinterpret_cast<char*>(random), sizeof random),
                         PasswordStrength::Interactive)
        .value_or(std::string());
  }();
  return hash;
}

std::string new_session_token() {
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  // The length includes the terminating NUL: 32 bytes give 43 characters plus one.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, random, sizeof random,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(random, sizeof random);
  return text;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace kw::server
