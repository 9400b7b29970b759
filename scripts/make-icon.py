"""Draw the add-in's window icon (share/vantorpy/logo.ico): three rising bars on a
rounded blue tile. Run again only to change the drawing."""
import os

from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tile(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    r = size // 6
    d.rounded_rectangle((0, 0, size - 1, size - 1), radius=r, fill=(31, 78, 121, 255))
    pad, gap = size // 6, size // 16
    width = (size - 2 * pad - 2 * gap) // 3
    for i, h in enumerate((0.35, 0.55, 0.8)):
        x0 = pad + i * (width + gap)
        top = size - pad - int((size - 2 * pad) * h)
        d.rectangle((x0, top, x0 + width - 1, size - pad - 1), fill=(255, 192, 0, 255) if i == 2 else (221, 235, 247, 255))
    return img


if __name__ == "__main__":
    out = os.path.join(ROOT, "share", "vantorpy", "logo.ico")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    sizes = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (256, 256)]
    tile(256).save(out, format="ICO", sizes=sizes)
    print(out)
