#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Relays the camera's Motion JPEG stream as low-delay HLS for a web server or CDN to serve:
# H.264 at the camera's own rate (each frame stamped with the clock as it arrives), a keyframe
# every second, one-second segments and a rolling playlist, written into DIR until stopped.
#   scripts/relay-hls.sh http://ADDRESS:8088/ /var/www/camera
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 URL DIR" >&2
  exit 2
fi
url=$1
dir=$2
case "$url" in
  http://* | https://*) ;;
  *)
    echo "$0: the URL must start with http:// or https://" >&2
    exit 2
    ;;
esac
mkdir -p -- "$dir"

# The stream has no timing and ffmpeg's reader of it counts time in 25ths of a second, so each
# frame is stamped, in 90 kHz units, with the clock as it is decoded; -fps_mode passthrough keeps
# every frame at that time, none made up or dropped to fit a guessed rate. Segments are written
# under a temporary name and renamed once whole.
exec ffmpeg -nostdin -hide_banner -loglevel error \
  -fflags nobuffer -i "$url" \
  -an -vf 'settb=1/90000,setpts=(RTCTIME-RTCSTART)/(TB*1000000)' \
  -fps_mode passthrough -enc_time_base 1:90000 \
  -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p \
  -force_key_frames 'expr:gte(t,n_forced*1)' -sc_threshold 0 \
  -f hls -hls_time 1 -hls_list_size 6 \
  -hls_flags delete_segments+independent_segments+temp_file+program_date_time \
  -hls_segment_filename "$dir/segment-%06d.ts" \
  "$dir/camera.m3u8"
