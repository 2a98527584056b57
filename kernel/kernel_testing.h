/* Pellkern testing aid: accounting queries and fault injection.
 *
 * These calls are for tests, fuzzers and benchmarks of the filter and its
 * hosts, not for programs that only read and write GIF files: a program
 * never needs them, and nothing in the filter calls them. They let a test
 * ask what a call site still holds, count the calls an operation makes,
 * and make the kernel fail a chosen allocation, open, seek, truncation,
 * stat or close flush, cut reads and writes short after a byte budget, or
 * hand out the file's bytes in small pieces as a pipe does.
 *
 * Counters and fault settings belong to the calling thread: each thread
 * starts with all counts at 0 and every fault off, counts only the calls
 * it makes itself, and a fault armed in one thread never reaches another.
 * The live counts (kernLiveCount, kernOpenFileCount) are the process's.
 *
 * This header compiles as C and as C++. */
#ifndef PELLGIF_KERNEL_TESTING_H
#define PELLGIF_KERNEL_TESTING_H

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Live allocations (blocks, bitmap storage, drawing objects) made from
 * `file`:`line`, in any thread; line 0 counts every line of `file`; a null
 * file counts everything. */
PELLKERN_API int32_t kernLiveCount(const char* file, int32_t line);
/* Files open right now, in any thread. */
PELLKERN_API int32_t kernOpenFileCount(void);

/* The calling thread's calls since its last kernFaultReset. */
typedef struct KernCounters {
  int64_t allocations; /* all kinds, drawing objects included */
  int64_t opens;
  int64_t bytesRead;
  int64_t bytesWritten;
  int64_t readCalls;
  int64_t writeCalls;
  int64_t systemCalls; /* every call made to the OS: open, close, read, write, stat, truncate */
  int64_t seekCalls;   /* kernSeek calls */
  int64_t truncations; /* 0-count writes */
  int64_t statCalls;   /* sizes asked of the OS: one per open, one per seek from the end */
  int64_t closeCalls;  /* kernCloseFile calls on open handles */
} KernCounters;
PELLKERN_API KernCounters kernCounters(void);

/* Fault injection for the calling thread. The counts n start from 1 after
 * kernFaultReset; a value of 0 (the default) disables that fault. */
PELLKERN_API void kernFaultReset(void);
PELLKERN_API void kernFaultAllocation(int64_t n); /* the nth allocation fails */
PELLKERN_API void kernFaultOpen(int64_t n);       /* the nth open fails */
/* The nth kernSeek fails: -1, the position unchanged. */
PELLKERN_API void kernFaultSeek(int64_t n);
/* The nth 0-count write fails: the buffered bytes are handed on, the file
 * keeps its length, and the call returns -1. */
PELLKERN_API void kernFaultTruncate(int64_t n);
/* The nth size asked of the OS fails: an open then fails, and a seek from
 * the end returns -1. */
PELLKERN_API void kernFaultStat(int64_t n);
/* The nth close loses the handle's buffered writes, as a flush refused by
 * a full disk would: the file keeps only what reached the OS before. */
PELLKERN_API void kernFaultClose(int64_t n);
/* After n bytes in total have been written (read), writes (reads) come up
 * short: a call delivers only what is left of n. A negative n disables. */
PELLKERN_API void kernFaultWriteLimit(int64_t n);
PELLKERN_API void kernFaultReadLimit(int64_t n);
/* With n > 0, every read the kernel asks of the OS returns between 1 and
 * n bytes, in a pseudo-random pattern fixed by the last reset, as a pipe
 * or a slow device does; kernRead still returns fewer bytes than asked
 * only at the end of the file. 0 disables. */
PELLKERN_API void kernFaultShortReads(int32_t n);

#ifdef __cplusplus
}
#endif

#endif
