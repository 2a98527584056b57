"""Values the file cannot hold are refused by name, never cut or wrapped
to fit: delays, disposals, positions and transparent indices of write(),
and page numbers of read(), comment() and delete_page()."""

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")

INDICES = np.array([[0, 1], [1, 0]], np.uint8)
PALETTE = np.array([[0, 0, 0], [255, 255, 255]], np.uint8)
RGBA = np.zeros((2, 2, 4), np.uint8)


@pytest.fixture
def gif(tmp_path):
    path = tmp_path / "two.gif"
    pellgif.write(path, [(INDICES, PALETTE), (INDICES, PALETTE)], delay=100)
    return path


# (meta of an indexed frame, the argument the message names)
OUT_OF_RANGE_META = [
    ({"delay": -100}, "delay"),
    ({"delay": 700000}, "delay"),
    ({"delay": 10**12}, "delay"),
    ({"disposal": 9}, "disposal"),
    ({"disposal": -1}, "disposal"),
    ({"left": 2**40}, "left"),
    ({"left": -1}, "left"),
    ({"top": 65536}, "top"),
    ({"transparentIndex": 256}, "transparentIndex"),
    ({"transparentIndex": -1}, "transparentIndex"),
]


@pytest.mark.parametrize("meta,name", OUT_OF_RANGE_META)
def test_write_refuses_meta_out_of_range(tmp_path, meta, name):
    target = tmp_path / "out.gif"
    with pytest.raises(ValueError, match=r"frame 2: %s must be" % name):
        pellgif.write(target, [(INDICES, PALETTE), (INDICES, PALETTE, meta)])
    assert not target.exists()


@pytest.mark.parametrize("delay", [-100, 700000, 10**12, [0, -10], [0, 10**12]])
def test_write_refuses_delays_out_of_range(tmp_path, delay):
    target = tmp_path / "out.gif"
    with pytest.raises(ValueError, match="delay must be"):
        pellgif.write(target, [RGBA, RGBA], delay=delay)
    assert not target.exists()


@pytest.mark.parametrize("loop", [-1, 65536, 2**40])
def test_write_refuses_loop_counts_out_of_range(tmp_path, loop):
    with pytest.raises(ValueError, match="loop"):
        pellgif.write(tmp_path / "out.gif", [RGBA], loop=loop)


# The ends of each range are stored as given.
IN_RANGE_META = [
    {"delay": 0},
    {"delay": 655350},
    {"disposal": 0},
    {"disposal": 7},
    {"left": 32767, "top": 32767},
    {"transparentIndex": 0},
    {"transparentIndex": 1},
]


@pytest.mark.parametrize("meta", IN_RANGE_META)
def test_write_keeps_values_at_the_ends_of_their_ranges(tmp_path, meta):
    target = tmp_path / "out.gif"
    pellgif.write(target, [(INDICES, PALETTE, meta)])
    _, _, read = pellgif.read(target)
    for key, value in meta.items():
        assert read[key] == value, key


@pytest.mark.parametrize("page", [0, -1, -(2**40), 2**40])
@pytest.mark.parametrize(
    "call",
    [
        lambda path, page: pellgif.read(path, page=page),
        lambda path, page: pellgif.comment(path, page=page),
        lambda path, page: pellgif.delete_page(path, page),
    ],
    ids=["read", "comment", "delete_page"],
)
def test_page_numbers_start_at_1(gif, call, page):
    before = gif.read_bytes()
    with pytest.raises(ValueError, match="page must be a page number from 1"):
        call(gif, page)
    assert gif.read_bytes() == before


def test_a_page_past_the_last_is_the_librarys_error(gif):
    with pytest.raises(pellgif.Error) as raised:
        pellgif.read(gif, page=3)
    assert raised.value.status_name == "GIF_E_NOPAGE"
