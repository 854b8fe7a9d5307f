// Included once by helpers that make themselves non-dumpable after dropping
// every capability: in sanitizer builds the leak check at exit needs ptrace,
// which such a process rules out, so it is off there (and nothing else is).
#pragma once

#if defined(QUILLMERE_SANITIZE_ADDRESS)
extern "C" const char *__lsan_default_options() {
  return "detect_leaks=0";
}
#endif
