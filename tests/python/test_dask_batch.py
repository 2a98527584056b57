"""The batch example on a Dask LocalCluster of two worker processes: a
folder of corpus files, a damaged one and one that is no GIF among them,
optimized one task per file; sizes come back for the good ones and the
errors (pellgif.Error with its status, pickled across the processes) for
the bad ones, without failing the batch."""

import os
import pathlib
import shutil
import sys

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")
distributed = pytest.importorskip("dask.distributed")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
CORPUS = pathlib.Path(os.environ.get("PELLGIF_CORPUS", SOURCE.parent / "shared" / "corpus"))
EXAMPLES = SOURCE / "python" / "examples"
GOOD = ["giflib/pic/fire.gif", "gif-test-suite/animation.gif", "pillow/dispose_bgnd.gif",
        "wuffs/animated-red-blue.gif"]

pytestmark = pytest.mark.skipif(not hasattr(pellgif, "optimize"), reason="no pellgif.optimize")


@pytest.fixture
def folder(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    good = [CORPUS / name for name in GOOD if (CORPUS / name).is_file()]
    for path in good:
        shutil.copy(path, folder / path.name)
    if not good:
        frames = np.zeros((4, 8, 8, 4), np.uint8)
        frames[..., 3] = 255
        for n in range(4):
            frames[n, n:, :n] = (200, 10 * n, 0, 255)
        pellgif.imwrite(folder / "made.gif", frames, duration=100)
    first = sorted(folder.iterdir())[0].read_bytes()
    (folder / "zz-damaged.gif").write_bytes(first[:len(first) // 2])
    (folder / "zz-not-a.gif").write_bytes(b"PNG but not really")
    return folder


def test_a_folder_optimized_on_a_local_cluster(folder, tmp_path, monkeypatch):
    sys.path.insert(0, str(EXAMPLES))
    import dask_batch

    # The worker processes import the example's module by name.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        [str(EXAMPLES)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        results = dask_batch.optimize_folder(client, str(folder), str(out), level=2)
    by_name = {os.path.basename(r["file"]): r for r in results}
    assert sorted(by_name) == sorted(p.name for p in folder.iterdir())
    for name in ("zz-damaged.gif", "zz-not-a.gif"):
        error = by_name.pop(name)["error"]
        assert isinstance(error, pellgif.Error) and error.status < 0, name
        assert name in error.message
    assert by_name
    for name, r in by_name.items():
        assert r["error"] is None, r["error"]
        assert 0 < r["after"] <= r["before"], name
        assert np.array_equal(pellgif.imread(out / name), pellgif.imread(folder / name)), name
