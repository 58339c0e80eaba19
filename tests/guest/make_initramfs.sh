#!/bin/sh
# Builds the guest's initramfs from Debian's packages and the build's programs:
# busybox-static, the kernel's USB serial modules (with what they need, from
# modules.dep), gev, gev-trace and gev-fleet with the shared libraries ldd
# names, and tests/guest/init. The job a test runs is appended by the test
# as a second archive holding /job.sh (the kernel unpacks both).
#
#   make_initramfs.sh OUT.cpio.gz BUILD_DIR [KERNEL_RELEASE]
set -eu
out=$1
build=$2
release=${3:-$(ls /lib/modules | sort -V | tail -1)}
here=$(cd "$(dirname "$0")" && pwd)
mods=/lib/modules/$release
busybox=/usr/bin/busybox
[ -x "$busybox" ] || { echo "make_initramfs: no $busybox (busybox-static)" >&2; exit 1; }
[ -f "$mods/modules.dep" ] || { echo "make_initramfs: no $mods/modules.dep" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/gev" "$root/modules" "$root/proc" "$root/sys" "$root/dev" \
  "$root/tmp" "$root/lib"
cp "$busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$here/by-id" "$root/lib/by-id"
chmod 755 "$root/init" "$root/lib/by-id"

# The modules in load order: each one's dependencies (modules.dep lists them
# nearest first) before it, each once.
order=
for want in usb-common usbcore xhci-hcd xhci-pci ehci-hcd ehci-pci usbserial ftdi_sio; do
  line=$(grep -E "/$want\.ko(\.[a-z]+)?:" "$mods/modules.dep")
  deps=$(echo "${line#*:}" | tr ' ' '\n' | sed '/^$/d' | tac)
  for m in $deps ${line%%:*}; do
    case " $order " in *" $m "*) ;; *) order="$order $m" ;; esac
  done
done
for m in $order; do
  case "$m" in *.ko) ;; *) echo "make_initramfs: $m is compressed; need plain .ko" >&2; exit 1 ;; esac
  cp "$mods/$m" "$root/modules/"
  basename "$m" >> "$root/modules/order"
done

# The programs and every library they load, at the paths ldd gives.
for prog in gev gev-trace gev-fleet; do
  cp "$build/$prog" "$root/gev/$prog"
  ldd "$build/$prog" | awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }' |
    while read -r lib; do
      [ -f "$lib" ] || continue
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
done
mkdir -p "$root/lib64"
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"

(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -1 > "$out.tmp"
mv "$out.tmp" "$out"
