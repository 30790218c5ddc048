#!/usr/bin/env bash
# Makes a unit root: the folder that stands for the unit's "/" on a PC (STATION_ROOT).
# Folders of the unit, and in bin/ stand-ins for the board's tools: the ones that would change
# this machine (reboot, ifconfig, route, date -s, hwclock, mount...) only record their call in
# tmp/tool-calls.log; harmless ones link to this machine's own.
#   make_unit_root.sh ROOT
set -eu
root=${1:?usage: make_unit_root.sh ROOT}
mkdir -p "$root"
root=$(cd "$root" && pwd)

mkdir -p "$root"/{bin,dev,tmp,etc} \
         "$root"/mnt/{nand1-1,nand1-2,kelpdrome} \
         "$root"/mnt/nand1-2/{res,tftp,photo,rings,bsp_update_tool} \
         "$root"/sys/class/video4linux
[ -e "$root/sbin" ] || ln -s bin "$root/sbin"

# a tool that only records what it was asked
standin() {
  local name=$1 body=${2:-}
  cat > "$root/bin/$name" <<SH
#!/bin/sh
# stand-in for the board's $name: records the call, changes nothing on this machine
echo "$name \$*" >> "$root/tmp/tool-calls.log"
$body
exit 0
SH
  chmod 755 "$root/bin/$name"
}

standin reboot
standin route
standin hwclock
standin mount
standin umount
standin mkfs.vfat
standin ping
# "ifconfig eth0" is read for "RUNNING": report the state of the interface that stands for eth0
standin ifconfig 'if [ "$#" -eq 1 ]; then
  ifc=${STATION_IFACE:-eth0}
  state=$(cat /sys/class/net/$ifc/operstate 2>/dev/null || echo down)
  flags="UP BROADCAST MULTICAST"
  [ "$state" = up ] && flags="UP BROADCAST RUNNING MULTICAST"
  echo "$1      Link encap:Ethernet"
  echo "          $flags  MTU:1500  Metric:1"
fi'
# "date" without -s only reads the clock
standin date 'case "$*" in -s*|*" -s"*) ;; *) exec /bin/date "$@";; esac'

for tool in tar unzip tftp cp mv rm mkdir chmod grep ls sh cat; do
  p=$(command -v "$tool" || true)
  if [ -n "$p" ]; then ln -sf "$p" "$root/bin/$tool"; fi
done

# sound: alsa-lib reads etc/asound.conf (ALSA_CONFIG_PATH) in place of this machine's
# configuration. "default:N" is the file plugin over the null device: what it plays lands in
# tmp/sound/defaultN.out.raw, what it captures is read from tmp/sound/defaultN.in.raw
# (silence once the file ends). No mixer ("hw:0", "hw:1") exists, so levels touch nothing.
mkdir -p "$root/tmp/sound"
cat > "$root/etc/asound.conf" <<CONF
pcm.null { type null }
pcm.default {
  @args [ CARD ]
  @args.CARD { type string default "0" }
  type file
  slave.pcm "null"
  file { @func concat strings [ "$root/tmp/sound/default" \$CARD ".out.raw" ] }
  infile { @func concat strings [ "$root/tmp/sound/default" \$CARD ".in.raw" ] }
  format "raw"
}
CONF
: > "$root/tmp/sound/default0.in.raw"
: > "$root/tmp/sound/default1.in.raw"

: > "$root/tmp/tool-calls.log"
echo "$root"
