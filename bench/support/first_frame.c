/* Preloaded into the program by bench/startup.sh: notes the wall-clock time
 * of the first frame the process puts on screen (its first buffer swap,
 * GLX or EGL) in the file that PELLIUM_FIRST_FRAME_FILE names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int noted;

static void note(void) {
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
