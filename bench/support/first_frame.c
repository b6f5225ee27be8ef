/* Preloaded into the program by bench/startup.sh and bench/cores.sh: notes
 * the wall-clock time of the first frame the process puts on screen (its
 * first buffer swap, GLX or EGL) in the file that PELLIUM_FIRST_FRAME_FILE
 * names; and counts the frames it puts on screen, writing at most once a
 * second "frames seconds" (the count so far and the monotonic clock at the
 * last swap) into the file that PELLIUM_SWAP_FILE names, through a new file
 * renamed over it so that a reader never sees half a line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int noted;
static long frames;
static double written_at = -1.0;

static void note_first(void) {
  if (__atomic_exchange_n(&noted, 1, __ATOMIC_SEQ_CST)) return;
  const char* file = getenv("PELLIUM_FIRST_FRAME_FILE");
  if (!file) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  FILE* out = fopen(file, "w");
  if (!out) return;
  fprintf(out, "%lld.%09ld\n", (long long)t.tv_sec, t.tv_nsec);
  fclose(out);
}

static void count(void) {
  long n = __atomic_add_fetch(&frames, 1, __ATOMIC_SEQ_CST);
  const char* file = getenv("PELLIUM_SWAP_FILE");
  if (!file) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double t = (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
  if (written_at >= 0.0 && t - written_at < 1.0) return;
  written_at = t;
  char part[4096];
  if (snprintf(part, sizeof part, "%s.part", file) >= (int)sizeof part) return;
  FILE* out = fopen(part, "w");
  if (!out) return;
  fprintf(out, "%ld %.6f\n", n, t);
  if (fclose(out) == 0) rename(part, file);
}

static void note(void) {
  note_first();
  count();
}

void glXSwapBuffers(void* display, unsigned long drawable) {
  void (*real)(void*, unsigned long) = (void (*)(void*, unsigned long))dlsym(RTLD_NEXT, "glXSwapBuffers");
  if (real) real(display, drawable);
  note();
}

unsigned eglSwapBuffers(void* display, void* surface) {
  unsigned (*real)(void*, void*) = (unsigned (*)(void*, void*))dlsym(RTLD_NEXT, "eglSwapBuffers");
  unsigned ok = real ? real(display, surface) : 0;
  note();
  return ok;
}
