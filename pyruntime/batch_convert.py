#!/usr/bin/env python3
"""Converts a batch of PDFs to Markdown in one Pix2Text process: torch and the models are loaded once
for the batch, not once a file as `p2t predict` does.

Run by the private Python where pix2text is installed, with the caller's environment (PIX2TEXT_HOME,
CNOCR_HOME, CNSTD_HOME and the like are read by the toolkit as they come):

  batch_convert.py [--languages L] [--log-level LEVEL]
      L and LEVEL as `p2t predict -l L --log-level LEVEL` takes them; left out, predict's own defaults

The toolkit object is the one `p2t predict -l L --file-type pdf -i FILE --log-level LEVEL` makes: that
command runs through the toolkit's own command line with its recognize call caught, so the instance,
its configuration and the keyword arguments predict passes for a PDF are taken from predict itself.
Each file then goes through the same call and the same `to_markdown(output_dir)`, so output.md and
the picture files beside it are the bytes predict writes for that file.

Standard input: one request per line, UTF-8 JSON, handled as it arrives; the batch ends at EOF.
  {"pdf": "<path>", "output_dir": "<dir>", "page_numbers": [0-based ints]}
      page_numbers is optional: as `--rec-kwargs '{"page_numbers": [...]}'`, absent means every page
Blank lines are skipped; every other line is one item, indexed from 0 in input order.

Standard output: one JSON object per line, flushed at once, and nothing else (whatever the toolkit
prints goes to stderr, with its log, as predict's does).
  {"event":"loaded","seconds":s}                  the toolkit is ready (s: since the script started)
  {"event":"loadFailed","error":"<Type: message>"}   the toolkit could not be made; exit code 1
  {"event":"file","index":i,"pdf":"<path>","pages":n}   n: pages to convert, null when the file
                                                  cannot be opened (its failed line follows)
  {"event":"page","index":i,"page":k,"pages":n}   a page is recognised; k counts 1..n
  {"event":"done","index":i,"markdown":"<output_dir>/output.md"}   null when no page was converted
                                                  (predict writes no output.md then either)
  {"event":"failed","index":i,"error":"<Type: message>"}   the toolkit's own words (as the last line
                                                  of predict's traceback); a request line that is
                                                  not a request: "bad request line: <why>" (no file
                                                  line before it). The batch goes on.
  {"event":"end","peak_rss_kb":n}                 after EOF; exit code 0
"""

import argparse
import copy
import json
import os
import sys
import time
import traceback
import types

STARTED = time.monotonic()


class _Caught(BaseException):
    """Unwinds predict at its recognize call, past anything it might catch."""


class BadRequest(Exception):
    pass


def claim_stdout():
    """Returns the stream for the JSON lines; the process's own stdout goes to stderr from here on, as
    the toolkit's libraries print there (ultralytics' per-image lines, settings notices)."""
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return out


def make_emit(out):
    def emit(event, **fields):
        out.write(json.dumps({"event": event, **fields}, ensure_ascii=False, separators=(",", ":")) + "\n")
        out.flush()
    return emit


def toolkit_words(exc):
    return "".join(traceback.format_exception_only(type(exc), exc)).strip()


def load(languages, log_level):
    """Runs `p2t predict` with the client's arguments up to its first recognize call. Returns the
    Pix2Text instance, the file type and the keyword arguments predict passes for each file."""
    import pix2text.cli as cli  # imports torch; sets the toolkit's logger up as `python -m` does
    caught = {}
    real = cli.Pix2Text

    def from_config(*args, **kwargs):
        p2t = real.from_config(*args, **kwargs)

        def recognize(fp, file_type, **rec_kwargs):
            caught.update(file_type=file_type, kwargs=rec_kwargs)
            raise _Caught()
        p2t.recognize = recognize
        caught["p2t"] = p2t
        return p2t

    argv = []
    if languages is not None:
        argv += ["-l", languages]
    # Any existing file makes predict go on to its recognize call, which reads nothing here.
    argv += ["--file-type", "pdf", "-i", sys.executable]
    if log_level is not None:
        argv += ["--log-level", log_level]
    cli.Pix2Text = types.SimpleNamespace(from_config=from_config)
    try:
        cli.predict.main(args=argv, prog_name="p2t predict", standalone_mode=False)
    except _Caught:
        pass
    finally:
        cli.Pix2Text = real
        if "p2t" in caught:
            del caught["p2t"].recognize
    if "kwargs" not in caught:
        raise RuntimeError("the toolkit's predict command did not reach its recognize call")
    return caught["p2t"], caught["file_type"], caught["kwargs"], cli.logger


