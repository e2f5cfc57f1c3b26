#!/bin/bash
# SPDX-License-Identifier: MIT
# The guest's second stage, run as its first process by run.sh's first stage: the host's root is
# mounted read-only, /tmp and /run are the guest's memory, the work folder is /tmp/work. Starts
# udev (the V4L2 device provider finds cameras through it), runs the test program and powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
work=/tmp/work
# shellcheck source=/dev/null
. "$work/guest.env"

mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
read -r booted _ < /proc/uptime
echo "boot to user space: $booted s" > "$work/figures.txt"

ip link set lo up 2>/dev/null || busybox ip link set lo up
/lib/systemd/systemd-udevd --daemon > /dev/null 2>&1

# Everything that writes goes to the guest's memory: the program's runtime folder, settings and
# GStreamer's registry (the test program moves it there).
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime TMPDIR=/tmp QT_QPA_PLATFORM=offscreen
# Figures for the report and the frames that failed a check come back through the work folder.
export ORVELLE_VM_FIGURES="$work/figures.txt" ORVELLE_VM_OUTPUT="$work"
mkdir -p "$HOME" /tmp/run && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
cd /tmp/run || exit 1
timeout --kill-after=10 "$program_seconds" "$program" --gtest_output=xml:"$work/results.xml" \
    > "$work/guest.log" 2>&1
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "guest: the test program did not finish within $program_seconds s and was ended" \
        >> "$work/guest.log"
fi
read -r finished _ < /proc/uptime
echo "guest time: $finished s" >> "$work/figures.txt"
dmesg > "$work/dmesg.log" 2>&1
echo "$status" > "$work/guest.rc"
sync
echo o > /proc/sysrq-trigger
sleep 30
