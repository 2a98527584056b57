#!/usr/bin/python3
"""Optimizes every GIF of a folder on a Dask cluster, one task per file,
and prints each file's size before and after.

    python3 dask_batch.py IN_FOLDER OUT_FOLDER [--level 1|2|3] [--workers N]
    python3 dask_batch.py IN_FOLDER OUT_FOLDER --scheduler tcp://host:8786

Without --scheduler it starts a LocalCluster of worker processes on this
machine; with one, the same tasks run on every machine of that cluster
(each needs pellgif installed, and the folders on a file system they all
see). A file that cannot be optimized (damaged, not a GIF) is a result
with its error, not a failure of the batch: each task returns a dict
(file, before, after, error) that pickles, pellgif.Error and its status
included.
"""

import argparse
import os
import sys

import pellgif


def optimize_one(src, dst, level=2):
    """One file: its sizes, or the error that stopped it."""
    result = {"file": src, "before": None, "after": None, "error": None}
    try:
        result["before"] = os.path.getsize(src)
        pellgif.optimize(src, dst, level=level)
        result["after"] = os.path.getsize(dst)
    except (pellgif.Error, OSError) as error:
        result["error"] = error
    return result


def gif_files(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.lower().endswith(".gif"))


def optimize_folder(client, folder, out_folder, level=2):
    """Every GIF of `folder` optimized into `out_folder` on the cluster of
    `client` (a dask.distributed.Client); the results in file order."""
    os.makedirs(out_folder, exist_ok=True)
    sources = gif_files(folder)
    targets = [os.path.join(out_folder, os.path.basename(src)) for src in sources]
    futures = client.map(optimize_one, sources, targets, level=level, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("out_folder")
    parser.add_argument("--level", type=int, default=2, choices=(1, 2, 3))
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scheduler", help="the address of a running Dask scheduler")
    args = parser.parse_args()
    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True)
        client = Client(cluster)
    try:
        results = optimize_folder(client, args.folder, args.out_folder, args.level)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = 0
    for r in results:
        if r["error"] is not None:
            failed += 1
            print("%s: %s" % (r["file"], r["error"]))
        else:
            print("%s: %d -> %d bytes" % (r["file"], r["before"], r["after"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
