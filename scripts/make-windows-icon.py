#!/usr/bin/python3
"""Makes the Windows icon, src/ui/assets/kesto-icon.ico, from the window icon
(src/ui/assets/kesto-icon.png): the sizes Explorer, the taskbar and the title
bar ask for, each scaled down from the 512-pixel drawing. Run it again only when
the PNG changes; the .ico is kept in the repository."""
from pathlib import Path

from PIL import Image

SIZES = [16, 20, 24, 32, 40, 48, 64, 256]


def main():
    assets = Path(__file__).parent.parent / "src/ui/assets"
    with Image.open(assets / "kesto-icon.png") as icon:
        icon.convert("RGBA").save(assets / "kesto-icon.ico", sizes=[(s, s) for s in SIZES])


if __name__ == "__main__":
    main()
