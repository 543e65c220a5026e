#!/usr/bin/env python3
"""Cuts the pages' CJK face "Vellumo UI" out of Noto Sans CJK SC, regular and bold.

The pages draw their Chinese in this face instead of the system's whole CJK font (several MiB a
renderer would otherwise load). It holds exactly the CJK characters of the pages and of the texts
the program shows in them (its log lines and error texts): every character from U+2E80 on that
appears in those sources. Characters below that range keep coming from the Latin faces of the
page's font list, as before.

Writes:
  frontend/public/fonts/vellumo-ui-regular.otf, vellumo-ui-bold.otf   the two faces
  frontend/public/fonts/OFL.txt                                       the licence beside them
  frontend/src/styles/ui-font.css                                     @font-face with the exact unicode-range

Run it again after adding page texts with new characters (a page test fails until then):
  /usr/bin/python3 scripts/make-ui-font.py
Needs fontTools (Debian python3-fonttools) and fonts-noto-cjk: scripts/install-deps.sh icons.
"""

import pathlib
import sys

try:
    from fontTools import subset
    from fontTools.ttLib import TTCollection
except ImportError:
    sys.exit("make-ui-font: needs fontTools (scripts/install-deps.sh icons), with the system's /usr/bin/python3")

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where the texts come from: the pages and the core's user texts. Kept in step with
# frontend/tests/ui_font.test.ts, which checks the faces against the same sources.
SOURCES = ["frontend/src", "app", "p2t", "pyruntime", "oshelpers", "net", "base", "store", "shell"]
SUFFIXES = {".ts", ".tsx", ".css", ".cpp", ".h"}
FIRST_CJK = 0x2E80
FAMILY = "Vellumo UI"
FACES = [
    ("Regular", 400, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "vellumo-ui-regular.otf"),
    ("Bold", 700, "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", "vellumo-ui-bold.otf"),
]
OUT_FONTS = ROOT / "frontend/public/fonts"
OUT_CSS = ROOT / "frontend/src/styles/ui-font.css"


def page_characters():
    chars = set()
    for folder in SOURCES:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and path.suffix in SUFFIXES and path.name != "ui-font.css":
                chars |= {c for c in path.read_text(encoding="utf-8") if ord(c) >= FIRST_CJK}
    return sorted(chars)


def sc_face(collection_path):
    for font in TTCollection(collection_path).fonts:
        if font["name"].getDebugName(1) == "Noto Sans CJK SC":
            return font
    sys.exit(f"make-ui-font: no Noto Sans CJK SC in {collection_path}")


def unicode_range(codes):
    # Runs of consecutive code points as U+XXXX-YYYY, the rest one by one.
    parts, i = [], 0
    while i < len(codes):
        j = i
        while j + 1 < len(codes) and codes[j + 1] == codes[j] + 1:
            j += 1
        parts.append(f"U+{codes[i]:X}" if i == j else f"U+{codes[i]:X}-{codes[j]:X}")
        i = j + 1
    return ", ".join(parts)


def rename(font, style):
    # The Reserved Font Name of the original must not be the derivative's name.
    name = font["name"]
    full = f"{FAMILY} {style}" if style != "Regular" else FAMILY
    ps = f"VellumoUI-{style}"
    for rec in list(name.names):
        if rec.nameID in (1, 16):
            rec.string = FAMILY
        elif rec.nameID in (2, 17):
            rec.string = style
        elif rec.nameID == 3:
            rec.string = f"{ps};subset of Noto Sans CJK SC"
        elif rec.nameID == 4:
            rec.string = full
        elif rec.nameID == 6:
            rec.string = ps
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [ps]
        top = cff.topDictIndex[0]
        top.FullName = full
        top.FamilyName = FAMILY


def main():
    chars = page_characters()
    codes = [ord(c) for c in chars]
    OUT_FONTS.mkdir(parents=True, exist_ok=True)
    notice = ""
    faces_css = []
    for style, weight, source, out in FACES:
        font = sc_face(source)
        notice = font["name"].getDebugName(0) or notice
        options = subset.Options()
        options.layout_features = ["*"]
        options.name_IDs = ["*"]
        options.name_languages = ["*"]
        options.notdef_outline = True
        options.desubroutinize = True
        sub = subset.Subsetter(options)
        sub.populate(unicodes=codes)
        sub.subset(font)
        rename(font, style)
        missing = [c for c in chars if ord(c) not in font.getBestCmap()]
        if missing:
            sys.exit(f"make-ui-font: Noto Sans CJK SC {style} lacks {''.join(missing)}")
        font.save(OUT_FONTS / out)
        size = (OUT_FONTS / out).stat().st_size
        print(f"make-ui-font: {out}, {len(codes)} characters, {size // 1024} KiB")
        faces_css.append(
            "@font-face {\n"
            f"  font-family: '{FAMILY}';\n"
            f"  font-weight: {weight};\n"
            "  font-style: normal;\n"
            "  font-display: block;\n"
            f"  src: url('/fonts/{out}') format('opentype');\n"
            f"  unicode-range: {unicode_range(codes)};\n"
            "}\n"
        )
    license_text = pathlib.Path("/usr/share/doc/fonts-noto-cjk/copyright").read_text(encoding="utf-8")
    ofl = license_text[license_text.index("License: SIL-1.1\n -----") :].split("\n\nLicense:")[0]
    body = "\n".join(line[1:] if line.startswith(" ") else line for line in ofl.splitlines()[1:])
    body = body.replace("\n.\n", "\n\n")
    (OUT_FONTS / "OFL.txt").write_text(
        f"{FAMILY} (vellumo-ui-regular.otf, vellumo-ui-bold.otf) is a subset of Noto Sans CJK SC, renamed.\n"
        f"{notice}\n\n{body.strip()}\n",
        encoding="utf-8",
    )
    OUT_CSS.write_text(
        "/* Made by scripts/make-ui-font.py: the pages' own CJK characters, nothing more. */\n" + "\n".join(faces_css),
        encoding="utf-8",
    )


if __name__ == "__main__":
    main()
