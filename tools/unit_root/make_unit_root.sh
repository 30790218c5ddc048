#!/usr/bin/env bash
# Makes a unit root: the folder that stands for the unit's "/" on a PC (STATION_ROOT).
# Folders of the unit, and in bin/ stand-ins for the board's tools: the ones that would change
# this machine (reboot, ifconfig, route, date -s, hwclock, mount...) only record their call in
# tmp/tool-calls.log; harmless ones link to this machine's own.
#   make_unit_root.sh [--res DIR] ROOT
# --res DIR: the resource files a build made (build/res/) go into mnt/nand1-2/res/; a folder
# without a TrueType font unicode_font1.ttf of its own gets DejaVu Sans as that font.
set -eu
res=""
if [ "${1:-}" = "--res" ]; then
  res=${2:?usage: make_unit_root.sh [--res DIR] ROOT}
  shift 2
fi
root=${1:?usage: make_unit_root.sh [--res DIR] ROOT}
mkdir -p "$root"
root=$(cd "$root" && pwd)

mkdir -p "$root"/{bin,dev,tmp,etc} \
         "$root"/mnt/{nand1-1,nand1-2,kelpdrome} \
         "$root"/mnt/nand1-2/{res,tftp,photo,rings,bsp_update_tool} \
         "$root"/sys/class/video4linux
[ -e "$root/sbin" ] || ln -s bin "$root/sbin"
# the JPEG engine is the second video device, /dev/video1 (the camera is /dev/video0)
mkdir -p "$root/sys/class/video4linux/video1"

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
# the mount table of the board, when a test gives one
standin mount "[ -f '$root/tmp/mount.out' ] && cat '$root/tmp/mount.out'"
standin umount
standin mkfs.vfat
standin ping
# "ifconfig eth0" is read for "RUNNING": report the link of the interface that stands for eth0
# in the namespace the call runs in. Netlink (ip) is asked, not /sys/class/net: a process that
# only entered a namespace still sees the machine's own /sys.
standin ifconfig 'if [ "$#" -eq 1 ]; then
  ifc=${STATION_IFACE:-eth0}
  line=$(ip -o link show dev "$ifc" 2>/dev/null || true)
  flags="UP BROADCAST MULTICAST"
  case "$line" in
    *"state UP"*|*"<LOOPBACK,"*"LOWER_UP"*"state UNKNOWN"*) flags="UP BROADCAST RUNNING MULTICAST";;
  esac
  # one write, as the board'"'"'s tool gives its output
  printf "%s      Link encap:Ethernet\n          %s  MTU:1500  Metric:1\n" "$1" "$flags"
fi'
# the board's TFTP client is busybox's: it fails on a missing remote file (tftp-hpa exits 0)
if command -v busybox >/dev/null; then
  printf '#!/bin/sh\nexec busybox tftp "$@"\n' > "$root/bin/tftp"
  chmod 755 "$root/bin/tftp"
fi
# "date" without -s only reads the clock
standin date 'case "$*" in -s*|*" -s"*) ;; *) exec /bin/date "$@";; esac'

for tool in tar unzip cp mv rm mkdir chmod grep ls sh cat; do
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

# The unit's factory property values (io_data_default_table.csv), supplied with the unit and
# only read: one row per property in id order, the bus address and the value.
factory_values=(
  0x0037 "YQ JOV" "YQ-JOV" "YQ JOV" "YQ_JOV a1.0" 0x0040 0x0040 0x10000000 0x0e081e 0x1234
  "YQ JOV" "YQ JOV" - - - 0x0e081e 0x2c1f7ecf 0x00 0x1234 0x0000
  192.168.001.100 02:00:00:00:00:01 192.168.001.001 255.255.255.000
  0x13 0x13 0x13 0x13 0x13 0x13 0x13 0x04 0x04 0x00 0x01 0x0a 0x01 0x01 0x0a 0x01 0x01 0x0a 0x01
  0x00 0x08 0x08 0x08 0x08 0x00 0x001e 0x00 0x00 0x0612 "0x0000 0x0000"
  0x0a 0x0a 0x0a 0x14 0x00 0x01 0x01 admin rotel 0x01 0x00
)
factory="$root/mnt/nand1-2/io_data_default_table.csv"
{
  printf '[TABLE_KEY_NAME]\r\nkey=,addr,value\r\nmax=,10,40\r\n[TABLE_KEY_VALUE]\r\n'
  for i in "${!factory_values[@]}"; do
    printf 'value=,0x%08x,%s\r\n' $((0x808001 + i)) "${factory_values[$i]}"
  done
} > "$factory"
chmod 600 "$factory"

