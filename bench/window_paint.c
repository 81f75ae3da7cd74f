/* When a window is first mapped and when it first shows its content, seen
 * from outside on the X server's pixels, for the bench's start rows.
 *
 *   window_paint TITLE PID SETTLE_S TIMEOUT_S
 *
 * Polls every 3 ms for a top-level window titled TITLE (whose _NET_WM_PID is
 * PID, unless PID is 0). From the poll that finds it viewable, it reads the
 * window's pixels on every poll, as the mean colour of each 8 x 8 block, and
 * keeps each frame that differs from the one before, until SETTLE_S seconds
 * after the mapping; the frame at that time is the settled one. A block
 * matches another when no colour channel of their means differs by more than
 * 6 (of 255), which lets a page's slow motion through. The blocks in which
 * the settled frame does not match the first frame seen (the blank window)
 * are the content. A frame is of one colour when fewer than 0.5 % of its
 * blocks differ from its top-left one (a window's plain fill before its page
 * draws). A frame shows the content ("painted") when it is not of one colour
 * and at least 95 % of the content blocks no longer match the first frame:
 * the page has drawn where its content goes, whatever point its animations
 * have reached. A frame has the settled look when at least 95 % of the content
 * blocks match the settled frame's: a page whose content enters by animation
 * gets it only once that is done. A settled frame of one colour shows no
 * content, and nothing is then taken as painted. The helper ends early when
 * the window goes away.
 *
 * Prints one JSON object: the wall-clock times (seconds since the epoch) of
 * the mapping, of the first frame that shows the content and of the first
 * with the settled look; every kept frame's time, share of the content drawn
 * and share of the settled look; and whether the settled frame was blank.
 * Exit code 1 when no such window appeared within TIMEOUT_S.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kPollUs = 3000, kMaxFrames = 400, kBlock = 8, kTolerance = 6 };

typedef struct {
  double at;
  int w, h;         /* in blocks */
  uint8_t *pixels;  /* the mean red, green and blue of each block */
} Frame;

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static unsigned long window_pid(Display *d, Window w) {
  static Atom pid_atom = None;
  if (pid_atom == None) pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char *data = NULL;
  unsigned long pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    pid = *(unsigned long *)data;
  if (data) XFree(data);
  return pid;
}

