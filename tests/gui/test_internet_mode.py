"""Internet mode in the window, as a person uses it: the real kesto-receiver
under Xvfb signs in to the test Tolvar service with what was typed into its
fields and shows the pairing card; a QR reader decodes the pairing URI from
the screenshot and the simulated phone joins with the code it carries, agrees
a key and sends a file; the card then shows the channel fingerprint and the
file is listed on the Receive tab. A refused sign-in shows its error in red
and gives the buttons back at once."""
import json
import re
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

from screen import (ACCENT, CARD, ERROR, MUTED, OK, PANEL, TEXT, WELL, consecutive_runs, dejavu_ink_shift,
                    dejavu_layout_width, qr_texts)

# The test service and the simulated phone are the integration tests' own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))
from tolvar_phone import Phone  # noqa: E402
from tolvar_service import TEST_APP_KEY, TolvarService  # noqa: E402

EMAIL = "desk@example.org"
PASSWORD = "correct horse battery staple"
LIFETIME_SECONDS = 300  # "valid 5 min"
PHOTO = ("IMG_0001.HEIC", bytes(range(256)) * 1200)
# Generous: two cores shared with builds. Only a failing test waits this long.
WAIT_SECONDS = 30

TOP_BAR_HEIGHT = 54
TAB_EDGE_Y = 18  # inside the tabs, above their labels
CARD_COLUMN = 30  # inside every card frame, clear of its rounded corners
MARGIN = 20  # the central area's inner margin, left and right
WHITE = (255, 255, 255)  # the QR image's light modules and quiet zone; nothing else is this white
QR_SIDE = 180
FIELD_WIDTH = 320
DISABLED_ALPHA = 0.6  # the toolkit's default for disabled widgets
STATUS_SIZE = 12.5
WAITING = "Waiting for the iPhone to enter the code\u2026"
FINISHED = "Session finished."


# What the screen shows.

def frames(shot):
    """Card frames of the central area, top to bottom."""
    return [run for run in shot.runs_down(CARD_COLUMN, CARD, TOP_BAR_HEIGHT) if run[1] - run[0] > 20]


def tab_fills(shot):
    """The lit (current) mode tab's fill in the top bar, as x ranges."""
    return [run for run in shot.runs_across(TAB_EDGE_Y, CARD, 600) if run[1] - run[0] > 20]


def card_box(shot, frame):
    """A card's inside, clear of its rounded corners."""
    return (CARD_COLUMN, frame[0], shot.width - CARD_COLUMN, frame[1])


def card_middle(shot, frame) -> float:
    """The horizontal middle of a card, from its fill across its top padding."""
    [fill] = [run for run in shot.runs_across(frame[0] + 4, CARD) if run[1] - run[0] > 200]
    return (fill[0] + fill[1]) / 2


def ink_box(pixels):
    """The box (x0, y0, x1, y1) around ink pixels."""
    xs, ys = [x for x, _ in pixels], [y for _, y in pixels]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def column_groups(pixels) -> list[tuple[int, int]]:
    """Stretches [x0, x1) of consecutive screen columns that hold ink."""
    return consecutive_runs(x for x, _ in pixels)


def dimmed(color, background):
    return tuple(round(b + (c - b) * DISABLED_ALPHA) for c, b in zip(color, background))


def widget_state(shot, color, box) -> str | None:
    """"enabled" when `color` shows at full strength in box, "disabled" when
    only at the strength of a disabled widget, None when it is not there."""
    if shot.count(color, box, tolerance=30) > 20:
        return "enabled"
    if shot.count(dimmed(color, CARD), box, tolerance=4) > 20:
        return "disabled"
    return None


def near(shot, color, box, tolerance=3) -> list[tuple[int, int]]:
    """The pixels (x, y) of box within `tolerance` of `color` on every channel."""
    x0, y0, x1, y1 = box
    return [(x, y) for y in range(y0, y1) for x in range(x0, x1)
            if all(abs(a - b) <= tolerance for a, b in zip(shot.at(x, y), color))]