# still pictures: the background shown in place of a picture that cannot be opened, and the
# one shown when a door station's video cannot be had; each names itself on the screen.
# test_card is built with the programs (STATION_TEST_CARD names another build's).
card=${STATION_TEST_CARD:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin/test_card}
if [ -x "$card" ]; then
  "$card" BACKGROUND.JPG "$root/mnt/nand1-2/res/background.jpg"
  "$card" VIDEO_INNERPLAY.JPG "$root/mnt/nand1-2/Video_InnerPlay.jpg"
elif [ -n "${STATION_TEST_CARD:-}" ]; then
  echo "make_unit_root.sh: no test card maker at $card" >&2
  exit 1
else
  echo "make_unit_root.sh: $card not built: the root has no still pictures" >&2
fi

# the key device: a FIFO into which a test or a person writes a 4-byte key record
# (keyType, keyData, keyStatus, keyStatus2) before the unit starts
[ -p "$root/dev/JOV_GPIO" ] || mkfifo -m 600 "$root/dev/JOV_GPIO"

# the ring list and its tunes: square waves, WAV files of 8000 Hz, mono, 16-bit
# put N LEN: N as LEN little-endian bytes, in escapes, after the text in $whead (no subshell:
# a fork costs much on a loaded machine)
put() {
  local i
  for ((i = 0; i < $2; i++)); do printf -v whead '%s\\x%02x' "$whead" $(($1 >> 8 * i & 255)); done
}
# tune FILE HALF MS: half a period of HALF samples at +8000, then HALF at -8000, for MS ms
tune() {
  local LC_ALL=C file=$1 half=$2 ms=$3 wave="" i
  for ((i = 0; i < half; i++)); do wave+='\x40\x1f'; done
  for ((i = 0; i < half; i++)); do wave+='\xc0\xe0'; done
  local periods=$((ms * 8 / (2 * half)))
  local bytes=$((periods * half * 4)) data
  # the samples hold no NUL byte, so a shell variable carries them; doubled up to the length
  printf -v data "$wave"
  while ((${#data} < bytes)); do data+=$data; done
  whead=RIFF
  put $((36 + bytes)) 4
  whead+="WAVEfmt "
  put 16 4; put 1 2; put 1 2; put 8000 4; put 16000 4; put 2 2; put 16 2
  whead+=data
  put $bytes 4
  { printf "$whead"; printf '%s' "${data:0:bytes}"; } > "$file"
}
# tune number, half period (samples), length (ms), display name
tunes=(
  0 8 2000 Ring0
  1 5 500 Ring1
  2 4 300 Beep2
  3 3 300 Beep3
  4 2 300 Beep4
  5 6 1500 Startup
  19 10 2000 DoorStation
  100 7 800 Prompt100
  101 9 800 Prompt101
)
list="$root/mnt/nand1-2/rings/default.txt"
: > "$list"
for ((i = 0; i < ${#tunes[@]}; i += 4)); do
  n=${tunes[i]}
  tune "$root/mnt/nand1-2/rings/ring$n.wav" "${tunes[i + 1]}" "${tunes[i + 2]}"
  printf '< %d "/mnt/nand1-2/rings/ring%d.wav" "%s" %d >\r\n' "$n" "$n" "${tunes[i + 3]}" "${tunes[i + 2]}" >> "$list"
done

if [ -n "$res" ]; then
  if [ ! -d "$res" ]; then
    echo "make_unit_root.sh: no resource folder $res" >&2
    exit 1
  fi
  cp -R "$res"/. "$root/mnt/nand1-2/res/"
  ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  if [ -e "$res/unicode_font1.ttf" ]; then
    :
  elif [ -r "$ttf" ]; then
    cp "$ttf" "$root/mnt/nand1-2/res/unicode_font1.ttf"
  else
    echo "make_unit_root.sh: $ttf missing (fonts-dejavu-core): the root has no TrueType font" >&2
  fi
fi

: > "$root/tmp/tool-calls.log"
echo "$root"
