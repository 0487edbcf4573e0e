#!/usr/bin/python3
"""Channel throughput from the back end into the page, through the real application.

Starts the application (release build when there is one) under Xvfb with --automation, pours
bytes into a channel from a back-end thread (automation_flood) and measures in the page, from
the call to the last byte, how fast they arrive decoded; then times small writes (a keystroke
echo: automation_echo) from the call to their arrival. Prints one line per measurement.

    scripts/bench/channel_bench.py [--app PATH] [--megabytes N]
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

FLOOD_JS = """
const [total, chunk, check, done] = arguments;
const id = 900000 + Math.floor(Math.random() * 1000);
let got = 0, bad = -1, calls = 0;
const orig = window.__zd.chan;
const t0 = performance.now();
window.__zd.chan = function (i, b64) {
  if (i !== id) return orig.apply(this, arguments);
  const bytes = Uint8Array.fromBase64(b64);
  calls++;
  if (check) {
    for (let k = 0; k < bytes.length; k++)
      if (bytes[k] !== (got + k) % 251) { if (bad < 0) bad = got + k; break; }
  }
  got += bytes.length;
  if (got >= total) {
    window.__zd.chan = orig;
    done({got, bad, calls, ms: performance.now() - t0});
  }
};
window.webkit.messageHandlers.zd.postMessage(
    {cmd: "automation_flood", args: {onData: {__channel__: id}, total, chunk}});
"""

ECHO_JS = """
const [rounds, done] = arguments;
const id = 800000 + Math.floor(Math.random() * 1000);
const orig = window.__zd.chan;
const times = [];
let t0 = 0, n = 0;
function next() {
  if (n === rounds) { window.__zd.chan = orig; done(times); return; }
  n++;
  t0 = performance.now();
  window.webkit.messageHandlers.zd.postMessage(
      {cmd: "automation_echo", args: {onData: {__channel__: id}, text: "x"}});
}
window.__zd.chan = function (i, b64) {
  if (i !== id) return orig.apply(this, arguments);
  times.push(performance.now() - t0);
  setTimeout(next, 2);
};
next();
"""


def flood(app, total, chunk, check=False):
    """Bytes per second into the page for `total` bytes sent in `chunk`-sized writes."""
    r = app.driver.execute_async_script(FLOOD_JS, total, chunk, check)
    if r["got"] != total or r["bad"] >= 0:
        raise SystemExit(f"channel data damaged: {r}")
    return r


def main():
    ap = argparse.ArgumentParser()
    release = os.path.join(ROOT, "build", "release", "app", "zavikterm")
    ap.add_argument("--app", default=release if os.path.exists(release) else None)
    ap.add_argument("--megabytes", type=int, default=256)
    a = ap.parse_args()

    app = harness.AppSession(binary=a.app)
    try:
        print(f"application: {app.binary}")
        total = a.megabytes << 20
        flood(app, 8 << 20, 65536)  # warm up the page's JIT
        for chunk in (4096, 65536, 1 << 20):
            r = flood(app, total, chunk)
            mbs = r["got"] / (r["ms"] / 1000) / 1e6
            print(f"bulk  {a.megabytes} MiB in {chunk:>7}-byte writes: {mbs:7.1f} MB/s "
                  f"({r['calls']} page calls, {r['got'] / r['calls'] / 1024:.0f} KiB each)")
        r = flood(app, 16 << 20, 65536, check=True)
        print(f"check 16 MiB in 65536-byte writes: intact and in order ({r['calls']} page calls)")
        times = app.driver.execute_async_script(ECHO_JS, 200)
        times.sort()
        print(f"small write (1 byte) call-to-arrival: median {statistics.median(times):.2f} ms, "
              f"95th {times[int(len(times) * 0.95)]:.2f} ms, max {times[-1]:.2f} ms over {len(times)}")
    finally:
        app.close()


if __name__ == "__main__":
    main()
