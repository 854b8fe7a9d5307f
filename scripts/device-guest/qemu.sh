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
# settings: guest_command FOLDER SETTINGS_COUNT NAME=VALUE... PROGRAM ARGS...
guest_command() {
  local folder=$1 n=$2
  shift 2
  echo '#!/bin/sh'
  printf 'cd %q || exit 125\n' "$folder"
  printf 'exec env'
  while [ "$n" -gt 0 ]; do
    printf ' %q' "$1"
    shift
    n=$((n - 1))
  done
  printf ' %q' "$@"
  echo
}

# The shared guest's qemu process from its folder; fails when it no longer
# runs (a pid taken over by another program is not it).
guest_server_pid() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^qemu-system-x86_64 .*$1/share" || return 1
  echo "$pid"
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
