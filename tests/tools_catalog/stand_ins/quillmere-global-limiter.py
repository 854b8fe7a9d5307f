#!/usr/bin/python3
# Stand-in of the outside global frame-limiter helper, as the host and the
# Steam launcher rely on it: started as
#   python3 -I quillmere-global-limiter.py PROVIDER LIMIT_MILLIHZ PRESET GRAPH
#       METHOD COLOR_MODE WAYLAND_HDR_COMPATIBILITY DUALSENSE_COMPATIBILITY
#       [LOCATION...]
# it writes one line "READY <n>" (n: the locations it prepared) on standard
# output and then stays alive until it is killed; the policy holds while it
# runs. This stand-in records its arguments instead of preparing anything,
# and ends after the line when the test asks for one run only.
import os
import signal
import sys

with open("/run/quillmere-test/records/quillmere-global-limiter.py", "w") as record:
    for arg in sys.argv:
        record.write("argv: " + arg + "\n")
print("READY %d" % (len(sys.argv) - 9), flush=True)
if os.path.exists("/run/quillmere-test/behaviour/quillmere-global-limiter.once"):
    sys.exit(0)
while True:
    signal.pause()
