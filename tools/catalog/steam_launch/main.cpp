// quillmere-steam-launch: see steam_launch.h for the forms.
#include <syslog.h>

#include "steam_launch.h"

int main(int argc, char **argv) {
  ::openlog("quillmere-steam-launch", LOG_PID, LOG_USER);
  return steam_launch::run(argc, argv);
}
