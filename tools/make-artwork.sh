#!/usr/bin/env bash
# Regenerates the committed pictures from their SVG sources: web/logo.png from web/logo.svg, and from
# icons/icon.svg the PNG icons, icons/icon.ico and icons/icon.icns. Two runs give the same bytes: the PNGs are
# written here from the rendered pixels with fixed settings and carry no time stamp.
#
# Needs rsvg-convert (librsvg2-bin), python3 and the DejaVu fonts (fonts-dejavu-core). The build needs none of
# them: it embeds the committed files.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail() {
    echo "make-artwork: $*" >&2
    exit 1
}

for tool in rsvg-convert python3 fc-match; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
# The logo's tagline is set in DejaVu Sans Bold; another face would change the picture.
fc-match "DejaVu Sans:bold" | grep -q '^DejaVuSans-Bold\.ttf:' || fail "DejaVu Sans Bold is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rsvg-convert --width 256 --height 256 --format png "$root/web/logo.svg" --output "$work/logo.png"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --format png "$root/icons/icon.svg" --output "$work/icon-$size.png"
done

python3 - "$root" "$work" <<'PYTHON'
import struct
import sys
import zlib
from pathlib import Path

root, work = Path(sys.argv[1]), Path(sys.argv[2])
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data):
    if not data.startswith(PNG_SIGNATURE):
        sys.exit("make-artwork: rsvg-convert wrote no PNG")
    at = len(PNG_SIGNATURE)
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_rgba(path):
    """The pixels of an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes), filters undone."""
    header, compressed = None, b""
    for kind, body in chunks(path.read_bytes()):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        sys.exit(f"make-artwork: {path.name} is not 8-bit RGBA without interlacing")
    raw, stride = zlib.decompress(compressed), width * 4
    rows, prior = [], bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        kind, row = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up_left = prior[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + prior[x]) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + ((left + prior[x]) >> 1)) & 0xFF
            elif kind == 4:
                row[x] = (row[x] + paeth(left, prior[x], up_left)) & 0xFF
        rows.append(bytes(row))
        prior = row
    return width, height, rows


