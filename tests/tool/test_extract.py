"""extract: pages and coalesced frames to PNG, read back pixel by pixel;
output patterns; the pixel budget; never over its input."""
import os

import pytest

import pngread
from conftest import corpus_path


@pytest.fixture
def example_path(example_dir):
    return example_dir / "example.gif"


def test_page_2(run_ok, example_path, tmp_path):
    out = tmp_path / "p2.png"
    run_ok("extract", example_path, "--page", "2", "-o", out)
    assert pngread.size(out) == (4, 4)
    assert pngread.pixel(out, 0, 0) == "ff0000ff", "border not red"
    assert pngread.pixel(out, 1, 1) == "00000000", "centre not transparent"


def test_all(run_ok, example_path, tmp_path):
    run_ok("extract", "-o", tmp_path / "all%d.png", "--all", example_path)
    for n in (1, 2, 3):
        assert (tmp_path / f"all{n}.png").is_file(), f"no page {n}"
    run_ok("extract", example_path, "--page", "2", "-o", tmp_path / "p2.png")
    assert pngread.same(tmp_path / "all2.png", tmp_path / "p2.png")
    # The interlaced page comes out in its true row order: bands of two rows.
    assert pngread.pixel(tmp_path / "all3.png", 0, 2) == "555555ff"
    assert pngread.pixel(tmp_path / "all3.png", 0, 7) == "ffffffff"


@pytest.mark.parametrize("pattern",
                         ["p.png", "p%d%d.png", "p%s%d.png", "p%x.png", "p%%%d.png", "p%"])
def test_all_refuses_pattern(run, example_path, tmp_path, pattern):
    assert run("extract", example_path, "--all", "-o", tmp_path / pattern).returncode != 0


def test_coalesce(run_ok, example_path, tmp_path):
    run_ok("extract", example_path, "--coalesce", "--all", "-o", tmp_path / "c%d.png")
    c2 = tmp_path / "c2.png"
    assert pngread.size(c2) == (8, 8), "not the screen size"
    assert pngread.pixel(c2, 2, 2) == "ff0000ff", "page 2 not drawn"
    assert pngread.pixel(c2, 3, 3) == "000000ff", "transparent pixel hides page 1"
    assert pngread.pixel(c2, 0, 1) == "ffffffff", "page 1 lost outside page 2"
    run_ok("extract", example_path, "--coalesce", "--page", "2", "-o", tmp_path / "one.png")
    assert pngread.same(tmp_path / "one.png", c2), "page 2 alone differs from --all"


def test_pixel_budget(run, run_ok, example_path, tmp_path):
    """Page 2 of the example is 4x4: 16 pixels fit a budget of 16, not of 15."""
    out = tmp_path / "b.png"
    done = run("extract", "--max-pixels", "15", "--page", "2", example_path, "-o", out)
    assert done.returncode != 0
    assert not out.exists(), "--max-pixels 15 wrote the page"
    run_ok("extract", "--max-pixels", "16", "--page", "2", example_path, "-o", out)
    done = run("extract", "--max-pixels", "lots", example_path, "-o", tmp_path / "x.png")
    assert done.returncode != 0


@pytest.mark.parametrize("out, every",
                         [("f%d.gif", True), ("f1.gif", False), ("f1_link.gif", False)])
def test_never_over_its_input(run, example_path, tmp_path, out, every):
    source = tmp_path / "f1.gif"
    source.write_bytes(example_path.read_bytes())
    os.symlink("f1.gif", tmp_path / "f1_link.gif")
    done = run("extract", source, *(["--all"] if every else []), "-o", tmp_path / out)
    assert done.returncode != 0
    assert source.read_bytes() == example_path.read_bytes(), "changed the input"
    assert "input file" in done.err
    assert not (tmp_path / "f2.gif").exists(), "wrote other pages first"


# The gif-test-suite's expectations where ours agree, and, where they do not,
# why our reading stands. None: no frame.
SUITE = [
    ("no-data.gif", "00000000", "the screen with no image, as the suite expects"),
    ("image-zero-width.gif", "00000000",
     "a page of no pixels cut short before its data, as the suite expects"),
    ("image-zero-height.gif", "00000000", "as the suite expects"),
    ("image-zero-size.gif", "00000000", "as the suite expects"),
    ("zero-width.gif", None, "a 0x1 screen has nothing to show, as the suite expects"),
    ("zero-height.gif", None, "a 1x0 screen, as the suite expects"),
    ("zero-size.gif", None, "a 0x0 screen, as the suite expects"),
    ("invalid-code.gif", "000000ff",
     "the suite gives no frame; a code the table does not hold yet is read as the one about to "
     "be defined, so the page decodes"),
    ("invalid-colors.gif", "000000ff",
     "the suite gives no frame; an index past the colour table is shown opaque black and the "
     "page stands"),
    ("plain-text.gif", "000000ff",
     "the suite leaves the text page blank; we render it as a page of its own, in its foreground "
     "colour on its background"),
]


@pytest.mark.parametrize("name, pixel, why", SUITE, ids=[case[0] for case in SUITE])
def test_gif_test_suite(run, corpus, tmp_path, name, pixel, why):
    suite = corpus / "gif-test-suite"
    if not suite.is_dir():
        pytest.skip(f"no gif-test-suite in {corpus}")
    out = tmp_path / "suite.png"
    done = run("extract", "--coalesce", suite / name, "-o", out)
    if pixel is None:
        assert done.returncode != 0
        assert not out.exists(), "wrote a frame"
        return
    assert done.returncode == 0, f"{why}: {done.err}"
    assert pngread.pixel(out, 0, 0) == pixel, why


def _image_rs_references():
    folder = corpus_path() / "image-rs" / "image" / "tests"
    return sorted((folder / "reference" / "gif").glob("*/*.gif.png")) if folder.is_dir() else []


@pytest.mark.parametrize("reference", _image_rs_references() or [None],
                         ids=lambda p: f"{p.parent.name}/{p.stem}" if p else "none")
def test_image_rs_first_frame(run_ok, tmp_path, reference):
    """image-rs's references: the first frame composited on the logical
    screen, outside the pages transparent (pages outside the screen, larger
    or smaller than it, disposal). Transparent pixels compare by alpha alone."""
    if reference is None:
        pytest.skip("no image-rs references in the corpus")
    Image = pytest.importorskip("PIL.Image")
    source = reference.parents[3] / "images" / "gif" / reference.parent.name / reference.stem
    out = tmp_path / "rs.png"
    run_ok("extract", "--coalesce", source, "-o", out)
    ours, theirs = (Image.open(p).convert("RGBA") for p in (out, reference))
    assert ours.size == theirs.size
    bad = sum(1 for a, b in zip(ours.getdata(), theirs.getdata()) if a != b and (a[3] or b[3]))
    assert bad == 0, f"{bad} pixels differ"