/* A client window two levels down at most: the window manager reparents. */
static Window find(Display *d, Window parent, const char *title, unsigned long pid, int depth) {
  Window root, up, *children = NULL, found = None;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return None;
  for (unsigned int i = n; i-- > 0 && found == None;) {
    char *name = NULL;
    if (XFetchName(d, children[i], &name) && name) {
      if (strcmp(name, title) == 0 && (pid == 0 || window_pid(d, children[i]) == pid)) found = children[i];
      XFree(name);
    }
    if (found == None && depth < 2) found = find(d, children[i], title, pid, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

static int grab(Display *d, Window w, Frame *f) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage *img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  f->w = (a.width + kBlock - 1) / kBlock;
  f->h = (a.height + kBlock - 1) / kBlock;
  f->pixels = malloc(3 * (size_t)f->w * (size_t)f->h);
  for (int by = 0; by < f->h; by++)
    for (int bx = 0; bx < f->w; bx++) {
      /* Every other pixel of every other row of the block. */
      unsigned sum[3] = {0, 0, 0}, n = 0;
      for (int y = by * kBlock; y < by * kBlock + kBlock && y < a.height; y += 2)
        for (int x = bx * kBlock; x < bx * kBlock + kBlock && x < a.width; x += 2) {
          unsigned long p = XGetPixel(img, x, y);
          sum[0] += (p >> 16) & 0xff;
          sum[1] += (p >> 8) & 0xff;
          sum[2] += p & 0xff;
          n++;
        }
      for (int c = 0; c < 3; c++) f->pixels[3 * (by * f->w + bx) + c] = (uint8_t)(sum[c] / n);
    }
  XDestroyImage(img);
  return 1;
}

static int same(const Frame *a, const Frame *b) {
  return a->w == b->w && a->h == b->h && memcmp(a->pixels, b->pixels, 3 * (size_t)a->w * a->h) == 0;
}

static int match(const uint8_t *a, const uint8_t *b) {
  for (int c = 0; c < 3; c++)
    if (abs((int)a[c] - (int)b[c]) > kTolerance) return 0;
  return 1;
}

static int one_colour(const Frame *f) {
  long area = (long)f->w * f->h, off = 0;
  for (long p = 0; p < area; p++) off += !match(f->pixels + 3 * p, f->pixels);
  return off * 200 < area;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: window_paint TITLE PID SETTLE_S TIMEOUT_S\n");
    return 2;
  }
  const char *title = argv[1];
  unsigned long pid = strtoul(argv[2], NULL, 10);
  double settle = atof(argv[3]), timeout = atof(argv[4]);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "window_paint: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  struct timespec pause = {0, kPollUs * 1000L};
  double start = now(), mapped = 0;
  Window w = None;
  static Frame frames[kMaxFrames];
  int kept = 0;
  for (;;) {
    double t = now();
    if (mapped == 0 && t - start > timeout) break;
    if (mapped != 0 && t - mapped > settle) break;
    if (w == None) w = find(d, DefaultRootWindow(d), title, pid, 0);
    if (w != None) {
      Frame f = {t, 0, 0, NULL};
      if (grab(d, w, &f)) {
        if (mapped == 0) mapped = t;
        if (kept == 0 || !same(&frames[kept - 1], &f)) {
          if (kept < kMaxFrames) {
            frames[kept++] = f;
            f.pixels = NULL;
          } else {
            /* Past the cap the last slot follows the newest frame, so the
             * settled frame is still the right one. */
            free(frames[kept - 1].pixels);
            frames[kept - 1] = f;
            f.pixels = NULL;
          }
        }
        free(f.pixels);
      } else if (mapped != 0) {
        break; /* gone (or unmapped) before it settled */
      }
    }
    nanosleep(&pause, NULL);
  }
  if (mapped == 0) {
    printf("{\"mapped\": null, \"painted\": null, \"frames\": []}\n");
    return 1;
  }
  const Frame *first = &frames[0], *settled = &frames[kept - 1];
  int blank = one_colour(settled);
  double painted = 0, settled_look = 0;
  printf("{\"mapped\": %.6f, \"blank\": %s, \"frames\": [", mapped, blank ? "true" : "false");
  for (int i = 0; i < kept; i++) {
    const Frame *f = &frames[i];
    double drawn = 0, look = 0;
    if (f->w == first->w && f->h == first->h && f->w == settled->w && f->h == settled->h) {
      long content = 0, changed = 0, shown = 0;
      for (long p = 0; p < (long)f->w * f->h; p++) {
        if (match(settled->pixels + 3 * p, first->pixels + 3 * p)) continue;
        content++;
        if (!match(f->pixels + 3 * p, first->pixels + 3 * p)) changed++;
        if (match(f->pixels + 3 * p, settled->pixels + 3 * p)) shown++;
      }
      drawn = content ? (double)changed / (double)content : 1.0;
      look = content ? (double)shown / (double)content : 1.0;
    }
    printf("%s[%.6f, %.4f, %.4f]", i ? ", " : "", f->at, drawn, look);
    if (!blank && painted == 0 && drawn >= 0.95 && !one_colour(f)) painted = f->at;
    if (!blank && settled_look == 0 && look >= 0.95) settled_look = f->at;
  }
  printf("], \"painted\": ");
  if (painted != 0)
    printf("%.6f", painted);
  else
    printf("null");
  printf(", \"settled_look\": ");
  if (settled_look != 0)
    printf("%.6f}\n", settled_look);
  else
    printf("null}\n");
  for (int i = 0; i < kept; i++) free(frames[i].pixels);
  XCloseDisplay(d);
  return 0;
}
