#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program inside a QEMU guest that has a real V4L2 driver (the kernel's virtual camera,
# vivid), and hands back its result.
#
#   run.sh PROGRAM WORK [SECONDS [TREE]]
#
# The guest boots this machine's own Debian kernel under emulation (TCG), with this machine's root
# file system shared read-only over 9p, so build-tree programs run from their own paths; WORK is
# shared read-write at /tmp/work and carries everything back: guest.log (the program's output),
# results.xml, dmesg.log, console.log (the guest's console) and figures.txt. The guest's /tmp and
# /run are its own memory. The program loads vivid itself, with the options its cases ask for.
# TREE (the build tree) is shared read-only at its own path as well when it lies where the guest
# has folders of its own (/tmp, /run), which would hide it. A guest that does not finish within
# SECONDS (default 600) is ended. GTEST_FILTER, when set, is
# handed on to the program.
#
# Exit status: the program's, 77 when this machine cannot run the guest (the reason is printed),
# 1 when the guest did not finish.
set -uo pipefail

skip() {
    echo "skipped: $*"
    exit 77
}

[ $# -ge 2 ] || { echo "usage: run.sh PROGRAM WORK [SECONDS [TREE]]" >&2; exit 2; }
program=$(readlink -f "$1")
mkdir -p "$2" && work=$(cd "$2" && pwd)
seconds=${3:-600}
tree=$(dirname "$program")
[ $# -ge 4 ] && tree=$(readlink -f "$4")
# Only a tree the guest's own /tmp or /run would hide needs a share of its own.
case $tree in
/tmp/* | /run/*) ;;
*) tree="" ;;
esac
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$program" ] || { echo "no test program at $program" >&2; exit 2; }
qemu=$(command -v qemu-system-x86_64) || skip "no qemu-system-x86_64 (package qemu-system-x86)"
[ "$(uname -m)" = x86_64 ] || skip "the guest shares this machine's root, which needs an x86_64 host"
# Emulated, not accelerated: nested KVM guests can hang during boot.
"$qemu" -accel help 2>/dev/null | grep -qx tcg || skip "this QEMU has no TCG (software emulation)"
for tool in modinfo cpio gzip; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
    # The first stage has no libraries: a dynamically linked busybox cannot run there.
    if [ -x "$candidate" ] && ! ldd "$candidate" >/dev/null 2>&1; then
        busybox=$candidate
        break
    fi
done
[ -n "$busybox" ] || skip "no static busybox for the guest's first stage (package busybox-static)"

# The newest installed kernel whose modules have vivid.
kernel=""
for image in $(ls /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    version=${image#/boot/vmlinuz-}
    if modinfo -k "$version" -n vivid >/dev/null 2>&1; then
        kernel=$version
        break
    fi
done
[ -n "$kernel" ] || skip "no kernel in /boot with the vivid module (package linux-image-amd64)"
[ -r "/boot/vmlinuz-$kernel" ] || skip "cannot read /boot/vmlinuz-$kernel"
for tool in /lib/systemd/systemd-udevd udevadm; do
    command -v "$tool" >/dev/null || skip "no $tool for the guest (package udev)"
done

# The guest's first stage: busybox and the modules that mount the shares, in load order.
declare -a order=()
declare -A seen=()
add_module() {
    local name=${1//-/_} dep
    [ -n "${seen[$name]:-}" ] && return
    seen[$name]=1
    for dep in $(modinfo -k "$kernel" -F depends "$name" 2>/dev/null | tr ',' ' '); do
        add_module "$dep"
    done
    order+=("$name")
}
for module in virtio_pci 9pnet_virtio 9p; do
    add_module "$module"
done
initrd="$work/initrd-$kernel.cpio.gz"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,modules,proc,sys,dev,root}
cp "$busybox" "$stage/bin/busybox"
for module in "${order[@]}"; do
    file=$(modinfo -k "$kernel" -n "$module")
    case $file in
    /*) cp "$file" "$stage/modules/$module.ko${file##*.ko}" ;;
    *) ;; # built into the kernel
    esac
done
cat > "$stage/init" <<EOI
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in ${order[*]}; do
    for file in /modules/\$module.ko*; do
        [ -e "\$file" ] || continue
        case \$file in
        *.xz) xz -dc "\$file" > /module.ko && insmod /module.ko && rm /module.ko ;;
        *) insmod "\$file" ;;
        esac
    done
done
options=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o ro,\$options root /root || { echo "guest: the host's root cannot be mounted"; poweroff -f; }
mount -t tmpfs tmp /root/tmp
mount -t tmpfs run /root/run
mkdir -p /root/tmp/work
mount -t 9p -o \$options work /root/tmp/work || { echo "guest: the work folder cannot be mounted"; poweroff -f; }
if [ -n "$tree" ]; then
    mkdir -p "/root$tree"
    mount -t 9p -o ro,\$options tree "/root$tree" || { echo "guest: the build tree cannot be mounted"; poweroff -f; }
fi
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /bin/bash /tmp/work/guest.sh
EOI
chmod +x "$stage/init"
(cd "$stage" && find . | cpio -o -H newc 2>/dev/null | gzip -1) > "$initrd"

# The second stage and what it runs.
rm -f "$work"/guest.rc "$work"/guest.log "$work"/results.xml "$work"/dmesg.log "$work"/figures.txt \
    "$work"/*.jpg
cp "$here/guest.sh" "$work/guest.sh"
{
    printf 'program=%q\n' "$program"
    # The program's own bound leaves the guest time to boot and to hand its results back.
    printf 'program_seconds=%q\n' "$((seconds > 120 ? seconds - 60 : seconds * 3 / 4))"
    # A chosen few of the cases, as GoogleTest takes them.
    [ -n "${GTEST_FILTER:-}" ] && printf 'export GTEST_FILTER=%q\n' "$GTEST_FILTER"
} > "$work/guest.env"

# Four emulated processors at most, and never more than the host has.
cpus=$(nproc)
[ "$cpus" -gt 4 ] && cpus=4
# Ownership passes through when the host runs as root; otherwise the work share takes the
# writer's own.
model=passthrough
[ "$(id -u)" -eq 0 ] || model=none

tree_share=()
[ -n "$tree" ] &&
    tree_share=(-virtfs "local,path=$tree,mount_tag=tree,security_model=passthrough,readonly=on,multidevs=remap")

echo "guest: kernel $kernel, $cpus processors, at most $seconds s; its files are in $work"
start=$(date +%s.%N)
timeout --kill-after=10 "$seconds" "$qemu" -accel tcg -machine q35 -cpu max -smp "$cpus" -m 3072 \
    -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "/boot/vmlinuz-$kernel" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1" \
    -virtfs local,path=/,mount_tag=root,security_model=passthrough,readonly=on,multidevs=remap \
    -virtfs "local,path=$work,mount_tag=work,security_model=$model" \
    "${tree_share[@]}" \
    > "$work/console.log" 2>&1 < /dev/null
status=$?
end=$(date +%s.%N)

[ -f "$work/guest.log" ] && cat "$work/guest.log"
awk -v s="$start" -v e="$end" 'BEGIN { printf "guest: total time %.1f s\n", e - s }'
[ -f "$work/figures.txt" ] && sed 's/^/guest: /' "$work/figures.txt"
if [ ! -f "$work/guest.rc" ]; then
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "guest: did not finish within $seconds s and was ended"
    else
        echo "guest: ended without a result (QEMU status $status)"
    fi
    echo "guest: see $work/console.log (its console) and $work/guest.log (the program)"
    tail -n 20 "$work/console.log"
    exit 1
fi
exit "$(cat "$work/guest.rc")"
