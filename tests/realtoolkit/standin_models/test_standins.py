#!/usr/bin/env python3
"""The stand-in model set against the real toolkit: generated, fetched by the client's model fetch
script from the loopback hub stand-in, then read by the toolkit's own command line and service.

Run with the real-toolkit venv's python (it puts itself in a network namespace with loopback alone,
through tests/realtoolkit/sealed.sh, when it is not in one already: importing the toolkit probes
public DNS servers):

    VENV/bin/python tests/realtoolkit/standin_models/test_standins.py

Set VELLUMO_STANDIN_KEEP=1 to keep the scratch folder (its path is printed), and
VELLUMO_STANDIN_CACHE to a folder where generated sets are kept between runs (default: the scratch
folder).
"""

import hashlib
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid


def _sealed():
    return [name for _, name in socket.if_nameindex()] == ["lo"]


if __name__ == "__main__" and not _sealed():
    _sealer = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sealed.sh")
    os.execv(_sealer, [_sealer, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GENERATOR = os.path.join(HERE, "make_standins.py")
FETCH = os.path.join(REPO, "pyruntime", "model_fetch.py")
sys.path.insert(0, os.path.join(REPO, "tests", "fakes"))
import hub_standin  # noqa: E402  (its process, started by the tests)
LIMIT = 300  # seconds any one toolkit run may take
WORK = tempfile.mkdtemp(prefix="vellumo-standin-test-")
S = {}  # what setUpModule learnt: set, answers, plan, root, hub


def homes_env(root):
    env = dict(os.environ)
    for var, name in (("PIX2TEXT_HOME", "pix2text"), ("CNOCR_HOME", "cnocr"), ("CNSTD_HOME", "cnstd")):
        env[var] = os.path.join(root, name)
    env["HF_HUB_DISABLE_XET"] = "1"
    env["HF_HOME"] = os.path.join(WORK, "hf-home")  # never the user's token or cache
    env["MPLCONFIGDIR"] = os.path.join(WORK, "mpl")
    env["YOLO_CONFIG_DIR"] = os.path.join(WORK, "yolo")
    return env


def run(args, env=None, timeout=LIMIT):
    out = subprocess.run([sys.executable, *args], env=env or homes_env(S.get("root", WORK)), capture_output=True,
                         text=True, timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def events(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]


def generate(generator=GENERATOR, out=None):
    started = time.monotonic()
    out = out or os.environ.get("VELLUMO_STANDIN_CACHE") or os.path.join(WORK, "sets")
    code, stdout, stderr = run([generator, out], env=homes_env(WORK))
    if code != 0:
        raise AssertionError(f"the generator failed:\n{stdout}\n{stderr}")
    return stdout.strip().splitlines()[-1], time.monotonic() - started


def folder_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


# ---- test inputs ---------------------------------------------------------------------------------

def png(draw=(), size=(600, 300)):
    """A white PNG with the given dark rectangles (x1, y1, x2, y2)."""
    from PIL import Image, ImageDraw
    im = Image.new("RGB", size, "white")
    d = ImageDraw.Draw(im)
    for box in draw:
        d.rectangle(box, fill=(15, 15, 15))
    buf = io.BytesIO()
    im.save(buf, format="PNG")
    return buf.getvalue()


PAGE_PT = 600  # a square page: the layout model's 1024-pixel frame maps onto it without padding


def pdf(table_cells=(), lines=()):
    """One square page: dark blocks in the given cells ((row, column) of the 2x2 grid the layout and
    table stand-ins report) and text lines ((x1, y1, x2, y2) in points)."""
    import fitz
    answers = S["answers"]
    doc = fitz.open()
    page = doc.new_page(width=PAGE_PT, height=PAGE_PT)
    s = PAGE_PT / 1024
    tx1, ty1, tx2, ty2 = [v * s for v in answers["layout_box_1024"]]
    cw, ch = (tx2 - tx1) / 2, (ty2 - ty1) / 2
    for r, c in table_cells:
        cx, cy = tx1 + (c + 0.5) * cw, ty1 + (r + 0.5) * ch
        page.draw_rect(fitz.Rect(cx - 30, cy - 6, cx + 30, cy + 6), color=(0, 0, 0), fill=(0, 0, 0))
    for box in lines:
        page.draw_rect(fitz.Rect(*box), color=(0, 0, 0), fill=(0, 0, 0))
    data = doc.tobytes()
    doc.close()
    return data


def pdf_page_png(data):
    import fitz
    doc = fitz.open(stream=data, filetype="pdf")
    out = doc.load_page(0).get_pixmap(dpi=300).tobytes(output="png")
    doc.close()
    return out


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def lines_of(text):
    return [line.strip() for line in text.strip().splitlines() if line.strip()]


def expected_page(answers, cells, text_lines):
    """The markdown of a page: the formula, the 2x2 table, then one line per text line."""
    word, latex = answers["text_word"], answers["formula_latex"]
    grid = [[word if (r, c) in cells else "" for c in range(2)] for r in range(2)]
    table = ["| " + " | ".join(row) + " |" for row in grid]
    return ["$$", latex, "$$"] + table + [word] * text_lines


def outs_of(stderr_and_stdout):
    """The text the command line logs after 'Outs:' (up to the next log record)."""
    text = stderr_and_stdout
    at = text.rfind("Outs: \n")
    if at < 0:
        raise AssertionError("no 'Outs:' in the command line's output:\n" + text[-3000:])
    rest = text[at + len("Outs: \n"):]
    kept = []
    for line in rest.splitlines():
        if line.startswith("[") and (" INFO " in line[:12] or line.startswith("[INFO") or line.startswith("[WARN")):
            break
        kept.append(line)
    return "\n".join(kept)


# ---- module set-up: generate, plan, serve the set from the hub stand-in, fetch it ------------------

def setUpModule():
    S["set"], S["seconds"] = generate()
    with open(os.path.join(S["set"], "answers.json"), encoding="utf-8") as f:
        S["answers"] = json.load(f)
    code, stdout, stderr = run([FETCH, "plan"], env=homes_env(os.path.join(WORK, "plan-root")))
    plans = [e for e in events(stdout) if e["event"] == "toolkitPlan"]
    if code != 0 or not plans:
        raise AssertionError(f"model_fetch.py plan failed:\n{stdout}\n{stderr}")
    S["plan"] = plans[0]
    S["plan_path"] = os.path.join(WORK, "plan.json")
    with open(S["plan_path"], "w", encoding="utf-8") as f:
        f.write(json.dumps(plans[0]) + "\n")
    S["hub"] = hub_standin.Started(os.path.join(S["set"], "content.json"))
    S["root"] = os.path.join(WORK, "models")
    code, stdout, stderr = run([FETCH, "fetch", "--plan", S["plan_path"], "--source", S["hub"].url],
                               env=homes_env(S["root"]))
    S["fetch"] = (code, events(stdout), stderr)
    sys.stderr.write(f"\nstand-in set {S['set']}: made in {S['seconds']:.1f} s, "
                     f"{folder_size(S['set']) / 1024:.0f} KiB\n")


def tearDownModule():
    if "hub" in S:
        S["hub"].close()
    if os.environ.get("VELLUMO_STANDIN_KEEP"):
        sys.stderr.write(f"scratch kept: {WORK}\n")
    else:
        shutil.rmtree(WORK, ignore_errors=True)


class SetTest(unittest.TestCase):
    def test_the_set_is_fetched_as_the_plan_lays_it_out(self):
        code, evs, stderr = S["fetch"]
        self.assertEqual(code, 0, f"{evs}\n{stderr}")
        self.assertEqual(evs[-1]["event"], "done", evs)
        with open(os.path.join(S["set"], "content.json"), encoding="utf-8") as f:
            repos = json.load(f)["repos"]
        made = {(m["repo"], m["dir"], m.get("zip")) for m in S["answers"]["models"]}
        planned = {(m["repo"], m["dir"], m["zip"]) for m in S["plan"]["models"]}
        self.assertEqual(made, planned, "the generator's models are not the toolkit's")
        import glob
        for m in S["plan"]["models"]:
            with self.subTest(m["name"]):
                served = [f["path"] for f in repos[m["repo"]]["files"]]
                if m["zip"]:
                    self.assertEqual(served, [m["zip"]])
                for rel in m["expects"]:
                    self.assertTrue(os.path.isfile(os.path.join(S["root"], rel)), rel)
                for pattern in m["patterns"]:
                    self.assertEqual(len(glob.glob(os.path.join(glob.escape(S["root"]), pattern))), 1, pattern)
                installed = os.path.join(S["root"], m["dir"])
                self.assertTrue(os.path.isdir(installed) and os.listdir(installed), installed)

    def test_the_toolkit_finds_every_model_it_loads(self):
        code, stdout, stderr = run([FETCH, "check"])
        self.assertEqual(code, 0, f"{stdout}\n{stderr}")
        self.assertEqual([e for e in events(stdout) if e["event"] == "check"], [{"event": "check", "missing": []}])

    def test_the_set_is_small_and_cached_by_the_generators_content(self):
        with open(GENERATOR, "rb") as f:
            source = f.read()
        self.assertEqual(os.path.basename(S["set"]), hashlib.sha256(source).hexdigest()[:16])
        self.assertLess(folder_size(S["set"]), 5 << 20)
        complete = os.path.join(S["set"], "complete")
        before = os.stat(complete).st_mtime_ns
        again, _ = generate()
        self.assertEqual(again, S["set"])
        self.assertEqual(os.stat(complete).st_mtime_ns, before, "a complete set was made again")
        # Another generator source makes another folder beside it; its models read the same.
        changed = os.path.join(WORK, "changed", "make_standins.py")
        os.makedirs(os.path.dirname(changed))
        with open(changed, "wb") as f:
            f.write(source + b"\n# another version\n")
        other, _ = generate(changed)
        self.assertEqual(os.path.dirname(other), os.path.dirname(S["set"]))
        self.assertNotEqual(other, S["set"])
        self.assertTrue(os.path.exists(os.path.join(other, "complete")))
        for name in ("cnstd/1.2/ppocr/multi_PP-OCRv6_det_small/PP-OCRv6_det_small.onnx",
                     "pix2text/1.1/mfr-1.5-onnx/decoder_model.onnx"):
            with open(os.path.join(S["set"], "models", name), "rb") as a, \
                    open(os.path.join(other, "models", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        shutil.rmtree(other)


class PredictTest(unittest.TestCase):
    """`python -m pix2text.cli predict` with the fetched set, on images and a PDF."""

    def predict(self, path, file_type, *extra):
        args = ["-m", "pix2text.cli", "predict", "-l", "en,ch_sim", "--file-type", file_type, "-i", path, *extra]
        code, stdout, stderr = run(args)
        self.assertEqual(code, 0, stdout + stderr[-5000:])
        return stdout + stderr

    def test_images_read_as_the_stand_ins_say(self):
        a = S["answers"]
        formula = ["$$", a["formula_latex"], "$$"]
        word = a["text_word"]
        # Lines below the formula box (MFD_BOX: the top-left part of the image).
        two_lines = [(80, 150, 280, 170), (80, 220, 500, 240)]
        one_line_two_parts = [(80, 200, 250, 220), (320, 200, 520, 220)]
        cases = [
            ("two ink lines", png(two_lines), [], formula + [word, word]),
            ("one line of two parts", png(one_line_two_parts), [], formula + [word]),
            ("ink inside the formula box only", png([(60, 30, 200, 70)]), [], formula),
            ("blank paper", png(), [], formula),
            ("formulas off", png(two_lines), ["--disable-formula"], [word, word]),
        ]
        for name, data, extra, expected in cases:
            with self.subTest(name):
                path = write(f"{name}.png".replace(" ", "-"), data)
                out = outs_of(self.predict(path, "text_formula", *extra))
                self.assertEqual(lines_of(out), expected, out)

    def test_a_pdf_page_reads_as_the_stand_ins_say(self):
        a = S["answers"]
        cases = [
            ("ink in two table cells and a text line", [(0, 0), (1, 1)], [(60, 440, 240, 454)], 1),
            ("ink in one table cell, no text line", [(1, 0)], [], 0),
            ("blank page", [], [], 0),
        ]
        for name, cells, text_lines, n_lines in cases:
            with self.subTest(name):
                path = write(f"{name}.pdf".replace(" ", "-"), pdf(cells, text_lines))
                out_dir = os.path.join(WORK, "md-" + name.replace(" ", "-"))
                self.predict(path, "pdf", "--output-dir", out_dir)
                with open(os.path.join(out_dir, "output.md"), encoding="utf-8") as f:
                    md = f.read()
                self.assertEqual(lines_of(md), expected_page(a, set(cells), n_lines), md)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def post_multipart(url, fields, file_name, file_data, timeout=120):
    boundary = uuid.uuid4().hex
    body = io.BytesIO()
    for k, v in fields.items():
        body.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
    body.write(f'--{boundary}\r\nContent-Disposition: form-data; name="image"; filename="{file_name}"\r\n'
               f'Content-Type: image/png\r\n\r\n'.encode())
    body.write(file_data)
    body.write(f"\r\n--{boundary}--\r\n".encode())
    req = urllib.request.Request(url, data=body.getvalue(), method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=timeout) as resp:
        return json.loads(resp.read())


class ServeTest(unittest.TestCase):
    """`p2t serve` on a loopback port, as the client starts it, and multipart POSTs to /pix2text."""

    def test_the_service_answers_with_the_stand_ins_readings(self):
        port = free_port()
        log = open(os.path.join(WORK, "serve.log"), "w")
        proc = subprocess.Popen([sys.executable, "-m", "pix2text.cli", "serve", "-l", "en,ch_sim", "-H", "127.0.0.1",
                                 "-p", str(port), "--output-md-root-dir", os.path.join(WORK, "serve-md")],
                                env=homes_env(S["root"]), stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)  # the service runs in a child of its own
        base = f"http://127.0.0.1:{port}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            deadline = time.monotonic() + LIMIT
            while True:
                if proc.poll() is not None:
                    with open(log.name, encoding="utf-8") as f:
                        self.fail("the service ended:\n" + f.read()[-5000:])
                try:
                    with opener.open(base + "/", timeout=5) as resp:
                        if resp.status == 200:
                            break
                except (urllib.error.URLError, OSError):
                    pass
                self.assertLess(time.monotonic(), deadline, "the service did not answer")
                time.sleep(1)
            a = S["answers"]
            word, formula = a["text_word"], ["$$", a["formula_latex"], "$$"]
            page = pdf([(0, 1)], [(60, 440, 240, 454)])
            cases = [
                ("text_formula", png([(80, 150, 280, 170)]), formula + [word]),
                ("text_formula", png(), formula),
                ("page", pdf_page_png(page), expected_page(a, {(0, 1)}, 1)),
            ]
            for file_type, data, expected in cases:
                with self.subTest(file_type=file_type, lines=len(expected)):
                    got = post_multipart(base + "/pix2text", {"file_type": file_type}, "in.png", data)
                    self.assertIsInstance(got["results"], str, got)
                    self.assertEqual(lines_of(got["results"]), expected, got)
        finally:
            # The whole group: ending the command alone leaves its server child running.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            log.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
