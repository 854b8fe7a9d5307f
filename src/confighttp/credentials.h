// The web console's one user: the user name, a salt and the salted password
// hash in the credentials file (by default members of the primary state
// file). The password itself is never stored.
#pragma once

#include <string>

namespace http {

  // Stores the user name, a fresh salt and the salted hash of the password
  // in the credentials file (other members of the file are kept). 0 on
  // success, -1 on failure (logged). The loaded credentials change only at
  // the next load_user_credentials.
  int save_user_credentials(const std::string &username, const std::string &password);

  // Loads user name, password hash and salt from the credentials file into
  // config::marrowby. 0 on success, -1 on failure (logged).
  int load_user_credentials();

}  // namespace http
