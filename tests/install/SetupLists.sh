#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Setting up to build and run installs none of the test machinery; the test set adds it.
set -euo pipefail
setup=$1
run=$(bash "$setup" --print)
all=$(bash "$setup" --test --print)
status=0
for p in qemu-system-x86 linux-image-amd64 busybox-static iproute2 curl ffmpeg libgtest-dev \
  libbenchmark-dev; do
  if grep -qx "$p" <<<"$run"; then
    echo "setup.sh without --test installs the test package $p"
    status=1
  fi
  if ! grep -qx "$p" <<<"$all"; then
    echo "setup.sh --test does not install $p"
    status=1
  fi
done
for p in cmake qt6-base-dev libsystemd-dev gstreamer1.0-plugins-good; do
  if ! grep -qx "$p" <<<"$run"; then
    echo "setup.sh does not install $p, which building or running needs"
    status=1
  fi
done
# Every package once: a package in both lists would blur which set needs it.
dup=$(sort <<<"$all" | uniq -d)
if [ -n "$dup" ]; then
  echo "listed twice: $dup"
  status=1
fi
exit $status
