// The web console's one user: the user name, a salt and the salted password
// hash in the credentials file (by default members of the primary state
// file). The password itself is never stored.
//
// Passwords are stored as "pbkdf2-sha256$<iterations>$<64 hex digits>"
// (PBKDF2-HMAC-SHA256 over the password with the salt): slow on purpose, so
// that a copied state file does not give the password away cheaply. Files
// written before keep the older form, SHA-256 of password + salt as 64 hex
// digits; it still verifies, and the login replaces it with the slow form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

  // Fewest characters a new console password may have.
  inline constexpr std::size_t min_password_length = 8;

  // Characters (UTF-8 code points) of a password.
  std::size_t password_length(std::string_view password) noexcept;

  // Stores the user name, a fresh salt and the salted hash of the password
  // in the credentials file (other members of the file are kept). 0 on
  // success, -1 on failure (logged). The loaded credentials change only at
  // the next load_user_credentials.
  int save_user_credentials(const std::string &username, const std::string &password);

  // Loads user name, password hash and salt from the credentials file into
  // config::marrowby. 0 on success, -1 on failure (logged).
  int load_user_credentials();

  // SHA-256 of text as 64 upper-case hex digits, last digest byte first: the
  // form of the older password hashes and of the console's token hashes.
  std::string reversed_hex_sha256(std::string_view text);

  // The slow salted hash that save_user_credentials stores.
  std::string password_hash(std::string_view password, std::string_view salt);

  // Whether password + salt give the stored hash (either form); compares in
  // constant time. An unknown form never verifies.
  bool verify_password(std::string_view password, std::string_view salt, std::string_view stored);

  // True for a stored hash of the older, fast form.
  bool is_legacy_password_hash(std::string_view stored);

  // Byte comparison whose time depends only on the lengths.
  bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace http