def field_boxes(shot, frame):
    """The text fields of a card, top to bottom, as boxes (x0, y0, x1, y1):
    long stretches of the well colour give their sides, and the column just
    inside their right side, which text reaches only in a full field, their
    tops and bottoms."""
    wells = {run for y in range(*frame) for run in shot.runs_across(y, WELL, CARD_COLUMN) if run[1] - run[0] >= 200}
    if not wells:
        return []
    right = max(x1 for _, x1 in wells)
    left = min(x0 for x0, x1 in wells if x1 == right)
    return [(left, y0, right, y1) for y0, y1 in shot.runs_down(right - 3, WELL, *frame) if y1 - y0 > 10]


class InternetCard:
    """Where the internet card's fields and buttons are, found once on its
    first screenshot; the card stays at the top of the view."""

    def __init__(self, shot):
        [self.frame] = frames(shot)
        self.fields = field_boxes(shot, self.frame)
        assert len(self.fields) == 3, f"Server, Email and Password fields: {self.fields}"
        self.button_row = (CARD_COLUMN, self.fields[-1][3] + 4, shot.width - CARD_COLUMN, self.frame[1])
        fill = near(shot, dimmed(ACCENT, CARD), self.button_row) or near(shot, ACCENT, self.button_row)
        assert fill, "the filled \"Sign in & get pairing code\" button"
        self.sign_in = ink_box(fill)
        # "Create account & get code" is drawn in the card's own colour: only its label shows.
        x0, y0, x1, y1 = self.sign_in
        self.create_account = (x1 + 2, y0, x1 + 260, y1)

    def buttons(self, shot) -> tuple[str | None, str | None]:
        """The states of "Sign in & get pairing code" (its fill) and of
        "Create account & get code" (its label)."""
        return widget_state(shot, ACCENT, self.sign_in), widget_state(shot, TEXT, self.create_account)

    def field_ink(self, shot, index):
        x0, y0, x1, y1 = self.fields[index]
        return shot.ink(TEXT, WELL, (x0 + 2, y0 + 2, x1 - 2, y1 - 2))

    def status_box(self, shot, frames_now):
        """Under the last card: where the status line is drawn."""
        bottom = frames_now[-1][1]
        return MARGIN, bottom + 2, shot.width - MARGIN, min(bottom + 60, shot.height)


def centre(box) -> tuple[int, int]:
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def pairing_qr(shot):
    """The QR image's box inside the pairing card, the second card, once drawn."""
    shown = frames(shot)
    if len(shown) < 2:
        return None
    box = shot.bounds(WHITE, card_box(shot, shown[1]))
    return box if box and box[2] - box[0] > QR_SIDE * 0.9 else None


def pairing_uri(server: str, code: str) -> str:
    return f"tolvar://pair?server={urllib.parse.quote(server.rstrip('/'), safe='')}&code={code}"


def fingerprint_line(shot):
    """Green ink in the pairing card under the QR image."""
    shown = frames(shot)
    qr = pairing_qr(shot)
    if qr is None:
        return []
    return shot.ink(OK, CARD, (CARD_COLUMN, qr[3], shot.width - CARD_COLUMN, shown[1][1]))


def assert_width(pixels, text: str, em_pixels: float, what: str):
    """Ink as wide as the text at that size, give or take the anti-aliasing
    of the first and last column."""
    x0, _, x1, _ = ink_box(pixels)
    expected = dejavu_layout_width(text, em_pixels)
    assert abs((x1 - x0) - expected) <= 2, \
        f"{what} is {x1 - x0} pixels wide, {text!r} in DejaVu Sans at {em_pixels} is {expected:.1f}"


