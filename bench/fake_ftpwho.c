/* A stand-in for ProFTPD's ftpwho in benchmarks: prints a report of the shape ProFTPD 1.3.8
 * writes, with QM_FAKE_SESSIONS client lines (default 1) of four kinds in turn, and exits 0.
 * Written in C and writing its report in large blocks, so that a run of it costs what starting a
 * small program costs, which is what a bare run of ftpwho is measured against. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* text = getenv("QM_FAKE_SESSIONS");
  const long sessions = text != NULL ? strtol(text, NULL, 10) : 1;
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  printf("standalone FTP daemon [6731], up for 2 days,  1 hr 00 min\n");
  for (long i = 0; i < sessions; ++i) {
    const long pid = 10000 + i;
    switch (i % 4) {
      case 0:
        printf("%5ld labuser  [ 12m3s]   1m3s idle\n", pid);
        break;
      case 1:
        printf("%5ld labuser  [  0m4s] ( 39%%) RETR pub/download-%ld.bin\n", pid, i);
        break;
      case 2:
        printf("%5ld lab.longusername [1h0m] (n/a) STOR up/upload-%ld.bin\n", pid, i);
        break;
      default:
        printf("%5ld (none)   [  0m3s] (authenticating)\n", pid);
    }
  }
  printf("Service class                      - %3ld users\n", sessions);
  return fflush(stdout) == 0 ? 0 : 1;
}
