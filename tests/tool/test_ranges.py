"""Page ranges in delete and extract, numbered output names, and malformed
ranges and names refused before any file is read."""
import pytest

import pngread


def image_hashes(dump):
    """The pixel hash of every image in giflib's view."""
    return [line.split()[-1] for line in dump.splitlines() if line.startswith("image ")]


@pytest.mark.parametrize("pages, left", [("2-3", [1, 4]), ("1,last", [2, 3])])
def test_delete_a_range(run, giflib_dump, four_pages, tmp_path, pages, left):
    path = tmp_path / "d.gif"
    path.write_bytes(four_pages.read_bytes())
    done = run("delete", path, pages)
    assert done.returncode == 0, done.err
    before = image_hashes(giflib_dump(four_pages))
    assert image_hashes(giflib_dump(path)) == [before[k - 1] for k in left]


def test_delete_every_image(run, four_pages):
    kept = four_pages.read_bytes()
    assert run("delete", four_pages, "1-").returncode == 1
    assert four_pages.read_bytes() == kept


def test_extract_a_range(run_ok, four_pages, tmp_path):
    run_ok("extract", four_pages, "--page", "2-3", "-o", tmp_path / "r%03d.png")
    for page in (2, 3):
        run_ok("extract", four_pages, "--page", page, "-o", tmp_path / "one.png")
        assert pngread.same(tmp_path / "one.png", tmp_path / f"r00{page}.png"), f"page {page}"
    assert not (tmp_path / "r001.png").exists() and not (tmp_path / "r004.png").exists(), \
        "wrote other pages"


def test_extract_all_zero_padded(run_ok, four_pages, tmp_path):
    run_ok("extract", four_pages, "--all", "-o", tmp_path / "z%02d.png")
    assert sorted(p.name for p in tmp_path.glob("z*")) == [f"z0{k}.png" for k in (1, 2, 3, 4)]


# description, command ({example} and {tmp} filled in). Exit 2 and a message.
USAGE = [
    ("a malformed range in extract", "extract {example} --page 3-1 -o {tmp}/x.png"),
    ("a malformed range in delete", "delete {example} 0"),
    ("a malformed range in set", "set {example} --page 1,,2 --delay 10"),
    ("%s in OUT", "extract {example} --all -o {tmp}/x%s.png"),
    ("a second directive in OUT", "extract {example} --all -o {tmp}/x%d%03d.png"),
    ("several pages without a pattern", "extract {example} --page 1-2 -o {tmp}/x.png"),
    ("-o - with --all", "extract {example} --all -o -"),
    ("-o - with a range of pages", "extract {example} --page 2- -o -"),
    ("set with nothing to change", "set {example} --page 1"),
    ("set --loop with --no-loop", "set {example} --loop 1 --no-loop"),
]


@pytest.mark.parametrize("what, command", USAGE, ids=[case[0] for case in USAGE])
def test_usage_refused(run, example, example_dir, tmp_path, what, command):
    done = run(*command.format(example=example, tmp=tmp_path).split())
    assert done.returncode == 2, done.err
    assert done.stderr, "no message"
    assert example.read_bytes() == (example_dir / "example.gif").read_bytes()
    assert not list(tmp_path.glob("x*")), "wrote a page"
