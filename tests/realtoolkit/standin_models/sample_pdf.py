#!/usr/bin/env python3
"""Writes a PDF whose pages read as the stand-in models say: each page one formula (the formula
stand-ins see one on every page), a 2x2 table with ink in its top-left cell, and one text line.
Run with the real toolkit's python (PyMuPDF):

    sample_pdf.py SET OUT.pdf PAGES      SET: a folder made by make_standins.py (its answers.json)
"""

import json
import os
import sys


def main(set_dir, out, pages):
    import pymupdf as fitz
    with open(os.path.join(set_dir, "answers.json"), encoding="utf-8") as f:
        answers = json.load(f)
    size = 600  # square pages: the layout stand-in's 1024-pixel frame maps onto them unpadded
    scale = size / 1024
    x1, y1, x2, y2 = [v * scale for v in answers["layout_box_1024"]]
    cell_x, cell_y = x1 + (x2 - x1) / 4, y1 + (y2 - y1) / 4
    doc = fitz.open()
    for _ in range(pages):
        page = doc.new_page(width=size, height=size)
        page.draw_rect(fitz.Rect(cell_x - 30, cell_y - 6, cell_x + 30, cell_y + 6), color=(0, 0, 0), fill=(0, 0, 0))
        page.draw_rect(fitz.Rect(60, 440, 240, 454), color=(0, 0, 0), fill=(0, 0, 0))
    doc.save(out)
    doc.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
