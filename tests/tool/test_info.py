"""info in text and JSON, option placement, help and version, and the
messages for what the tool cannot use."""
import json
import re

import pytest

from gifbytes import GifBytes

PAGE_KEYS = ("page", "width", "height", "bitsPerPixel", "compression", "interlaced", "text",
             "comment", "left", "top", "delay", "disposal", "transparentIndex")


def test_info_text(run_ok, example_dir):
    out = run_ok("info", example_dir / "example.gif").out
    assert "3 pages" in out
    assert "Pellgif example" in out


def test_info_json(run_ok, example_dir):
    d = json.loads(run_ok("info", "--json", example_dir / "example.gif").stdout)
    p = d["pages"]
    assert d["screen"] == {"width": 8, "height": 8}
    assert d["loopCount"] == 0 and d["globalPalette"] is True and d["pageCount"] == 3, d
    for page in p:
        for key in PAGE_KEYS:
            assert key in page, key
    assert [q["page"] for q in p] == [1, 2, 3]
    assert (p[0]["delay"], p[0]["disposal"], p[0]["transparentIndex"]) == (500, 1, None), p[0]
    assert (p[1]["left"], p[1]["top"], p[1]["width"], p[1]["transparentIndex"],
            p[1]["disposal"]) == (2, 2, 4, 3, 2), p[1]
    assert p[2]["interlaced"] is True and p[2]["compression"] == "LZW-Interlaced", p[2]
    assert p[0]["compression"] == "LZW-NonInterlaced" and p[0]["text"] is False
    assert all(q["comment"] == "Pellgif example: three pages" for q in p)


def test_option_after_the_file(run_ok, example_dir):
    example = example_dir / "example.gif"
    assert run_ok("info", example, "--json").stdout == run_ok("info", "--json", example).stdout


def test_json_of_an_odd_comment(run_ok, tmp_path):
    """A comment with quotes, a control byte and bytes that are not UTF-8
    stays parseable."""
    path = (GifBytes().header().screen(1, 1).comment(b'a"b\\\x01\xff\xfe\xc3\xa9')
            .image(0, 0, 1, 1).raw(b"\x02\x02\x44\x01\x00").trailer().write(tmp_path / "odd.gif"))
    d = json.loads(run_ok("info", "--json", path).stdout)
    assert d["pages"][0]["comment"] == "a\"b\\\x01\xff\xfe\xe9"


def test_unknown_option(run, example_dir):
    done = run("info", "--bogus", example_dir / "example.gif")
    assert done.returncode != 0
    assert "unknown option --bogus" in done.err


def test_unknown_subcommand(run):
    assert run("frobnicate").returncode != 0


def test_unreadable_file(run, tmp_path):
    done = run("info", tmp_path / "missing.gif")
    assert done.returncode != 0
    assert re.search(r"cannot read .*missing\.gif", done.err), done.err


def test_not_a_gif(run, tmp_path):
    junk = tmp_path / "junk.gif"
    junk.write_bytes(b"not a gif at all")
    done = run("info", junk)
    assert done.returncode != 0
    assert "junk.gif: not a GIF" in done.err


def test_help(run_ok):
    out = run_ok("--help").out
    for sub in ("info", "extract", "create", "add", "delete", "comment"):
        assert f"pellgif {sub}" in out, f"--help does not describe {sub}"


@pytest.mark.parametrize("args", [("help", "add"), ("add", "--help")])
def test_help_of_a_subcommand(run_ok, args):
    out = run_ok(*args).out
    if args[0] == "help":
        assert "--replace" in out


def test_version(run_ok):
    assert re.fullmatch(r"pellgif [0-9][0-9.]*\n?", run_ok("--version").out)


def test_file_without_images(run, run_ok, tmp_path):
    """A screen and no image is a GIF of no pages."""
    path = tmp_path / "nodata.gif"
    path.write_bytes(b"GIF89a\x01\x00\x01\x00\xf0\x01\x00\x00\x00\x00\xff\xff\xff;")
    assert "0 pages, screen 1x1" in run_ok("info", path).out
    done = run("extract", path, "-o", tmp_path / "nd.png")
    assert done.returncode != 0
    assert "no page 1 (the file has 0)" in done.err