def filtered(rows):
    """Each row with the filter of smallest absolute sum, the heuristic libpng uses (PNG 3rd ed. 12.8)."""
    out, prior = bytearray(), bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            line = bytearray(len(row))
            for x in range(len(row)):
                left = row[x - 4] if x >= 4 else 0
                up_left = prior[x - 4] if x >= 4 else 0
                predictor = (0, left, prior[x], (left + prior[x]) >> 1, paeth(left, prior[x], up_left))[kind]
                line[x] = (row[x] - predictor) & 0xFF
            cost = sum(v if v < 128 else 256 - v for v in line)
            candidates.append((cost, kind, line))
        _, kind, line = min(candidates, key=lambda c: (c[0], c[1]))
        out += bytes([kind]) + line
        prior = row
    return bytes(out)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def encode_png(width, height, rows, extra=()):
    """A PNG with only the chunks named here: no time, no text other than what the caller adds."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    compressor = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
    idat = compressor.compress(filtered(rows)) + compressor.flush()
    return PNG_SIGNATURE + chunk(b"IHDR", ihdr) + b"".join(extra) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def s15f16(value):
    return struct.pack(">i", round(value * 65536))


def srgb_profile():
    """A small ICC v2 display profile for sRGB, made here so it carries no third-party licence.

    Colourants are the sRGB primaries adapted to D50 with the Bradford transform, as ICC profiles state them;
    the tone curve is the IEC 61966-2-1 one, sampled at 1024 points.
    """

    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15f16(x) + s15f16(y) + s15f16(z)

    def text_description(text):
        ascii_text = text.encode("ascii") + b"\0"
        return (b"desc\0\0\0\0" + struct.pack(">I", len(ascii_text)) + ascii_text + struct.pack(">II", 0, 0)
                + struct.pack(">HB", 0, 0) + bytes(67))

    curve = []
    for i in range(1024):
        v = i / 1023
        linear = v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        curve.append(round(linear * 65535))
    trc = b"curv\0\0\0\0" + struct.pack(">I", len(curve)) + struct.pack(f">{len(curve)}H", *curve)

    tags = [
        (b"desc", text_description("Zelo sRGB")),
        (b"cprt", b"text\0\0\0\0" + b"No copyright, use freely\0"),
        (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
        (b"rXYZ", xyz(0.4360747, 0.2225045, 0.0139322)),
        (b"gXYZ", xyz(0.3850649, 0.7168786, 0.0971045)),
        (b"bXYZ", xyz(0.1430804, 0.0606169, 0.7141733)),
        (b"rTRC", trc),
        (b"gTRC", trc),
        (b"bTRC", trc),
    ]
    table_size = 4 + 12 * len(tags)
    offset, table, data, placed = 128 + table_size, b"", b"", {}
    for signature, body in tags:
        if body not in placed:  # the three tone curves share one copy, as ICC allows
            placed[body] = offset
            padded = body + bytes(-len(body) % 4)
            data += padded
            offset += len(padded)
        table += signature + struct.pack(">II", placed[body], len(body))
    size = 128 + table_size + len(data)
    header = (struct.pack(">II", size, 0) + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ "
              + struct.pack(">6H", 2025, 1, 1, 0, 0, 0) + b"acsp" + bytes(4 + 4 + 4 + 4 + 8) + struct.pack(">I", 0)
              + s15f16(0.9642) + s15f16(1.0) + s15f16(0.8249) + bytes(4 + 16 + 28))
    assert len(header) == 128
    return header + struct.pack(">I", len(tags)) + table + data


def exif(width, height):
    """Big-endian TIFF-structured Exif (CIPA DC-008): orientation, resolution, software and pixel size."""
    SHORT, ASCII, LONG, RATIONAL, UNDEFINED = 3, 2, 4, 5, 7

    def ifd(entries, start):
        # entries: (tag, type, count, payload bytes); payloads over four bytes go after the entry table.
        data_at = start + 2 + 12 * len(entries) + 4
        table, data = struct.pack(">H", len(entries)), b""
        for tag, kind, count, payload in sorted(entries):
            if len(payload) <= 4:
                table += struct.pack(">HHI", tag, kind, count) + payload + bytes(4 - len(payload))
            else:
                table += struct.pack(">HHII", tag, kind, count, data_at + len(data))
                data += payload + bytes(len(payload) % 2)
        return table + struct.pack(">I", 0) + data

    software = b"Zelo make-artwork\0"
    exif_entries = [
        (0x9000, UNDEFINED, 4, b"0232"),
        (0xA001, SHORT, 1, struct.pack(">H", 1)),  # sRGB
        (0xA002, LONG, 1, struct.pack(">I", width)),
        (0xA003, LONG, 1, struct.pack(">I", height)),
    ]
    base_entries = [
        (0x0112, SHORT, 1, struct.pack(">H", 1)),
        (0x011A, RATIONAL, 1, struct.pack(">II", 72, 1)),
        (0x011B, RATIONAL, 1, struct.pack(">II", 72, 1)),
        (0x0128, SHORT, 1, struct.pack(">H", 2)),
        (0x0131, ASCII, len(software), software),
        (0x8769, LONG, 1, bytes(4)),  # placeholder until the Exif IFD's offset is known
    ]
    first = ifd(base_entries, 8)
    base_entries[-1] = (0x8769, LONG, 1, struct.pack(">I", 8 + len(first)))
    first = ifd(base_entries, 8)
    return b"MM\0\x2a" + struct.pack(">I", 8) + first + ifd(exif_entries, 8 + len(first))


def xmp(width, height):
    packet = f"""<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:exif="http://ns.adobe.com/exif/1.0/"
   dc:format="image/png"
   tiff:Orientation="1"
   exif:ColorSpace="1"
   exif:PixelXDimension="{width}"
   exif:PixelYDimension="{height}">
   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">Zelo</rdf:li></rdf:Alt></dc:title>
   <dc:description><rdf:Alt><rdf:li xml:lang="x-default">Zelo logo: the app tile with the word mark</rdf:li></rdf:Alt></dc:description>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="r"?>"""
    # iTXt: keyword, no compression, empty language tag and translated keyword (PNG 3rd ed. 11.3.3.4).
    return b"XML:com.adobe.xmp\0" + b"\0\0" + b"\0" + b"\0" + packet.encode("utf-8")


def write(path, data):
    path.write_bytes(data)
    print(f"{path.relative_to(root)}: {len(data)} bytes")


# The logo: colour profile first (it must precede the image data), then Exif and XMP.
width, height, rows = read_rgba(work / "logo.png")
profile = b"Zelo sRGB\0" + b"\0" + zlib.compress(srgb_profile(), 9)
write(root / "web/logo.png", encode_png(width, height, rows, [
    chunk(b"iCCP", profile), chunk(b"eXIf", exif(width, height)), chunk(b"iTXt", xmp(width, height))]))

icons = {}
for size in (16, 24, 32, 48, 64, 128, 256):
    w, h, pixels = read_rgba(work / f"icon-{size}.png")
    icons[size] = (pixels, encode_png(w, h, pixels))
write(root / "icons/32x32.png", icons[32][1])
write(root / "icons/128x128.png", icons[128][1])
write(root / "icons/128x128@2x.png", icons[256][1])


def bmp_entry(size, pixels):
    """A 32-bit DIB as ICO stores it: double height, rows bottom-up in BGRA, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour, mask = b"", b""
    mask_stride = (size + 31) // 32 * 4
    for row in reversed(pixels):
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            colour += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + mask


# Windows takes the small sizes as DIBs and the 256 one as PNG, which every reader since Vista accepts.
entries = [(size, bmp_entry(size, icons[size][0])) for size in (16, 24, 32, 48, 64)] + [(256, icons[256][1])]
directory = struct.pack("<HHH", 0, 1, len(entries))
offset, images = 6 + 16 * len(entries), b""
for size, image in entries:
    directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(images))
    images += image
write(root / "icons/icon.ico", directory + images)

# icns: big-endian "icns" container; ic07 and ic08 hold 128 and 256 pixel PNGs.
elements = b"".join(kind + struct.pack(">I", 8 + len(png)) + png
                    for kind, png in ((b"ic07", icons[128][1]), (b"ic08", icons[256][1])))
write(root / "icons/icon.icns", b"icns" + struct.pack(">I", 8 + len(elements)) + elements)
PYTHON
