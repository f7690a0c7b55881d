/*
 * The few POSIX calls that the unit tests use for their temporary
 * directories, for the Windows build of the tests. Force-included (-include)
 * into the test sources compiled for Windows; the library itself never sees
 * it.
 */
#ifndef KLOV_TESTS_POSIX_COMPAT_H
#define KLOV_TESTS_POSIX_COMPAT_H

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* mkdir(path, mode): Windows directories have no mode bits. */
static inline int klov_compat_mkdir(const char *path, int mode) {
    (void)mode;
    return _mkdir(path);
}
#define mkdir(path, mode) klov_compat_mkdir((path), (mode))

/* mkdtemp: makes a directory from a template ending in XXXXXX. */
static inline char *mkdtemp(char *path_template) {
    const size_t length = strlen(path_template);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            path_template[i] = 'X';
        }
        if (_mktemp_s(path_template, length + 1) != 0) {
            return NULL;
        }
        if (_mkdir(path_template) == 0) {
            return path_template;
        }
    }
    return NULL;
}

/* geteuid: Windows has no user ids and no POSIX permission bits. 0 makes
 * the tests that rely on those bits skip themselves, as they do for root. */
static inline int geteuid(void) { return 0; }

#endif /* KLOV_TESTS_POSIX_COMPAT_H */
