/* The floor for extracting many small files: creates the files a manifest lists, with
 * their sizes, on as many threads as asked, and nothing else (no package to read, no
 * decoding, no times or modes). Each file is an exclusive create, one write and a close;
 * the directories are made first, on one thread. A thread takes a whole directory's run of
 * files at a time, so that threads do not wait for each other on one directory's lock.
 * With "dirs-as-they-come", each thread makes a run's directories just before its files
 * instead, as a program must that takes the files in their order and stops at the first
 * failure (where the file system places a directory depends on when it is made).
 *
 *   create_floor MANIFEST TARGET THREADS [dirs-as-they-come]
 *
 * MANIFEST: one file a line, "<size> <relative path>", paths with '/'. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct file {
  char* path;
  size_t size;
};

static struct file* files;
static size_t count;
static size_t* groups; /* where each run of files in one directory begins; groups[ngroups] == count */
static size_t ngroups;
static atomic_size_t next;
static int lazy_dirs;
static char* content;
static int dirfd_;

static void die(const char* what, const char* path) {
  fprintf(stderr, "create_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static int make_parents(const char* path, char* last);

static void* worker(void* arg) {
  (void)arg;
  for (size_t g; (g = atomic_fetch_add(&next, 1)) < ngroups;) {
    if (lazy_dirs) {
      char last[4096] = "\1";
      make_parents(files[groups[g]].path, last);
    }
    for (size_t i = groups[g]; i < groups[g + 1]; ++i) {
      int fd = openat(dirfd_, files[i].path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) die("open", files[i].path);
      if (files[i].size > 0 && write(fd, content, files[i].size) != (ssize_t)files[i].size) die("write", files[i].path);
      if (close(fd) != 0) die("close", files[i].path);
    }
  }
  return NULL;
}

/* Makes the directories above path (below the target), remembering the last one made;
 * 1 when path is in another directory than the path before. */
static int make_parents(const char* path, char* last) {
  const char* slash = strrchr(path, '/');
  size_t n = slash ? (size_t)(slash - path) : 0;
  if (strlen(last) == n && strncmp(last, path, n) == 0) return 0;
  if (!slash) {
    last[0] = 0;
    return 1;
  }
  char buf[4096];
  if (n >= sizeof buf) die("path too long", path);
  memcpy(buf, path, n);
  buf[n] = 0;
  for (char* p = buf;; ++p) {
    if (*p == '/' || *p == 0) {
      char c = *p;
      *p = 0;
      if (mkdirat(dirfd_, buf, 0755) != 0 && errno != EEXIST) die("mkdir", buf);
      *p = c;
      if (c == 0) break;
    }
  }
  memcpy(last, buf, n + 1);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "dirs-as-they-come") == 0)) {
    fprintf(stderr, "usage: create_floor MANIFEST TARGET THREADS [dirs-as-they-come]\n");
    return 2;
  }
  lazy_dirs = argc == 5;
  FILE* m = fopen(argv[1], "r");
  if (!m) die("open", argv[1]);
  dirfd_ = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0) die("open", argv[2]);
  const int threads = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
  size_t cap = 0, biggest = 0;
  char line[4200];
  while (fgets(line, sizeof line, m)) {
    char* sp = strchr(line, ' ');
    if (!sp) continue;
    line[strcspn(line, "\n")] = 0;
    if (count == cap) {
      cap = cap ? 2 * cap : 1024;
      files = realloc(files, cap * sizeof *files);
      if (!files) die("realloc", "");
    }
    files[count].size = strtoull(line, NULL, 10);
    files[count].path = strdup(sp + 1);
    if (files[count].size > biggest) biggest = files[count].size;
    ++count;
  }
  fclose(m);
  content = malloc(biggest + 1);
  memset(content, 'x', biggest + 1);
  char last[4096] = "\1";
  groups = malloc((count + 1) * sizeof *groups);
  if (!groups) die("malloc", "");
  for (size_t i = 0; i < count; ++i) {
    if (lazy_dirs) {
      /* Only the runs: the threads make the directories. */
      const char* slash = strrchr(files[i].path, '/');
      const size_t n = slash ? (size_t)(slash - files[i].path) : 0;
      if (n >= sizeof last) die("path too long", files[i].path);
      if (strlen(last) != n || strncmp(last, files[i].path, n) != 0) {
        memcpy(last, files[i].path, n);
        last[n] = 0;
        groups[ngroups++] = i;
      }
    } else if (make_parents(files[i].path, last)) {
      groups[ngroups++] = i;
    }
  }
  groups[ngroups] = count;
  pthread_t t[256];
  const int n = threads > 256 ? 256 : threads;
  for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
  return 0;
}
