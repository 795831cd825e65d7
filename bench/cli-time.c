/* bench-cli-time: runs several commands in alternation and prints the wall
 * time of every run, so that whole-process start-up costs can be compared.
 *
 *   bench-cli-time --runs=N [--warmup=W] NAME ARG... ";" NAME ARG... ";" ...
 *
 * Each round runs every command once; the order of the commands rotates
 * from round to round, so that none always runs first after a pause. The
 * W warm-up rounds are run and not shown. Every run's stdout and stderr go
 * to /dev/null; a run that does not exit with status 0 stops everything
 * with exit status 1. For each measured run one line goes to stdout:
 *
 *   ROUND NAME NANOSECONDS
 *
 * The time is taken from just before posix_spawn() to just after
 * waitpid(), so it holds the exec, the dynamic loader and the whole
 * program, and little else: posix_spawn() is a vfork() here.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command
{
  const char *name;
  char **argv; /* NULL-terminated, in place in main's argv */
};

static long long
now_ns (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int
usage (void)
{
  fputs ("usage: bench-cli-time --runs=N [--warmup=W] NAME ARG... \";\" [NAME ARG... \";\"]...\n", stderr);
  return 64;
}

/* Runs one command to its end; returns its time, or -1 when it failed. */
static long long
run_once (const struct command *c, const posix_spawn_file_actions_t *actions)
{
  pid_t pid;
  int status;
  long long start = now_ns ();
  if (posix_spawnp (&pid, c->argv[0], actions, NULL, c->argv, environ) != 0)
    return -1;
  if (waitpid (pid, &status, 0) != pid)
    return -1;
  long long end = now_ns ();
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    return -1;
  return end - start;
}

int
main (int argc, char **argv)
{
  long runs = -1, warmup = 0;
  int i = 1;
  for (; i < argc && strncmp (argv[i], "--", 2) == 0; i++)
    {
      if (strncmp (argv[i], "--runs=", 7) == 0)
        runs = strtol (argv[i] + 7, NULL, 10);
      else if (strncmp (argv[i], "--warmup=", 9) == 0)
        warmup = strtol (argv[i] + 9, NULL, 10);
      else
        return usage ();
    }
  if (runs <= 0 || warmup < 0)
    return usage ();

  struct command *commands = calloc ((size_t) argc, sizeof *commands);
  size_t n = 0;
  while (i < argc)
    {
      /* NAME, then at least the program, then ";" */
      int end = i + 1;
      while (end < argc && strcmp (argv[end], ";") != 0)
        end++;
      if (end == argc || end - i < 2)
        return usage ();
      commands[n].name = argv[i];
      commands[n].argv = argv + i + 1;
      argv[end] = NULL;
      n++;
      i = end + 1;
    }
  if (n == 0)
    return usage ();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

  for (long round = -warmup; round < runs; round++)
    for (size_t k = 0; k < n; k++)
      {
        const struct command *c = &commands[((size_t) (round + warmup) + k) % n];
        long long ns = run_once (c, &actions);
        if (ns < 0)
          {
            fprintf (stderr, "bench-cli-time: %s failed\n", c->name);
            return 1;
          }
        if (round >= 0)
          printf ("%ld %s %lld\n", round, c->name, ns);
      }
  posix_spawn_file_actions_destroy (&actions);
  free (commands);
  return 0;
}
