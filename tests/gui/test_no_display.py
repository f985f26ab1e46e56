"""Without a display there is no window: an error line and exit status 1."""
import subprocess

from conftest import BUILD


def test_no_display_is_an_error():
    result = subprocess.run([str(BUILD / "kesto-receiver")], env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr == "Error: cannot open a window: X11: The DISPLAY environment variable is missing\n"
