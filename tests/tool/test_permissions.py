"""Permissions. As a user who may not write in a folder, an edit there fails
and leaves the file as it was (root may write anywhere). Edits as another
user (made here, so these need root): a file that user may not write is
refused and stays as it was; one they may write keeps its mode. As root, an
edit keeps the owner, group and mode of the file."""
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import needs_root, not_root, working_copies


@not_root
def test_edit_in_a_read_only_folder(run, example_dir, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    target = folder / "a.gif"
    shutil.copy(example_dir / "example.gif", target)
    folder.chmod(0o555)
    try:
        assert run("delete", target, "1").returncode != 0
        assert target.read_bytes() == (example_dir / "example.gif").read_bytes()
        assert not working_copies(folder)
    finally:
        folder.chmod(0o755)


@pytest.fixture(scope="module")
def other_user():
    """A user made for the tests, removed after them."""
    if not shutil.which("useradd"):
        pytest.skip("no useradd")
    name = f"pellgif-t{os.getpid()}"
    done = subprocess.run(["useradd", "-M", "-N", "-s", "/bin/sh", name], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot add a user: {done.stderr.strip()}")
    yield pwd.getpwnam(name)
    subprocess.run(["userdel", name], capture_output=True)


@pytest.fixture
def shared():
    """A folder anyone may write in, under a folder anyone may enter (the
    tests' own temporary folders are closed to other users)."""
    top = tempfile.mkdtemp(prefix="perm")
    os.chmod(top, 0o755)
    folder = os.path.join(top, "perm")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(top)


@pytest.fixture
def as_other(run, other_user, shared, example_dir):
    """as_other(*args) runs the tool as the other user, with no other groups."""
    def go(*args):
        return run(*args, user=other_user.pw_uid, group=other_user.pw_gid, extra_groups=[])

    probe = shutil.copy(example_dir / "example.gif", os.path.join(shared, "probe.gif"))
    if go("info", probe).returncode != 0:
        pytest.skip("another user cannot run the tool from here")
    os.remove(probe)
    return go


@pytest.fixture
def frame(shared, small_frame):
    path = shutil.copy(small_frame, os.path.join(shared, "frame.png"))
    os.chmod(path, 0o644)
    return path


def owner(path):
    st = os.stat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
            oct(stat.S_IMODE(st.st_mode))[2:])


@needs_root
@pytest.mark.parametrize("command", ["delete {file} 1", "add {file} {frame}"])
def test_a_file_they_may_not_write(as_other, shared, frame, example_dir, command):
    target = shutil.copy(example_dir / "example.gif", os.path.join(shared, "ro.gif"))
    os.chmod(target, 0o444)
    done = as_other(*command.format(file=target, frame=frame).split())
    assert done.returncode != 0
    assert re.search(r"cannot edit.*Permission denied", done.err), done.err
    with open(target, "rb") as f:
        assert f.read() == (example_dir / "example.gif").read_bytes(), "changed a 0444 file"
    assert owner(target)[0] == "root" and owner(target)[2] == "444", "owner or mode changed"
    assert not working_copies(shared), "a working copy was left behind"


@needs_root
def test_a_file_they_may_write(as_other, shared, example_dir):
    target = shutil.copy(example_dir / "example.gif", os.path.join(shared, "rw.gif"))
    os.chmod(target, 0o666)
    done = as_other("delete", target, "1")
    assert done.returncode == 0, done.err
    assert owner(target)[2] == "666"
    assert "now belongs to you" in done.err, "no word of the new owner"
    assert not working_copies(shared), "a working copy was left behind"


@needs_root
def test_root_keeps_owner_group_and_mode(run_ok, as_other, other_user, shared, example_dir):
    target = shutil.copy(example_dir / "example.gif", os.path.join(shared, "theirs.gif"))
    os.chown(target, other_user.pw_uid, grp.getgrnam("daemon").gr_gid)
    os.chmod(target, 0o4640)
    run_ok("delete", target, "1")
    assert owner(target) == (other_user.pw_name, "daemon", "4640")
    assert not working_copies(shared), "a working copy was left behind"


@needs_root
def test_a_folder_they_may_not_write(as_other, shared, example_dir):
    """test_edit_in_a_read_only_folder where the tests run as root (as CI
    does): the other user may write the file, not the folder it is in."""
    folder = os.path.join(shared, "ro")
    os.mkdir(folder)
    os.chmod(folder, 0o755)
    target = shutil.copy(example_dir / "example.gif", os.path.join(folder, "a.gif"))
    os.chmod(target, 0o666)
    assert as_other("delete", target, "1").returncode != 0
    with open(target, "rb") as f:
        assert f.read() == (example_dir / "example.gif").read_bytes()
    assert not working_copies(folder)
