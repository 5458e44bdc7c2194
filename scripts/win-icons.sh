#!/usr/bin/env bash
# Makes the Windows window's icons (src/win/icons/*.ico) from the SVG pictures the Qt window uses
# (src/qt/icons): the nine tool-button pictures at 32 x 32 and the program's icon at 16, 32 and
# 48. Each picture is drawn by rsvg-convert and stored in the icon as a 32-bit bitmap with its
# alpha channel, which every Windows since XP reads. Run it after changing a picture; its output
# is committed, so the Windows build needs neither tool.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing librsvg2-bin python3

out=src/win/icons
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_ico() { # make_ico SVG ICO SIZE...
  local svg=$1 ico=$2
  shift 2
  local pngs=()
  for size in "$@"; do
    rsvg-convert -w "$size" -h "$size" -f png "$svg" -o "$tmp/$size.png"
    pngs+=("$tmp/$size.png")
  done
  python3 - "$ico" "${pngs[@]}" <<'PY'
import struct, sys, zlib

def read_png(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', path
    pos, idat, width = 8, b'', 0
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            assert depth == 8 and colour == 6 and interlace == 0, 'rsvg-convert writes 8-bit RGBA'
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows

def icon_image(width, height, rows):
    # BITMAPINFOHEADER (height doubled: colour then mask), BGRA rows bottom-up, then the AND mask.
    header = struct.pack('<IiiHHIIiiII', 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes(v for p in range(width) for v in (r[4*p+2], r[4*p+1], r[4*p], r[4*p+3]))
                      for r in reversed(rows))
    mask_stride = ((width + 31) // 32) * 4
    mask = b''
    for r in reversed(rows):
        bits = bytearray(mask_stride)
        for p in range(width):
            if r[4 * p + 3] == 0:
                bits[p // 8] |= 0x80 >> (p % 8)
        mask += bytes(bits)
    return header + pixels + mask

images = [read_png(p) for p in sys.argv[2:]]
blobs = [icon_image(*im) for im in images]
out = struct.pack('<HHH', 0, 1, len(blobs))
offset = 6 + 16 * len(blobs)
for (w, h, _), blob in zip(images, blobs):
    out += struct.pack('<BBBBHHII', w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
    offset += len(blob)
open(sys.argv[1], 'wb').write(out + b''.join(blobs))
PY
}

for i in 0 1 2 3 4 5 6 7 8; do
  make_ico "src/qt/icons/$i.svg" "$out/$i.ico" 32
done
make_ico src/qt/icons/kestro.svg "$out/kestro.ico" 16 32 48
echo "icons written to $out"
