"""Builds the benchmark's bitmaps from a photograph shipped in a Debian
wallpaper package, so that every run measures the same pixels.

    corpus.py PHOTO.jpg OUTPUT_DIR
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont


def write_bmp(path, rgb, bits=24, palette=None):
    """Writes an uncompressed bottom-up bitmap. `rgb` is an H x W x 3 array for
    24/32 bits, or an H x W array of indices for 8 bits with `palette` (a list
    of (r, g, b))."""
    height, width = rgb.shape[:2]
    if bits == 8:
        table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
        table += bytes(4 * (256 - len(palette)))
        pixels = rgb.astype(np.uint8)
    else:
        table = b""
        bgr = rgb[:, :, ::-1]
        if bits == 32:
            bgr = np.concatenate([bgr, np.zeros((height, width, 1), np.uint8)], axis=2)
        pixels = bgr.reshape(height, width * bits // 8)
    stride = (pixels.shape[1] + 3) & ~3
    padded = np.zeros((height, stride), np.uint8)
    padded[:, : pixels.shape[1]] = pixels
    data = padded[::-1].tobytes()  # rows are stored bottom-up
    offset = 14 + 40 + len(table)
    header = b"BM" + (offset + len(data)).to_bytes(4, "little") + bytes(4) + offset.to_bytes(4, "little")
    info = b"".join(
        v.to_bytes(n, "little", signed=True)
        for v, n in [(40, 4), (width, 4), (height, 4), (1, 2), (bits, 2), (0, 4), (len(data), 4),
                     (2835, 4), (2835, 4), (256 if bits == 8 else 0, 4), (0, 4)]
    )
    with open(path, "wb") as f:
        f.write(header + info + table + data)


def screenshot(width, height):
    """A desktop-like picture: flat panels, window frames, bitmap-font text and
    a few icons, drawn from a palette of at most 64 colours, with no
    anti-aliasing, as a screen capture of a user interface is."""
    rng = np.random.default_rng(7)
    colours = [tuple(int(c) for c in rng.integers(0, 256, 3)) for _ in range(56)]
    colours += [(255, 255, 255), (0, 0, 0), (240, 240, 240), (200, 200, 200),
                (60, 60, 60), (30, 90, 180), (220, 230, 245), (128, 128, 128)]
    image = Image.new("RGB", (width, height), (58, 110, 165))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    draw.rectangle([0, height - 40, width, height], fill=(60, 60, 60))  # task bar
    for i in range(12):
        draw.rectangle([8 + 48 * i, height - 36, 44 + 48 * i, height - 4], fill=colours[i])
    for w in range(6):
        x0 = int(rng.integers(0, width - 700))
        y0 = int(rng.integers(0, height - 560))
        x1, y1 = x0 + int(rng.integers(400, 700)), y0 + int(rng.integers(300, 520))
        draw.rectangle([x0, y0, x1, y1], fill=(240, 240, 240), outline=(128, 128, 128))
        draw.rectangle([x0 + 1, y0 + 1, x1 - 1, y0 + 24], fill=(30, 90, 180))
        draw.text((x0 + 8, y0 + 6), f"Window {w + 1} - Document.txt", fill=(255, 255, 255), font=font)
        for line in range((y1 - y0 - 40) // 14):
            words = " ".join("".join(chr(97 + int(c)) for c in rng.integers(0, 26, int(rng.integers(2, 9))))
                             for _ in range(int(rng.integers(4, 12))))
            draw.text((x0 + 10, y0 + 32 + 14 * line), words, fill=colours[56 + line % 2 * 3], font=font)
        for b in range(4):
            bx = x1 - 90 * (b + 1)
            draw.rectangle([bx, y1 - 30, bx + 80, y1 - 8], fill=(220, 230, 245), outline=(60, 60, 60))
            draw.text((bx + 20, y1 - 26), "OK", fill=(0, 0, 0), font=font)
        for i in range(6):
            cx = x0 + 30 + 60 * i
            draw.ellipse([cx, y1 - 80, cx + 32, y1 - 48], fill=colours[int(rng.integers(0, 56))])
    return image


def main():
    photo_path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    photo = Image.open(photo_path).convert("RGB")
    # 4000 x 3000: the centre of the picture at 4:3, scaled.
    w, h = photo.size
    crop = int(h * 4 / 3)
    left = (w - crop) // 2
    twelve = photo.crop((left, 0, left + crop, h)).resize((4000, 3000), Image.LANCZOS)
    hd = photo.resize((1920, 1080), Image.LANCZOS)
    write_bmp(os.path.join(out, "photo-4000x3000-24.bmp"), np.asarray(twelve))
    write_bmp(os.path.join(out, "photo-1920x1080-24.bmp"), np.asarray(hd))
    write_bmp(os.path.join(out, "photo-1920x1080-32.bmp"), np.asarray(hd), bits=32)
    indexed = hd.quantize(256, method=Image.MEDIANCUT)
    flat = indexed.getpalette()[: 3 * 256]
    palette = [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]
    write_bmp(os.path.join(out, "photo-1920x1080-8.bmp"), np.asarray(indexed), bits=8, palette=palette)
    # The same 256 colours stored as true colour: counting meets a full table.
    write_bmp(os.path.join(out, "dither-1920x1080-24.bmp"), np.asarray(indexed.convert("RGB")))
    screen = screenshot(1920, 1080)
    assert len(screen.getcolors(1 << 24)) <= 64
    write_bmp(os.path.join(out, "screen-1920x1080-24.bmp"), np.asarray(screen))
    icon = photo.crop((left, 0, left + crop, h)).resize((64, 64), Image.LANCZOS)
    icon = icon.quantize(16, method=Image.MEDIANCUT).convert("RGB")
    write_bmp(os.path.join(out, "icon-64x64-24.bmp"), np.asarray(icon))


if __name__ == "__main__":
    main()
