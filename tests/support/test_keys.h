// RSA 2048 keys for the tests' certificates. Generating one costs about a
// quarter of a CPU-second, and a test process that pairs a few clients made
// several: the tests check certificates and handshakes, not key generation
// (the host's own is tested where it makes its identity). So the keys come
// from a fixed set made once (test_keys.pem); each call in a process hands
// out a key no earlier call handed out, and a new one is generated only once
// the set is used up.
#pragma once

struct evp_pkey_st;

namespace test_support {

  // A key the caller owns (EVP_PKEY_free).
  evp_pkey_st *next_test_key();

}  // namespace test_support
