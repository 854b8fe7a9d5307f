# shellcheck shell=bash
# Sourced by run and serve: the guest's machine, the shared guest's process
# and the command a run carries in.

# Sets qemu_args: the guest with the image's kernel and initrd, the host's /
# read-only and SHARE writable (its path on the kernel command line, with
# KERNEL_WORDS). Software emulation: the kernels Debian ships cannot use this
# machine's kind of KVM, and TCG needs none.
#   guest_qemu_args IMAGE_DIR SHARE KERNEL_WORDS
guest_qemu_args() {
  local image=$1 share=$2 words=$3
  qemu_args=(
    -nodefaults -no-user-config -M pc -accel tcg,thread=multi -cpu max -smp 2 -m 1G
    -bios /usr/share/qemu/qboot.rom
    -display none -monitor none -no-reboot
    -netdev hubport,id=lan,hubid=0 -device e1000,netdev=lan -device virtio-gpu-pci
    -kernel "$image/vmlinux" -initrd "$image/initrd.img"
    -append "console=ttyS0 panic=-1 quiet loglevel=1 guest.share=$share $words"
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
    -fsdev "local,id=share,path=$share,security_model=none,multidevs=remap"
    -device virtio-9p-pci,fsdev=share,mount_tag=share
  )
}

# Writes the script that runs PROGRAM in FOLDER with the NAME=VALUE
# settings; should it still run WATCH seconds later, every thread of the
# guest's processes is shown (its kernel stack and, through gdb where the
# host has it, the program's own), so a hang names where it waits before
# the run's time is up.
#   guest_command FOLDER WATCH SETTINGS_COUNT NAME=VALUE... PROGRAM ARGS...
guest_command() {
  local folder=$1 watch=$2 n=$3
  shift 3
  echo '#!/bin/sh'
  printf 'cd %q || exit 125\n' "$folder"
  printf 'env'
  while [ "$n" -gt 0 ]; do
    printf ' %q' "$1"
    shift
    n=$((n - 1))
  done
  printf ' %q' "$@"
  echo ' &'
  echo 'program=$!'
  printf 'watch=%q\n' "$watch"
  cat <<'WATCH'
(
  sleep "$watch" || exit 0
  # Only inside the guest, whose processes are all the run's own.
  [ -x /run/guest/busybox ] || exit 0
  kill -0 "$program" 2>/dev/null || exit 0
  echo "device-guest: the program still runs after ${watch}s; where each thread waits:"
  for task in /proc/[0-9]*/task/[0-9]*; do
    [ -r "$task/comm" ] || continue
    echo "--- ${task#/proc/} $(cat "$task/comm" 2>/dev/null) in $(cat "$task/wchan" 2>/dev/null) (syscall $(cut -d' ' -f1 "$task/syscall" 2>/dev/null))"
    cat "$task/stack" 2>/dev/null
  done
  if command -v gdb >/dev/null; then
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$pid" -gt 1 ] && [ "$pid" != "$$" ] || continue
      case $(readlink "/proc/$pid/exe" 2>/dev/null) in
        */sh | */dash | */bash | */busybox | */sleep | */cat | */gdb | '') continue ;;
      esac
      echo "--- gdb: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      timeout 60 gdb -batch -nx -p "$pid" -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'
    done
  fi
) &
watcher=$!
wait "$program"
status=$?
kill "$watcher" 2>/dev/null
exit $status
WATCH
}

# The shared guest's qemu process from its folder; fails when it no longer
# runs (a pid taken over by another program is not it).
guest_server_pid() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^qemu-system-x86_64 .*$1/share" || return 1
  echo "$pid"
}

# The CPU time (user and system, whole seconds) the qemu process PID has
# used; 0 when it is gone.
guest_cpu_seconds() {
  local stat
  read -r -a stat <"/proc/$1/stat" 2>/dev/null || { echo 0; return; }
  echo $(((stat[13] + stat[14]) / $(getconf CLK_TCK)))
}

# The folders under /tmp that a run needs from the host (a checkout or build
# tree there, the current folder, the program): the guest's own /tmp would
# hide them, so the guest lays the host's copy of each over its own /tmp at
# the same path, writable on a layer of its own. One /tmp/NAME a line.
#   guest_kept_folders FOLDER PROGRAM
guest_kept_folders() {
  local p rest
  for p in "$1" "$2" "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"; do
    case $p in
      /tmp/?*) rest=${p#/tmp/}; echo "/tmp/${rest%%/*}" ;;
    esac
  done | sort -u
}