def parse_request(raw):
    try:
        request = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise BadRequest(str(e)) from None
    if not isinstance(request, dict):
        raise BadRequest("not a JSON object")
    for key in ("pdf", "output_dir"):
        if not isinstance(request.get(key), str) or not request[key]:
            raise BadRequest(f'"{key}" is not a path')
    pages = request.get("page_numbers")
    if pages is not None and (not isinstance(pages, list)
                              or any(isinstance(p, bool) or not isinstance(p, int) for p in pages)):
        raise BadRequest('"page_numbers" is not a list of page numbers')
    return request["pdf"], request["output_dir"], pages


def pages_to_convert(pdf, page_numbers):
    """As recognize_pdf picks them: the document's pages, in order, that page_numbers names."""
    import fitz
    try:
        with fitz.open(pdf, filetype="pdf") as doc:
            total = len(doc)
    except Exception:  # the conversion itself reports it, in the toolkit's words
        return None
    return total if page_numbers is None else sum(1 for k in range(total) if k in page_numbers)


def convert(p2t, file_type, rec_kwargs, logger, pdf, output_dir, page_numbers):
    if not os.path.isfile(pdf):
        raise ValueError(f"{pdf} is not a valid file or directory")  # predict's words
    kwargs = copy.deepcopy(rec_kwargs)  # fresh per file, as in a predict of its own
    if page_numbers is not None:
        kwargs = {"page_numbers": page_numbers, **kwargs}  # predict's order: --rec-kwargs first
    doc = p2t.recognize(pdf, file_type=file_type, **kwargs)
    out = doc.to_markdown(output_dir)
    logger.info(f"In image: {pdf}\nOuts: \n{out}\n")
    return os.path.join(output_dir, "output.md") if doc.pages else None


def watch_pages(p2t, emit, current):
    """Wraps the instance's per-page method: recognize_pdf calls it once a page, in order."""
    real = p2t.recognize_page

    def recognize_page(*args, **kwargs):
        page = real(*args, **kwargs)
        current["done"] += 1
        emit("page", index=current["index"], page=current["done"], pages=current["pages"])
        return page
    p2t.recognize_page = recognize_page


def peak_rss_kb():
    try:
        import resource
    except ImportError:
        return _windows_peak_kb()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak // 1024 if sys.platform == "darwin" else peak  # bytes there, KiB elsewhere


def _windows_peak_kb():
    try:
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]
        counters = Counters()
        counters.cb = ctypes.sizeof(Counters)
        kernel32, psapi = ctypes.WinDLL("kernel32"), ctypes.WinDLL("psapi")
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        psapi.GetProcessMemoryInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]
        if not psapi.GetProcessMemoryInfo(kernel32.GetCurrentProcess(), ctypes.byref(counters), counters.cb):
            return None
        return counters.PeakWorkingSetSize // 1024
    except (OSError, AttributeError):
        return None


def main():
    parser = argparse.ArgumentParser(description="Converts PDFs to Markdown through one Pix2Text process.")
    parser.add_argument("--languages", "-l")
    parser.add_argument("--log-level")
    args = parser.parse_args()
    emit = make_emit(claim_stdout())
    try:
        p2t, file_type, rec_kwargs, logger = load(args.languages, args.log_level)
    except Exception as e:
        traceback.print_exc()
        emit("loadFailed", error=toolkit_words(e))
        return 1
    current = {}
    watch_pages(p2t, emit, current)
    emit("loaded", seconds=round(time.monotonic() - STARTED, 3))

    index = 0
    for raw in iter(sys.stdin.buffer.readline, b""):
        if not raw.strip():
            continue
        current.update(index=index, done=0, pages=None)
        try:
            pdf, output_dir, page_numbers = parse_request(raw)
        except BadRequest as e:
            emit("failed", index=index, error=f"bad request line: {e}")
        else:
            current["pages"] = pages_to_convert(pdf, page_numbers)
            emit("file", index=index, pdf=pdf, pages=current["pages"])
            try:
                markdown = convert(p2t, file_type, rec_kwargs, logger, pdf, output_dir, page_numbers)
            except Exception as e:
                traceback.print_exc()  # the whole story in the log, as predict's own failure would be
                emit("failed", index=index, error=toolkit_words(e))
            else:
                emit("done", index=index, markdown=markdown)
        index += 1
    emit("end", peak_rss_kb=peak_rss_kb())
    return 0


if __name__ == "__main__":
    sys.exit(main())