def shows_status(shot, card, text: str) -> bool:
    """The status line reads `text`, in COLOR_MUTED, as far as its width tells."""
    pixels = shot.ink(MUTED, PANEL, card.status_box(shot, frames(shot)))
    if not pixels:
        return False
    x0, _, x1, _ = ink_box(pixels)
    return abs((x1 - x0) - dejavu_layout_width(text, STATUS_SIZE)) <= 2


def assert_centred(shot, frame, pixels_or_box, what: str, text: str = "", em_pixels: float = 0):
    """The middle of an image, or of a text's advance when `text` names what the ink
    reads, lies in the middle of its card."""
    box = ink_box(pixels_or_box) if isinstance(pixels_or_box, list) else pixels_or_box
    middle = (box[0] + box[2]) / 2
    if text:
        middle -= dejavu_ink_shift(text, em_pixels)
    assert abs(middle - card_middle(shot, frame)) <= 2, f"{what} is centred in its card"


# Driving the window.

def type_into(app, field, text: str):
    """Replaces a field's whole text with `text`, typed as a person would."""
    app.click(*centre(field))
    app.select_all()
    app.xdotool("type", "--delay", "40", text)


def fill_in(app, card, server: str) -> tuple[str | None, str | None]:
    """Types the three fields; the buttons' states seen while the password
    was still missing."""
    server_field, email_field, password_field = card.fields
    type_into(app, server_field, server)
    type_into(app, email_field, EMAIL)
    shot = app.wait_for("tolvar-typed-email", lambda s: len(card.field_ink(s, 1)) > 30)
    without_password = card.buttons(shot)
    type_into(app, password_field, PASSWORD)
    return without_password


def wait_until(condition, what: str):
    deadline = time.monotonic() + WAIT_SECONDS
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {WAIT_SECONDS} s"
        time.sleep(0.1)


@pytest.fixture
def service():
    tolvar = TolvarService(code_lifetime=LIFETIME_SECONDS).start()
    tolvar.add_account(EMAIL, PASSWORD)
    yield tolvar
    tolvar.stop()


