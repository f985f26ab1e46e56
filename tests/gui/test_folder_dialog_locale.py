"""The folder dialog's toolkit starts on the window thread while sessions run on others: it
must leave the process locale alone. A receiver of its own on a display of its own, so that
its window is the only one to find."""
import subprocess

from conftest import Receiver
from test_window import frames, open_folder_dialog

SETLOCALE_LOGGER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

/* Every call that sets a locale, as "category locale" lines. */
char *setlocale(int category, const char *locale) {
  static char *(*real)(int, const char *);
  if (!real) real = (char *(*)(int, const char *))dlsym(RTLD_NEXT, "setlocale");
  const char *path = getenv("KESTO_SETLOCALE_LOG");
  if (locale && path) {
    FILE *log = fopen(path, "a");
    if (log) {
      fprintf(log, "%d %s\n", category, locale);
      fclose(log);
    }
  }
  return real(category, locale);
}
"""


def test_the_folder_dialog_leaves_the_process_locale_alone(display, tmp_path):
    # Sessions on other threads read the locale while the window thread opens the dialog:
    # starting the dialog's toolkit must not set it.
    source = tmp_path / "setlocale_logger.c"
    source.write_text(SETLOCALE_LOGGER)
    logger = tmp_path / "setlocale_logger.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", logger, source, "-ldl"], check=True)
    calls = tmp_path / "setlocale.log"
    calls.touch()
    app_folder = tmp_path / "app"
    app_folder.mkdir()
    app = Receiver(app_folder, display, {"LD_PRELOAD": str(logger), "KESTO_SETLOCALE_LOG": str(calls),
                                         "LANG": "C.UTF-8"})
    try:
        app.park_pointer()
        app.wait_for("10-locale-before-change", lambda s: len(frames(s)) >= 2)
        before = calls.read_text()
        open_folder_dialog(app, "10-locale-before-change")
        assert calls.read_text() == before
    finally:
        app.stop()
