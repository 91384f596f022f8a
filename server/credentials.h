#pragma once

// Password hashes and session tokens. Every function here may block for a
// noticeable time (Argon2id is slow on purpose): call them off the I/O
// threads. Thread-safe once `init_credentials` has succeeded.

#include <string>
#include <string_view>

#include "core/result.h"

namespace kw::server {

enum class PasswordStrength { Interactive, Moderate };

// Initialises libsodium; false when it cannot run on this machine.
bool init_credentials();

// The Argon2id hash in libsodium's self-describing text form.
Result<std::string> hash_password(std::string_view password, PasswordStrength strength);

// True when `password` matches `hash`.
bool verify_password(std::string_view password, const std::string& hash);

// A hash of a password nobody has: verifying against it costs as much as a
// real check, so an unknown address takes as long as a wrong password.
const std::string& decoy_password_hash();

// 256 random bits in unpadded URL-safe base64 (43 characters).
std::string new_session_token();

// The SHA-256 of the token in lower-case hex: what the database keeps, so a
// leaked database holds no usable session.
std::string token_digest(std::string_view token);

}  // namespace kw::server
