/* store-floor: what a change that reaches the disk costs in a folder, with
 * nothing around it: the floors that addon-managerd's one-at-a-time
 * changes are measured against (bench/store.py).
 *
 *   store-floor DIR --calls=N
 *
 * In DIR (the registry's own folder) it times, N times each:
 *
 *   - fdatasync: 64 bytes written at the start of a file, then
 *     fdatasync(2);
 *   - SQLite commit: one INSERT of a new row into a table of names, in a
 *     database with the store's settings (a write-ahead log and
 *     synchronous=FULL), each its own transaction.
 *
 * Prints one line of JSON: {"fdatasync_us": [...], "commit_us": [...]}.
 * Its files (store-floor.*) are removed at the end.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double
now_us (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
}

static void
print_list (const char *key, const double *values, long n)
{
  printf ("\"%s\": [", key);
  for (long i = 0; i < n; i++)
    printf ("%s%.1f", i ? ", " : "", values[i]);
  printf ("]");
}

static int
fail_sqlite (sqlite3 *db, const char *what)
{
  fprintf (stderr, "store-floor: %s: %s\n", what, sqlite3_errmsg (db));
  return 1;
}

int
main (int argc, char **argv)
{
  long calls = 0;
  if (argc != 3 || strncmp (argv[2], "--calls=", 8) != 0 || (calls = strtol (argv[2] + 8, NULL, 10)) <= 0)
    {
      fputs ("usage: store-floor DIR --calls=N\n", stderr);
      return 64;
    }
  const char *dir = argv[1];
  double *sync_us = calloc ((size_t) calls, sizeof *sync_us);
  double *commit_us = calloc ((size_t) calls, sizeof *commit_us);
  char path[4096];

  snprintf (path, sizeof path, "%s/store-floor.data", dir);
  int fd = open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    {
      perror ("store-floor: open");
      return 1;
    }
  char block[64];
  for (long i = 0; i < calls; i++)
    {
      memset (block, 'a' + (int) (i % 26), sizeof block);
      const double before = now_us ();
      if (pwrite (fd, block, sizeof block, 0) != (ssize_t) sizeof block || fdatasync (fd) != 0)
        {
          perror ("store-floor: write");
          return 1;
        }
      sync_us[i] = now_us () - before;
    }
  close (fd);
  unlink (path);

  snprintf (path, sizeof path, "%s/store-floor.db", dir);
  sqlite3 *db = NULL;
  if (sqlite3_open_v2 (path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK)
    return fail_sqlite (db, "open");
  if (sqlite3_exec (db,
                    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                    "CREATE TABLE names (name TEXT PRIMARY KEY, state INTEGER NOT NULL)",
                    NULL, NULL, NULL)
      != SQLITE_OK)
    return fail_sqlite (db, "set-up");
  sqlite3_stmt *insert = NULL;
  if (sqlite3_prepare_v2 (db, "INSERT INTO names (name, state) VALUES (?1, 1)", -1, &insert, NULL)
      != SQLITE_OK)
    return fail_sqlite (db, "prepare");
  for (long i = 0; i < calls; i++)
    {
      char name[32];
      snprintf (name, sizeof name, "floor-%ld", i);
      const double before = now_us ();
      sqlite3_bind_text (insert, 1, name, -1, SQLITE_TRANSIENT);
      if (sqlite3_step (insert) != SQLITE_DONE)
        return fail_sqlite (db, "insert");
      sqlite3_reset (insert);
      commit_us[i] = now_us () - before;
    }
  sqlite3_finalize (insert);
  sqlite3_close (db);
  const char *suffixes[] = { "", "-wal", "-shm" };
  for (size_t i = 0; i < sizeof suffixes / sizeof *suffixes; i++)
    {
      snprintf (path, sizeof path, "%s/store-floor.db%s", dir, suffixes[i]);
      unlink (path);
    }

  printf ("{");
  print_list ("fdatasync_us", sync_us, calls);
  printf (", ");
  print_list ("commit_us", commit_us, calls);
  printf ("}\n");
  free (sync_us);
  free (commit_us);
  return 0;
}
