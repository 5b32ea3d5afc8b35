// first_paint_bench <quillmark> [runs]
//
// Time to first content: from the start of a program to the first moment its window shows a
// drawn page (below the menu bar, more than two colours), watched from outside through the X
// server, for the application and for a bare WebKitGTK window showing a local page, run in
// turn on the same display. Prints the median of each and their ratio (goal: at most 1.3).
// Needs DISPLAY (for instance under xvfb-run -s "-screen 0 1400x900x24").
//
// `first_paint_bench --bare <page.html>` is the bare window itself.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int bare_window(const char* page) {
  gtk_init(NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  char* uri = g_filename_to_uri(page, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}

// Distinct colours among a sample of the window's pixels below its first 40 rows.
static int colours_below_menu(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 300 ||
      a.height < 300)
    return 0;
  XImage* img = XGetImage(d, w, 0, 40, a.width, a.height - 40, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long seen[4];
  int n = 0;
  for (int y = 0; y < img->height && n < 4; y += 4)
    for (int x = 0; x < img->width && n < 4; x += 4) {
      unsigned long p = XGetPixel(img, x, y);
      int known = 0;
      for (int i = 0; i < n; ++i) known |= seen[i] == p;
      if (!known) seen[n++] = p;
    }
  XDestroyImage(img);
  return n;
}

static int ignore_x_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;  // windows come and go while they are looked at
}

// Milliseconds from the start of `argv` to its first drawn page; -1 when none came in 60 s.
static double first_content(char* const argv[], const char* data_dir) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no X display\n");
    exit(2);
  }
  XSetErrorHandler(ignore_x_errors);
  const double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUILLMARK_DATA_DIR", data_dir, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  double found = -1;
  while (now_ms() - start < 60000 && found < 0) {
    Window root_ret, parent, *kids = NULL;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && found < 0; ++i)
        if (colours_below_menu(d, kids[i]) > 2) found = now_ms() - start;
      if (kids) XFree(kids);
    }
    if (found < 0) usleep(5000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  XCloseDisplay(d);
  return found;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--bare") == 0) return bare_window(argv[2]);
  if (argc < 2) {
    fprintf(stderr, "usage: first_paint_bench <quillmark> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 9;
  char work[] = "/tmp/first-paint-XXXXXX";
  if (!mkdtemp(work)) return 2;
  char page[512], data[512], settings[1200], self[4096];
  snprintf(page, sizeof page, "%s/page.html", work);
  snprintf(data, sizeof data, "%s/data", work);
  FILE* f = fopen(page, "w");
  fputs("<!doctype html><html><body style='margin:0;font:15px sans-serif;background:#f6f6f4'>"
        "<div style='padding:24px'><h1>A local page</h1><p>Some words to draw.</p>"
        "<div style='width:300px;height:120px;background:#3a6ea5'></div></div></body></html>",
        f);
  fclose(f);
  // The first-use introduction has been seen, as for a returning user.
  snprintf(settings, sizeof settings, "mkdir -p '%s' && echo '{\"settings\":{\"onboarded\":true}}' > '%s/settings.json'", data, data);
  if (system(settings) != 0) return 2;
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 2;
  self[len] = '\0';
  char* app_argv[] = {argv[1], NULL};
  char* bare_argv[] = {self, "--bare", page, NULL};
  double* app = calloc(runs, sizeof(double));
  double* bare = calloc(runs, sizeof(double));
  (void)first_content(bare_argv, data);  // warms the file cache for both
  (void)first_content(app_argv, data);
  for (int i = 0; i < runs; ++i) {
    bare[i] = first_content(bare_argv, data);
    app[i] = first_content(app_argv, data);
    printf("run %d: bare web view %.0f ms, application %.0f ms\n", i + 1, bare[i], app[i]);
    fflush(stdout);
  }
  qsort(app, runs, sizeof(double), by_value);
  qsort(bare, runs, sizeof(double), by_value);
  const double a = app[runs / 2], b = bare[runs / 2];
  printf("median time to first content: bare web view %.0f ms, application %.0f ms, ratio %.2f "
         "(goal <= 1.3)\n", b, a, a / b);
  return 0;
}
