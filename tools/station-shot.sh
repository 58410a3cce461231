#!/usr/bin/env bash
# The README's picture of the station's live table (not a test): twelve simulated
# devices plugged in over twenty seconds, one refusing the upgrade and a UID pool too
# small for them all, run in tmux, captured with its colours and drawn with ImageMagick.
#   tools/station-shot.sh [OUT.png]   (default docs/station-table.png; needs a build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/station-table.png}
work=$(mktemp -d /tmp/sorbeck-shot.XXXXXX)
session=sorbeck-shot-$$
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  "$root/tools/cups-test-server" remove "$work/cups" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pool/Encrypts" "$work/pool/UsedEncrypts" "$work/labels"
python3 - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
data = bytearray(os.urandom(4 << 20))
version = b"V5.4.0 build 20261201"
data[4:36] = version + b"\0" * (32 - len(version))
open(f"{work}/fw-5.4.0.bin", "wb").write(data)
for i in range(5):
    path = f"{work}/pool/Encrypts/QZVN-{i:04d}.bin"
    open(path, "w").write(f"SBKU-{i + 101:06d}-LINE3\nsecret-{i}")
    os.utime(path, (0, 0))
EOF
"$root/tools/cups-test-server" fresh "$work/cups" line3-labels >/dev/null
cat >"$work/run.sh" <<EOF
#!/bin/bash
exec 3<>/dev/tcp/127.0.0.1/5599
echo "up-refuse 2 start" >&3; read -r answer <&3
clear
cd "$work"
exec "$root/build/ctl/sorbeckctl" station --package fw-5.4.0.bin --uid --pool pool --sync-time \
  --label labels --print line3-labels --retries 1 --ledger ledger.sqlite --station line-3
EOF
chmod +x "$work/run.sh"
tmux new-session -d -s "$session" -x 104 -y 20 \
  "CUPS_SERVER=$work/cups/cups.sock $root/tools/netns-run --sim $root/build/sim/sorbeck-sim --devices 12 \
   --sim-arg --appear-over --sim-arg 20000 -- $work/run.sh 2>/dev/null; sleep 600"
sleep "${SHOT_AT:-21}"
tmux capture-pane -t "$session" -p -e >"$work/capture.txt"

# One text run per colour: the table paints whole rows.
rows=$(python3 - "$work/capture.txt" "$work/draw.mvg" <<'EOF'
import re, sys
colours = {"31": "#ff6b6b", "32": "#7ee787", "33": "#e3b341"}
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
while lines and not re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", lines[-1]).strip():
    lines.pop()
draw = ["font-size 15"]
colour = "#d0d7de"  # tmux carries a colour on from line to line
for row, line in enumerate(lines):
    x = 0
    for part in re.split(r"(\x1b\[[0-9;?]*[A-Za-z])", line):
        if part.startswith("\x1b["):
            if part.endswith("m"):
                code = part[2:-1]
                colour = colours.get(code, "#d0d7de" if code in ("0", "", "39") else colour)
            continue
        if part:
            text = part.replace("\\", "\\\\").replace("'", "\\'")
            draw.append(f"fill '{colour}' text {14 + x * 9},{24 + row * 20} '{text}'")
            x += len(part)
open(sys.argv[2], "w").write("\n".join(draw) + "\n")
print(len(lines))
EOF
)
convert -size "$((104 * 9 + 28))x$((rows * 20 + 24))" xc:'#0d1117' -font DejaVu-Sans-Mono -draw "$(cat "$work/draw.mvg")" "$out"
echo "$out"
