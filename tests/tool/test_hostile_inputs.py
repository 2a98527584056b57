"""Small files that declare huge images (written by tool/hostile_inputs.py).
Each is refused with a message naming the size and --max-pixels, exit 1,
before anything is allocated for it (the address space is held to 1 GB
where the build allows it) and without leaving any output."""
import re
import resource
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, run_tool, working_copies

GB = 1 << 30


def address_space(limit):
    """A preexec function holding the child's address space to `limit` bytes."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    subprocess.run([sys.executable, str(ROOT / "tool" / "hostile_inputs.py"), str(folder)],
                   check=True)
    return folder


@pytest.fixture(scope="module")
def limited(tool):
    """The 1 GB limit, or None in a build (under the sanitizers) that
    reserves more address space than that at its start."""
    done = run_tool([tool, "--help"], preexec_fn=address_space(GB))
    return address_space(GB) if done.returncode == 0 else None


# description, message (a regular expression), command ({h} the folder of
# the inputs, {out} an empty folder for outputs, {edit} a copy of the example).
CASES = [
    ("65535x65535 screen and page, coalesced",
     r"screen is 65535x65535, 4294836225 pixels.*--max-pixels",
     "extract --all --coalesce {h}/screen.gif -o {out}/s%d.png"),
    ("65535x65535 page", r"page 1 is 65535x65535, 4294836225 pixels.*--max-pixels",
     "extract {h}/screen.gif -o {out}/s.png"),
    ("65535x65535 page on a 1x1 screen, coalesced", r"page 1 is 65535x65535",
     "extract --coalesce {h}/page.gif -o {out}/p.png"),
    ("1x1 page at 65534,65534", r"screen is 65535x65535",
     "extract --coalesce --page 1 {h}/offset.gif -o {out}/o.png"),
    ("17993x0 screen", r"17993x0 and has no pixels",
     "extract --all --coalesce {h}/flat.gif -o {out}/f%d.png"),
    ("100000 empty frames on a 20000x20000 screen", r"20000x20000, 400000000 pixels",
     "extract --all --coalesce {h}/empty.gif -o {out}/e%d.png"),
    ("30000x30000 page under a budget of 100 MP",
     r"page 1 is 30000x30000, 900000000 pixels, more than the budget of 100000000",
     "extract --max-pixels 100000000 {h}/p30000.gif -o {out}/t.png"),
    ("interlaced page of width 0", r"page 1 is 0x9 and has no pixels to write",
     "extract --all {h}/zerowide.gif -o {out}/z%d.png"),
    ("PNG of 65535x65535 in create", r"65535x65535, 4294836225 pixels.*--max-pixels",
     "create -o {out}/c.gif {h}/bomb.png"),
    ("PNG of 65535x65535 in add", r"65535x65535, 4294836225 pixels.*--max-pixels",
     "add {edit} {h}/bomb.png"),
]


@pytest.mark.parametrize("what, message, command", CASES, ids=[case[0] for case in CASES])
def test_refused_before_allocating(run, hostile, limited, example_dir, tmp_path, what, message,
                                   command):
    out = tmp_path / "out"
    out.mkdir()
    edit = tmp_path / "edit.gif"
    shutil.copy(example_dir / "example.gif", edit)
    args = command.format(h=hostile, out=out, edit=edit).split()
    done = run(*args, timeout=60, preexec_fn=limited)
    assert done.returncode == 1, done.err
    assert re.search(message, done.err), done.err
    assert "bad_alloc" not in done.err and "terminate" not in done.err, "aborted"
    assert not list(out.iterdir()), "left an output"
    assert not working_copies(hostile, tmp_path), "left a working copy"
    assert edit.read_bytes() == (example_dir / "example.gif").read_bytes(), "changed the file"


@pytest.mark.parametrize("command", ["extract --coalesce --page 1", "extract --coalesce --all"])
def test_out_of_memory_within_the_budget(run, hostile, limited, tmp_path, command):
    """Within the budget, memory may still run out (here the address space is
    held below two copies of an 8000x8000 screen): a message and exit 1,
    never an abort, and no output."""
    if limited is None:
        pytest.skip("this build reserves more address space than the limit at its start")
    out = tmp_path / "out"
    out.mkdir()
    done = run(*command.split(), hostile / "tall.gif", "-o", out / "m%d.png", timeout=60,
               preexec_fn=address_space(400_000_000))
    assert done.returncode != 0
    assert "not enough memory" in done.err
    assert not list(out.iterdir()), "left an output"
