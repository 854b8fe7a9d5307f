// Entry of the quillmere host program.
#include "entry/entry.h"

int main(int argc, char *argv[]) {
  return entry::run_main(argc, argv);
}
