#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages needed to build and run Orvelle; with --test, also those needed to
# test and benchmark it (the emulated machine with its kernel, network tools, clients).
# --print prints the packages it would install, one a line, and installs nothing.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# Building and running.
packages=(
  build-essential cmake pkg-config ninja-build libcrypt-dev libsystemd-dev help2man libssl-dev
  libjpeg62-turbo-dev libyuv-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  pipewire wireplumber gstreamer1.0-pipewire libpipewire-0.3-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libxkbcommon-dev
  xdg-utils fonts-dejavu-core
)

# Testing and benchmarking only.
test_packages=(
  clang clang-format gstreamer1.0-tools dbus-daemon openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev libturbojpeg0-dev
  xvfb xauth
  desktop-file-utils appstream dpkg-dev file
  qemu-system-x86 linux-image-amd64 busybox-static cpio kmod v4l-utils udev
  iproute2 vde2
  curl ffmpeg python3 libsoup-3.0-0
  mpv vlc-bin vlc-plugin-base nginx-light
)

wanted=("${packages[@]}")
print=false
for argument in "$@"; do
  case "$argument" in
  --test) wanted+=("${test_packages[@]}") ;;
  --print) print=true ;;
  *)
    echo "usage: $0 [--test] [--print]" >&2
    exit 2
    ;;
  esac
done

if $print; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
