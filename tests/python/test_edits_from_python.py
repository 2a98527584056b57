"""The edits of a file in place from Python: pages added, inserted,
replaced and deleted, and set_fields' delays, disposals, loop count and
comments, each leaving everything it was not asked to change; and an
iterator shared between threads."""

import os
import pathlib
import sys
import threading

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
sys.path.insert(0, str(SOURCE / "tests" / "tool"))
from gifbytes import GifBytes, pages_gif  # noqa: E402


def solid(value):
    return np.full((2, 3, 4), (value, 0, 0, 255), np.uint8)


def reds(path):
    return [int(frame[0, 0, 0]) for frame in pellgif.imread(path)]


@pytest.fixture
def three(tmp_path):
    path = tmp_path / "three.gif"
    pellgif.write(path, [solid(10), solid(20), solid(30)], delay=[100, 200, 300],
                  disposal=[1, 1, 1], loop=0)
    return path


def test_pages_added_inserted_replaced_and_deleted(three):
    pellgif.add_page(three, solid(40))
    pellgif.insert_page(three, 1, (solid(5), {"delay": 50}))
    assert reds(three) == [5, 10, 20, 30, 40]
    pellgif.replace_page(three, 3, solid(25))
    pages = pellgif.info(three)["pages"]
    assert reds(three) == [5, 10, 25, 30, 40]
    # The page put in place of another keeps its delay and disposal.
    assert (pages[2]["delay"], pages[2]["disposal"]) == (200, 1)
    assert pages[0]["delay"] == 50
    pellgif.replace_page(three, 2, (solid(15), {"delay": 70, "disposal": 0}))
    assert [p["delay"] for p in pellgif.info(three)["pages"]][:2] == [50, 70]
    pellgif.delete_page(three, 1)
    assert reds(three) == [15, 25, 30, 40]
    for call in (lambda: pellgif.insert_page(three, 9, solid(1)),
                 lambda: pellgif.replace_page(three, 5, solid(1))):
        before = three.read_bytes()
        with pytest.raises(pellgif.Error) as raised:
            call()
        assert raised.value.status_name == "GIF_E_NOPAGE" and three.read_bytes() == before


# (the change, what info's pages then hold: delays, disposals; the loop)
SET_CASES = [
    (lambda p: pellgif.set_delay(p, 55), [60, 60, 60], [1, 1, 1], 0),
    (lambda p: pellgif.set_delay(p, 44, pages=[2, 3]), [100, 40, 40], [1, 1, 1], 0),
    (lambda p: pellgif.set_disposal(p, 2, pages=1), [100, 200, 300], [2, 1, 1], 0),
    (lambda p: pellgif.set_loop(p, 7), [100, 200, 300], [1, 1, 1], 7),
    (lambda p: pellgif.set_loop(p, None), [100, 200, 300], [1, 1, 1], None),
    (lambda p: pellgif.set_fields(p, [3], delay=0, disposal=3, loop=2), [100, 200, 0], [1, 1, 3],
     2),
]


@pytest.mark.parametrize("change,delays,disposals,loop", SET_CASES)
def test_set_changes_what_it_names_and_keeps_the_rest(three, change, delays, disposals, loop):
    frames = pellgif.imread(three)
    mode = three.stat().st_mode
    change(three)
    info = pellgif.info(three)
    assert [p["delay"] for p in info["pages"]] == delays
    assert [p["disposal"] for p in info["pages"]] == disposals
    assert info["loopCount"] == loop
    assert np.array_equal(pellgif.imread(three), frames)
    assert three.stat().st_mode == mode
    assert [n for n in os.listdir(three.parent) if n != three.name] == []


def test_a_page_put_in_place_of_another_keeps_its_comment(tmp_path):
    gif = GifBytes().header().screen(1, 1, 0x80).color_table(1)
    for n, comment in enumerate([None, "two", None, "four"]):
        if comment:
            gif.comment(comment)
        gif.gce(0, 10 * (n + 1), 0).image(0, 0, 1, 1).pixels(2, [n % 2])
    path = gif.trailer().write(tmp_path / "comments.gif")
    shown = [pellgif.comment(path, n) for n in range(1, 5)]
    assert shown == [None, "two", "two", "four"]
    for page in (2, 3, 4):
        pellgif.replace_page(path, page, np.full((1, 1, 4), 255, np.uint8))
        assert [pellgif.comment(path, n) for n in range(1, 5)] == shown
    pellgif.replace_page(path, 2, np.zeros((1, 1, 4), np.uint8), comment="new")
    assert [pellgif.comment(path, n) for n in range(1, 5)] == [None, "new", "new", "four"]


def test_set_comment_and_the_closing_comment_stays(tmp_path):
    # Two pages, a comment before the first, one after the last.
    gif = (GifBytes().header().screen(1, 1, 0x80).color_table(1).comment("first")
           .gce(0, 10, 0).image(0, 0, 1, 1).pixels(2, [1]).gce(0, 20, 0).image(0, 0, 1, 1)
           .pixels(2, [0]).comment("closing").trailer())
    path = gif.write(tmp_path / "comments.gif")
    pellgif.set_comment(path, "second", page=2)
    assert [pellgif.comment(path, n) for n in (1, 2)] == ["first", "second"]
    assert pellgif.info(path)["closingComment"] == "closing"
    pellgif.set_comment(path, None, page=1)
    assert pellgif.comment(path, 1) is None and pellgif.comment(path, 2) == "second"
    pellgif.set_delay(path, 500)
    assert [p["delay"] for p in pellgif.info(path)["pages"]] == [500, 500]
    assert pellgif.info(path)["closingComment"] == "closing"


def test_set_refuses_a_file_it_would_lose_blocks_of(tmp_path):
    path = tmp_path / "text.gif"
    path.write_bytes(pages_gif("i10", "t", "i20"))
    before = path.read_bytes()
    with pytest.raises(pellgif.Error) as raised:
        pellgif.set_delay(path, 50)
    assert raised.value.status_name == "GIF_E_FORMAT" and "text pages" in raised.value.message
    assert path.read_bytes() == before
    assert [n for n in os.listdir(tmp_path) if n != path.name] == []


def test_threads_share_one_iterator(tmp_path):
    path = tmp_path / "many.gif"
    count = 60
    pellgif.write(path, [np.full((8, 8, 4), (n, 0, 0, 255), np.uint8) for n in range(count)])
    iterator = pellgif.frames(path)
    got = [[] for _ in range(4)]

    def take(mine):
        for rgba, meta in iterator:
            mine.append((meta["page"], int(rgba[0, 0, 0])))

    threads = [threading.Thread(target=take, args=(mine,)) for mine in got]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Each frame went to one thread, whole, and each thread saw its frames
    # in order.
    every = sorted(item for mine in got for item in mine)
    assert every == [(n + 1, n) for n in range(count)]
    for mine in got:
        assert mine == sorted(mine)
