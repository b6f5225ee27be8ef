/* Preloaded into the program by bench/cores.sh: counts the frames the
 * process puts on screen (its buffer swaps, GLX or EGL) and, at most once a
 * second, writes "frames seconds" (the count so far and the monotonic clock
 * at the last swap) into the file that PELLIUM_SWAP_FILE names, through a
 * new file renamed over it so that a reader never sees half a line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long frames;
static double written_at = -1.0;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void note(void) {
  long count = __atomic_add_fetch(&frames, 1, __ATOMIC_SEQ_CST);
  const char* file = getenv("PELLIUM_SWAP_FILE");
  if (!file) return;
  double t = now();
  if (written_at >= 0.0 && t - written_at < 1.0) return;
  written_at = t;
  char part[4096];
  if (snprintf(part, sizeof part, "%s.part", file) >= (int)sizeof part) return;
  FILE* out = fopen(part, "w");
  if (!out) return;
  fprintf(out, "%ld %.6f\n", count, t);
  if (fclose(out) == 0) rename(part, file);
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