@pytest.fixture
def app(service, start_receiver):
    """A receiver showing the Tolvar tab. Its settings name no service, so the
    Server field starts with the default one. Set up after the service, so
    that it stops before it."""
    app = start_receiver(extra_env={"KESTO_APP_KEY": TEST_APP_KEY})
    shot = app.wait_for("tolvar-0-receive-tab", lambda s: len(tab_fills(s)) == 1 and len(frames(s)) >= 2)
    [receive_tab] = tab_fills(shot)
    app.receive_tab = receive_tab
    app.click(receive_tab[1] + 8 + 15, TOP_BAR_HEIGHT // 2)
    shot = app.wait_for("tolvar-0-tolvar-tab",
                        lambda s: len(frames(s)) == 1 and tab_fills(s) and tab_fills(s)[0][0] > receive_tab[1])
    assert tab_fills(shot)[0][0] > receive_tab[1], "the Tolvar tab, right of Receive, is lit"
    app.card = InternetCard(shot)
    return app


def test_sign_in_pairs_with_the_qr_code_and_receives(app, service):
    card = app.card
    assert all(abs((x1 - x0) - FIELD_WIDTH) <= 1 for x0, _, x1, _ in card.fields), \
        f"the fields are {FIELD_WIDTH} points wide: {card.fields}"
    assert len(card.field_ink(app.shot("tolvar-1-start"), 0)) > 30, "the default service in the Server field"

    without_password = fill_in(app, card, service.url)
    assert without_password == ("disabled", "disabled"), "no password, no start"
    shot = app.wait_for("tolvar-1-filled", lambda s: card.buttons(s) == ("enabled", "enabled"))
    assert card.buttons(shot) == ("enabled", "enabled")
    # Masked: a row of stars, much lower than the e-mail's letters. Lines of
    # ink across many stars leave out the text cursor, one column of it.
    email_ink = ink_box(card.field_ink(shot, 1))
    password_ink = card.field_ink(shot, 2)
    star_lines = [y for y in {y for _, y in password_ink} if sum(1 for _, v in password_ink if v == y) > 4]
    assert star_lines, "the password field shows its stars"
    assert max(star_lines) - min(star_lines) + 1 < 0.7 * (email_ink[3] - email_ink[1]), "the password is masked"

    app.click(*centre(card.sign_in))
    shot = app.wait_for("tolvar-2-pairing-card", lambda s: pairing_qr(s) is not None, WAIT_SECONDS)
    qr = pairing_qr(shot)
    assert qr, "the pairing card with its QR image"
    [login] = service.requests_to("/login")
    assert (login.json()["email"], login.json()["password"]) == (EMAIL, PASSWORD), "what was typed"
    _, pairing = frames(shot)
    assert card.buttons(shot) == ("disabled", "disabled"), "no second attempt while one runs"

    # The QR code: 180 points, centred, and what a reader decodes from the screen.
    assert (qr[2] - qr[0], qr[3] - qr[1]) == (QR_SIDE, QR_SIDE), f"the QR image is at {qr}"
    assert_centred(shot, pairing, qr, "the QR image")
    [uri] = qr_texts(shot.path)
    code = uri.rpartition("&code=")[2]
    assert re.fullmatch("[A-Z2-9]{6}", code), uri
    assert uri == pairing_uri(service.url, code)
    assert not service.code_expired(code), "a code the service issued"

    # Over the QR image its heading, under it the code spelled out at 42 points, then its lifetime.
    heading = shot.ink(MUTED, CARD, (CARD_COLUMN, pairing[0], shot.width - CARD_COLUMN, qr[1]))
    heading_text = "SCAN WITH THE iOS APP \u2014 or type the code"
    assert_width(heading, heading_text, 11, "the card's heading")
    assert_centred(shot, pairing, heading, "the card's heading", heading_text, 11)
    spelled = shot.ink(ACCENT, CARD, (CARD_COLUMN, qr[3], shot.width - CARD_COLUMN, pairing[1]))
    groups = column_groups(spelled)
    assert len(groups) == len(code), f"one group of ink per character: {groups}"
    assert min(b[0] - a[1] for a, b in zip(groups, groups[1:])) >= 9, "a space between the characters"
    assert_width(spelled, " ".join(code), 42, "the spelled-out code")
    assert_centred(shot, pairing, spelled, "the spelled-out code", " ".join(code), 42)
    validity = shot.ink(MUTED, CARD, (CARD_COLUMN, ink_box(spelled)[3] + 8, shot.width - CARD_COLUMN, pairing[1]))
    assert_width(validity, "valid 5 min", 11, "the validity line")
    assert_centred(shot, pairing, validity, "the validity line", "valid 5 min", 11)
    assert not fingerprint_line(shot), "no fingerprint before the key exchange"
    shot = app.wait_for("tolvar-2-waiting", lambda s: shows_status(s, card, WAITING))
    assert shows_status(shot, card, WAITING)
    assert shot.count_blended(ERROR, PANEL, card.status_box(shot, frames(shot))) == 0

    # Looking at the Receive tab meanwhile changes nothing: back on Tolvar, the same card.
    app.click(app.receive_tab[0] + 10, TOP_BAR_HEIGHT // 2)
    app.wait_for("tolvar-2-receive-tab-meanwhile", lambda s: tab_fills(s) == [app.receive_tab])
    app.click(app.receive_tab[1] + 8 + 15, TOP_BAR_HEIGHT // 2)
    shot = app.wait_for("tolvar-2-back-on-tolvar", lambda s: pairing_qr(s) is not None)
    assert pairing_qr(shot) == qr
    assert qr_texts(shot.path) == [uri], "the same code"

    # The phone scans the code, joins and agrees a key: the card adds the fingerprint.
    wait_until(lambda: service.relay_connections, "receiver on the relay")
    with Phone(service.url, code, TEST_APP_KEY) as phone:
        phone.join()
        fingerprint = phone.handshake()
        shot = app.wait_for("tolvar-3-fingerprint", lambda s: len(fingerprint_line(s)) > 30, WAIT_SECONDS)
        green = fingerprint_line(shot)
        assert len(green) > 30, "the channel fingerprint in green"
        assert ink_box(green)[1] > ink_box(validity)[3], "under the validity line"
        fingerprint_text = f"Channel fingerprint  {fingerprint}  \u2014 must match the iPhone"
        assert_width(green, fingerprint_text, 13, "the fingerprint line")
        assert_centred(shot, pairing, green, "the fingerprint line", fingerprint_text, 13)

        answers = [json.loads(answer) for answer in phone.send_files([PHOTO])]
    name, content = PHOTO
    assert answers[0]["t"] == "WELCOME"
    assert answers[1]["ok"] is True
    assert answers[2]["verified"] == 1

    # The session's end frees the buttons; the card stays with its fingerprint.
    shot = app.wait_for("tolvar-4-session-finished",
                        lambda s: card.buttons(s) == ("enabled", "enabled") and shows_status(s, card, FINISHED),
                        WAIT_SECONDS)
    assert card.buttons(shot) == ("enabled", "enabled")
    assert shows_status(shot, card, FINISHED)
    assert pairing_qr(shot) == qr and fingerprint_line(shot) == green
    app.shot("tolvar-pairing-card")  # the picture of internet mode

    saved = json.loads(app.settings.read_text())
    assert (saved["tol_url"], saved["tol_email"]) == (service.url, EMAIL)
    assert PASSWORD not in app.settings.read_text()

    # The Receive tab lists the file, verified, and it is on disk.
    app.click(app.receive_tab[0] + 10, TOP_BAR_HEIGHT // 2)
    shot = app.wait_for("tolvar-5-receive-tab", lambda s: len(frames(s)) == 4)
    listening, destination, row, validation = frames(shot)
    assert shot.count_blended(OK, CARD, card_box(shot, row)) > 10, "the file's row is green"
    assert shot.count_blended(ERROR, CARD, card_box(shot, row)) == 0
    assert (app.inbox / name).read_bytes() == content


def test_refused_sign_in_shows_the_error_and_gives_the_buttons_back(app, service):
    card = app.card
    service.refuse_sign_in()
    fill_in(app, card, service.url)
    app.wait_for("tolvar-6-filled", lambda s: card.buttons(s) == ("enabled", "enabled"))

    def refused(shot):
        shown = frames(shot)
        return len(shown) == 1 and shot.count_blended(ERROR, PANEL, card.status_box(shot, shown)) > 30 \
            and card.buttons(shot) == ("enabled", "enabled")

    app.click(*centre(card.sign_in))
    shot = app.wait_for("tolvar-6-refused", refused, WAIT_SECONDS)
    assert len(frames(shot)) == 1, "no pairing card"
    status = card.status_box(shot, frames(shot))
    assert shot.count_blended(ERROR, PANEL, status) > 30, "the error in red"
    assert shot.count_blended(MUTED, PANEL, status) == 0
    assert card.buttons(shot) == ("enabled", "enabled"), "the buttons are back"
    assert (len(service.requests_to("/login")), len(service.requests_to("/register"))) == (1, 0)

    # Both buttons work again, without touching the fields.
    app.click(card.create_account[0] + 40, (card.create_account[1] + card.create_account[3]) // 2)
    wait_until(lambda: service.requests_to("/register"), "/register after \"Create account & get code\"")
    app.wait_for("tolvar-7-refused-again", refused, WAIT_SECONDS)
    app.click(*centre(card.sign_in))
    wait_until(lambda: len(service.requests_to("/login")) == 2, "second /login")
    shot = app.wait_for("tolvar-8-refused-third", refused, WAIT_SECONDS)
    assert refused(shot)
    assert (len(service.requests_to("/login")), len(service.requests_to("/register"))) == (2, 1)
    assert service.requests_to("/register")[0].json()["email"] == EMAIL
