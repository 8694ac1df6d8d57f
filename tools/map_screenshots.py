#!/usr/bin/env python3.12
"""Opens the live map view in a headless Chromium and saves screenshots at three moments of a
drive: under way, close to a turn, and arrived.

    map_screenshots.py --url http://127.0.0.1:8765/ --out DIR [--duration S]

Needs chromium and chromedriver (CORVANE_CHROMIUM, CORVANE_CHROMEDRIVER or on PATH).
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import webdriver  # noqa: E402

# The page's newest drawn state and what it shows, as the moments are judged by.
STATE_JS = """
const v = window.mapview;
if (!v || !v.lastState) return null;
return {status: v.status, state: v.lastState, banner: document.getElementById('banner-distance').textContent,
        text: document.getElementById('banner-text').textContent};
"""


def _moving(p):
    s = p["state"]
    return p["status"] == "live" and (s.get("speed") or 0) > 5.0 and s.get("nextManeuverDistance", 0) > 30


def _near_turn(p):
    s = p["state"]
    return p["status"] == "live" and s.get("nextManeuverType") == "turn" and 0 < s.get("nextManeuverDistance", 0) <= 25


def _arrived(p):
    s = p["state"]
    return (p["status"] == "live" and s.get("nextManeuverType") == "arrive"
            and s.get("nextManeuverDistance", 1) < 1.0 and not (s.get("speed") or 0))


MOMENTS = [("1-moving", _moving), ("2-near-turn", _near_turn), ("3-arrived", _arrived)]


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--duration", type=float, default=0.0, help="seconds to watch (default: until all are taken)")
    parser.add_argument("--mode", choices=("north", "heading"), default="north")
    args = parser.parse_args(argv)
    if webdriver.find_programs() is None:
        print("screenshots: chromium or chromedriver is not installed; none taken", flush=True)
        return 1
    os.makedirs(args.out, exist_ok=True)
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    taken = {}
    browser = None
    try:
        browser = webdriver.Browser.start(1024, 768)
        browser.get(args.url + ("&" if "?" in args.url else "?") + "mode=" + args.mode)
        started = time.monotonic()
        while len(taken) < len(MOMENTS) and (args.duration <= 0 or time.monotonic() - started < args.duration):
            page = browser.execute(STATE_JS)
            if page:
                for name, moment in MOMENTS:
                    if name not in taken and moment(page):
                        path = browser.screenshot(os.path.join(os.path.abspath(args.out), name + ".png"))
                        taken[name] = path
                        print("screenshots: %s: %s | %s %s" % (path, page["status"], page["banner"], page["text"]), flush=True)
            time.sleep(0.1)
    except Stop:
        pass
    except (OSError, webdriver.WebDriverError) as exc:
        print("screenshots: %s" % exc, flush=True)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if browser:
            browser.close()
    missing = [name for name, _ in MOMENTS if name not in taken]
    if missing:
        print("screenshots: not reached: %s" % ", ".join(missing), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
