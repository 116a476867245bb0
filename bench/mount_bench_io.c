/* I/O patterns of programs that mount_bench.sh times on the mount: each prints the seconds it
 * took (and what it read, so that nothing is optimised away).
 *
 *   seq FILE BYTES ro|rw          reads FILE from start to end, BYTES at a time, through a
 *                                 descriptor opened read-only or read-write
 *   mapped FILE READS ro|rw       READS reads of 4 KiB at random pages of a shared mapping of FILE
 *   editor FILE ROUNDS one|two    ROUNDS times: a 4 KiB read at a random page, then a 4 KiB
 *                                 write at another; "one" does both through one read-write
 *                                 descriptor, "two" reads through a read-only one
 *   writes FILE COUNT rw|wo       creates FILE and writes it COUNT times 100 bytes, one after
 *                                 another, through a descriptor opened read-write or write-only;
 *                                 the writes are timed, not the open and the close
 *   readback FILE MIB new|ro      "new" creates FILE read-write and writes MIB MiB into it 4 KiB
 *                                 at a time (untimed); "ro" opens it read-only. Then, through that
 *                                 descriptor, reads it whole 4 KiB at a time, then 4000 random
 *                                 4 KiB preads: prints the seconds of each, and what it read
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kPage = 4096 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int open_or_die(const char *path, int flags) {
    int fd = open(path, flags);
    if (fd < 0) {
        perror(path);
        exit(1);
    }
    return fd;
}

/* The same pages in every run: a fixed xorshift sequence. */
static uint64_t next_random(uint64_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return *s;
}

static int access_flags(const char *how) { return strcmp(how, "rw") == 0 ? O_RDWR : O_RDONLY; }

/* Reads `size` bytes of fd from the start, then 4000 random pages: the seconds of each. */
static int read_back(int fd, size_t size, double *whole, double *random, unsigned long long *sum) {
    char buf[kPage];
    double t0 = now();
    for (size_t at = 0; at < size; at += kPage) {
        if (pread(fd, buf, kPage, (off_t)at) != kPage) return -1;
        *sum += (unsigned char)buf[at / kPage % kPage];
    }
    *whole = now() - t0;
    uint64_t seed = 0x2545f4914f6cdd1dull;
    const size_t pages = size / kPage;
    t0 = now();
    for (int i = 0; i < 4000; ++i) {
        const off_t at = (off_t)(next_random(&seed) % pages) * kPage;
        if (pread(fd, buf, kPage, at) != kPage) return -1;
        *sum += (unsigned char)buf[i % kPage];
    }
    *random = now() - t0;
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s seq|mapped|editor|writes|readback FILE N MODE\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1], *path = argv[2];
    const long n = atol(argv[3]);
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    const double t0 = now();
    unsigned long long sum = 0;
    if (strcmp(mode, "seq") == 0) {
        int fd = open_or_die(path, access_flags(argv[4]));
        char *buf = malloc((size_t)n);
        ssize_t got;
        while ((got = read(fd, buf, (size_t)n)) > 0) sum += (unsigned long long)got;
        if (got < 0) {
            perror("read");
            return 1;
        }
        close(fd);
        free(buf);
    } else if (strcmp(mode, "mapped") == 0) {
        int fd = open_or_die(path, access_flags(argv[4]));
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size < kPage) return 1;
        const size_t len = (size_t)st.st_size, pages = len / kPage;
        const unsigned char *p = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        for (long i = 0; i < n; ++i) {
            const size_t page = next_random(&seed) % pages;
            for (size_t k = 0; k < kPage; k += 512) sum += p[page * kPage + k];
        }
        munmap((void *)p, len);
        close(fd);
    } else if (strcmp(mode, "editor") == 0) {
        const int two = strcmp(argv[4], "two") == 0;
        int rw = open_or_die(path, O_RDWR);
        int ro = two ? open_or_die(path, O_RDONLY) : rw;
        struct stat st;
        if (fstat(rw, &st) != 0 || st.st_size < kPage) return 1;
        const uint64_t pages = (uint64_t)st.st_size / kPage;
        char buf[kPage];
        for (long i = 0; i < n; ++i) {
            const off_t from = (off_t)(next_random(&seed) % pages) * kPage;
            const off_t to = (off_t)(next_random(&seed) % pages) * kPage;
            if (pread(ro, buf, kPage, from) != kPage || pwrite(rw, buf, kPage, to) != kPage) {
                perror("editor");
                return 1;
            }
            sum += (unsigned char)buf[0];
        }
        if (two) close(ro);
        if (close(rw) != 0) {
            perror("close");
            return 1;
        }
    } else if (strcmp(mode, "writes") == 0) {
        const int access = strcmp(argv[4], "rw") == 0 ? O_RDWR : O_WRONLY;
        int fd = open(path, access | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            perror(path);
            return 1;
        }
        char buf[100];
        memset(buf, 'w', sizeof buf);
        const double w0 = now();
        for (long i = 0; i < n; ++i) {
            if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf) {
                perror("write");
                return 1;
            }
            sum += sizeof buf;
        }
        const double took = now() - w0;
        if (close(fd) != 0) {
            perror("close");
            return 1;
        }
        printf("%.6f %llu\n", took, sum);
        return 0;
    } else if (strcmp(mode, "readback") == 0) {
        const int fresh = strcmp(argv[4], "new") == 0;
        const size_t size = (size_t)n << 20;
        int fd = fresh ? open(path, O_RDWR | O_CREAT | O_TRUNC, 0644) : open(path, O_RDONLY);
        if (fd < 0) {
            perror(path);
            return 1;
        }
        if (fresh) {
            char buf[kPage];
            for (size_t at = 0; at < size; at += kPage) {
                memset(buf, (int)(at / kPage), sizeof buf);
                if (write(fd, buf, kPage) != kPage) {
                    perror("write");
                    return 1;
                }
            }
        }
        double whole = 0, random = 0;
        if (read_back(fd, size, &whole, &random, &sum) != 0) {
            perror("read back");
            return 1;
        }
        if (close(fd) != 0) {
            perror("close");
            return 1;
        }
        printf("%.6f %.6f %llu\n", whole, random, sum);
        return 0;
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    printf("%.6f %llu\n", now() - t0, sum);
    return 0;
}
