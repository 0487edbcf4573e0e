#!/usr/bin/python3
"""Terminal pane speed in the real application, driven through WebKitWebDriver.

Measures, on a local-shell tab:
  - key to painted echo: from the keydown reaching the page until the echoed
    character is on screen (median and p95 of repeated single keys);
  - for a table of burst sizes (1, 4, 16 and 64 MB by default) of plain and of
    coloured log lines: the time until `cat` of the file is followed by the
    next prompt on screen (the final screen) and the rate that makes, against
    the same bytes read raw from a pseudo-terminal (the peer, best of three),
    and the gaps between animation frames meanwhile (median, 95th percentile,
    longest);
  - under `yes`: how long Ctrl-C takes to show the prompt again, and the
    longest gap between animation frames meanwhile (interface responsiveness);
  - resident memory of the application and its web processes with four idle
    SSH tabs to a loopback sshd, after 5,000 lines of output in each.

Run: scripts/bench/web_terminal.py [--app build/release/app/zavikterm] [--sizes 1,4,16,64]
        [--lines plain,colour] [--compositing on|off|auto] [--skip-memory] [--trace] [--timeline] [--paint on|off]
(--trace adds, per burst, the page's side of it: the channel scripts the bridge delivered and the
time spent in them, the acknowledgements and the wait from each to the next script, and the
slices the terminal parsed with the widget's own time on them; --timeline lists each of them in
time order, which shows where the page waited)
(--paint off turns the terminal's highlighting and prompt colouring off for the run, which shows
what the painting and the colour sequences it adds cost the page)
(the application starts under its own Xvfb display, as in the whole-flow tests,
which turn compositing off; "auto" leaves the choice to the application, as on a
user's desktop: compositing on with a GPU, off where GL can only run in software)
"""
import argparse
import os
import pty
import re
import select
import shutil
import statistics
import struct
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import AppSession  # noqa: E402
from ui_helpers import Sshd, Ui, process_tree, wait_for  # noqa: E402

PROMPT = "ZDB$ "


# Page-side helpers: the active terminal's rows as text, a watcher that resolves once a text
# is on screen (checked when the renderer changes the rows, so the watching costs no layout),
# and a frame-gap recorder.
HELPERS = r"""
window.__bench = {
  el() { const t = [...document.querySelectorAll('[data-testid="terminal"]')].find(e => e.offsetParent);
         return t && t.querySelector('.xterm-rows'); },
  rows() { const e = __bench.el(); return e ? e.textContent : ''; },
  // Resolves once the frame that shows the change has been rendered: the renderer changes the
  // rows inside an animation-frame callback, and a message posted from there is handled right
  // after that frame's style, layout and paint. (A further requestAnimationFrame would wait for
  // the next frame as well and add up to one frame.) `done` also gets that later time.
  when(test, t0, done) {
    const fire = () => {
      const mc = new MessageChannel();
      mc.port1.onmessage = () => {
        const painted = performance.now() - t0;
        requestAnimationFrame(() => done(painted, performance.now() - t0));
      };
      mc.port2.postMessage(0);
    };
    if (test()) return requestAnimationFrame(fire);
    const mo = new MutationObserver(() => { if (test()) { mo.disconnect(); fire(); } });
    mo.observe(__bench.el(), { childList: true, subtree: true, characterData: true });
  },
  until(text, t0, done) { __bench.when(() => __bench.rows().includes(text), t0, done); },
  frames() { const g = { max: 0, last: performance.now(), on: true, gaps: [] };
    const f = () => { const n = performance.now(); g.gaps.push(n - g.last); g.max = Math.max(g.max, n - g.last); g.last = n; if (g.on) requestAnimationFrame(f); };
    requestAnimationFrame(f); return g; },
};
"""


def shell_ready(ui):
    ui.click("new-local-shell")
    [term] = ui.wait_connected(1)
    ui.d.execute_script(HELPERS)
    area = term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea")
    area.send_keys(f"PS1='{PROMPT}'; clear\n")
    wait_text(ui.d, PROMPT)
    return area


def wait_text(d, text, timeout=600):
    d.set_script_timeout(timeout)
    return d.execute_async_script(
        "const [text, done] = arguments; __bench.until(text, performance.now(), done);", text)


def key_latency(d, area, n=40):
    """Each key's time from its keydown in the page until its echo is painted."""
    out = []
    for i in range(n):
        ch = "abcdefghijklmnopqrstuvwxyz"[i % 26]
        d.execute_script("""
          const [ta, ch] = arguments;
          window.__lat = null;
          ta.addEventListener('keydown', () => {
            const before = __bench.rows().split(ch).length;
            __bench.when(() => __bench.rows().split(ch).length > before, performance.now(), (ms, next) => (window.__lat = [ms, next]));
          }, { once: true, capture: true });
        """, area, ch)
        area.send_keys(ch)
        end = time.time() + 5
        while time.time() < end:
            v = d.execute_script("return window.__lat")
            if v is not None:
                out.append(v)
                break
            time.sleep(0.005)
    area.send_keys("\x15")  # Control-U: drop the typed line
    return out


def raw_pty_rate(path):
    """Peer: the same `cat` through a pseudo-terminal, read as fast as possible."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat", path])
    got = 0
    t0 = time.perf_counter()
    while True:
        r, _, _ = select.select([fd], [], [], 5)
        if not r:
            break
        try:
            b = os.read(fd, 1 << 20)
        except OSError:
            break
        if not b:
            break
        got += len(b)
    dt = time.perf_counter() - t0
    os.waitpid(pid, 0)
    return got / dt / 1e6


def memory_kb(pid):
    """(resident, proportional) set size in kB."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for ln in f:
                if ln.startswith("Rss:"):
                    rss = int(ln.split()[1])
                elif ln.startswith("Pss:"):
                    pss = int(ln.split()[1])
    except OSError:
        pass
    return rss, pss


def by_region(pid):
    """Proportional size in kB per kind of mapping: malloc and JavaScript heaps (anonymous),
    shared buffers (memfd, shm, DRM: what compositing hands between processes), libraries,
    other files (fonts, caches)."""
    out = {"anon": 0, "shared": 0, "libs": 0, "files": 0}
    kind = "anon"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for ln in f:
                head = ln.split(None, 5)
                if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
                    name = head[5].strip() if len(head) > 5 else ""
                    if not name or name.startswith("[") and name != "[vdso]":
                        kind = "anon"
                    elif name.startswith(("/memfd:", "memfd:", "/dev/shm", "/SYSV", "/dev/dri")) or "(deleted)" in name:
                        kind = "shared"
                    elif re.search(r"\.so(\.|$)", name):
                        kind = "libs"
                    else:
                        kind = "files"
                elif ln.startswith("Pss:"):
                    out[kind] += int(ln.split()[1])
    except OSError:
        pass
    return out


def unique_kb(pids):
    """Resident size in kB of the processes together, each physical page counted once
    (shared libraries and buffers shared between them included once; needs root for pagemap)."""
    frames = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pm:
                span = None
                for ln in maps:
                    head = ln.split(None, 1)
                    if "-" in head[0] and not head[0].endswith(":"):
                        span = [int(x, 16) for x in head[0].split("-")]
                    elif ln.startswith("Rss:") and int(ln.split()[1]) and span:
                        pm.seek(span[0] // 4096 * 8)
                        raw = pm.read((span[1] - span[0]) // 4096 * 8)
                        for (e,) in struct.iter_unpack("<Q", raw):
                            if e >> 63 and e & ((1 << 55) - 1):
                                frames.add(e & ((1 << 55) - 1))
        except OSError:
            return None
    return len(frames) * 4


def ssh_memory(binary, env, lines=5000, tabs=4):
    """Four SSH tabs to the loopback server, each after `lines` lines of output, then idle."""
    sshd = Sshd()
    app = AppSession(binary=binary, env=env)
    d = app.driver
    try:
        ui = Ui(app)
        ui.create_vault()
        for i in range(tabs):
            app.invoke("session_save", {"session": {
                "id": "", "name": f"box {i + 1}", "kind": "ssh", "host": "127.0.0.1", "port": sshd.port, "user": "root",
                "auth": {"type": "key_file", "path": sshd.client_key, "passphrase": None}}})
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        for i in range(tabs):
            name = f"box {i + 1}"
            row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if name in (r.get_attribute("textContent") or "")), None), 30, name)
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", row)
            ActionChains(d).double_click(row).perform()
            if i == 0:
                ui.click("hostkey-accept")
            wait_for(lambda: len(ui.all("title-tab")) == i + 2, 60, f"tab {i + 1}")
            [term] = ui.wait_connected(1, 60)
            d.execute_script(HELPERS)
            area = term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea")
            area.send_keys(f"seq -f 'line %g: Dec 13 10:00:00 host sshd[4242]: Accepted publickey for deploy from 10.0.0.7' {lines}; echo END''MARK\n")
            wait_text(d, "ENDMARK", 120)
        apps = [p for p, c in process_tree(app.driver_proc.pid).items() if c.startswith(os.path.basename(app.binary)[:15])]
        root = min(apps)
        parts = {root: os.path.basename(app.binary)}
        parts.update({p: c for p, c in process_tree(root).items() if c.startswith("WebKit")})
        # Idle: the web process's collections and scavenging take 10-25 s to settle after output;
        # wait at least 30 s, then until the whole stops shrinking over 10 s (at most 90 s).
        t0 = time.monotonic()
        time.sleep(30)
        last = sum(memory_kb(p)[0] for p in parts)
        while time.monotonic() - t0 < 90:
            time.sleep(10)
            now = sum(memory_kb(p)[0] for p in parts)
            if last - now < 2048:
                break
            last = now
        print(f"settled after {time.monotonic() - t0:.0f} s idle")
        total_rss = total_pss = 0
        detail, regions = [], []
        for p, c in sorted(parts.items()):
            rss, pss = memory_kb(p)
            total_rss += rss
            total_pss += pss
            detail.append(f"{c} {rss / 1024:.0f}")
            regions.append(f"  {c}: Rss {rss / 1024:.0f} MB, Pss {pss / 1024:.0f} MB, of which "
                           + ", ".join(f"{k} {v / 1024:.0f}" for k, v in by_region(p).items()))
        print(f"memory, {tabs} idle SSH tabs after {lines} lines each: "
              f"{total_rss / 1024:.0f} MB resident ({total_pss / 1024:.0f} MB proportional); " + ", ".join(detail))
        print("\n".join(regions))
        uniq = unique_kb(parts)
        if uniq is not None:
            print(f"  together, each page once: {uniq / 1024:.0f} MB")
    finally:
        app.close()
        sshd.close()


PLAIN_LINE = "Dec 13 10:00:00 host sshd[4242]: Accepted publickey for deploy from 10.0.0.7 port 50022 ssh2\n"
COLOUR_LINE = ("\x1b[2mDec 13 10:00:00\x1b[0m host \x1b[36msshd[4242]\x1b[0m: Accepted publickey for \x1b[1mdeploy\x1b[0m"
               " from \x1b[33m10.0.0.7\x1b[0m port 50022 ssh2\n")


def write_burst(folder, mb, kind):
    path = os.path.join(folder, f"{kind}-{mb}.txt")
    line = COLOUR_LINE if kind == "colour" else PLAIN_LINE
    with open(path, "w") as f:
        f.write(line * (mb * 1024 * 1024 // len(line)))
    return path


def pct(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))] if sorted_values else 0.0


# Page-side trace of one burst: every channel script the bridge delivers (when, bytes, time spent
# in it: decoding and handing the bytes to the pane), every acknowledgement sent back (when, what),
# and every slice the pane's write queue reports parsed (when, bytes, the widget's own time on it),
# where the page build records those in window.__zdFlow.
TRACE = r"""
const z = window.__zd, ack = window.webkit.messageHandlers.zdack;
window.__tr = { chan: [], ack: [] };
window.__zdFlow = [];
if (!z.__traced) {
  const chan = z.chan;
  z.chan = (id, b64) => { const t = performance.now(); chan(id, b64);
    if (window.__tr) window.__tr.chan.push([t, b64.length * 3 / 4, performance.now() - t]); };
  const post = ack.postMessage.bind(ack);
  ack.postMessage = (m) => { if (window.__tr) window.__tr.ack.push([performance.now(), m]); return post(m); };
  z.__traced = true;
}
"""


def trace_report(tr, every=False):
    chan, acks, flow = tr["chan"], tr["ack"], tr["flow"] or []
    if not chan:
        return "  trace: no channel scripts"
    t0 = chan[0][0]
    span = max(c[0] + c[2] for c in chan) - t0
    in_chan = sum(c[2] for c in chan)
    sizes = sorted(c[1] for c in chan)
    out = [f"  bridge: {len(chan)} scripts over {span:.0f} ms, {sum(sizes) / 1e6:.2f} MB, "
           f"median {statistics.median(sizes) / 1024:.0f} KiB, {in_chan:.0f} ms inside them"]
    # round trip: from an acknowledgement until the next script arrives
    waits = []
    for t, _ in acks:
        nxt = next((c[0] for c in chan if c[0] > t), None)
        if nxt is not None:
            waits.append(nxt - t)
    waits.sort()
    ack_bytes = sorted(m[1] for _, m in acks if isinstance(m, list) and len(m) > 1)
    if waits:
        out.append(f"  acks: {len(acks)}, median {statistics.median(ack_bytes) / 1024 if ack_bytes else 0:.0f} KiB; "
                   f"ack to next script median {statistics.median(waits):.1f} ms, p95 {pct(waits, 0.95):.1f} ms")
    if flow:
        work = sorted(f[2] for f in flow if f[2] is not None)
        nbytes = sum(f[1] for f in flow)
        out.append(f"  parsed: {len(flow)} slices, {nbytes / 1e6:.2f} MB, median slice {statistics.median(sorted(f[1] for f in flow)) / 1024:.0f} KiB; "
                   + (f"widget time per slice median {statistics.median(work):.1f} ms, p95 {pct(work, 0.95):.1f} ms, "
                      f"sum {sum(work):.0f} ms ({nbytes / 1e3 / max(sum(work), 1e-3):.1f} MB/s while parsing)" if work else "untimed")
                   + f"; last slice done at {flow[-1][0] - t0:.0f} ms")
    if every:
        # one time line, in the page's milliseconds from the first script
        events = [(c[0], f"script in   {c[1]:8d} bytes, {c[2]:.0f} ms inside") for c in chan]
        events += [(f[0], f"parsed      {f[1]:8d} bytes" + (f", {f[2]:.0f} ms of the widget's" if f[2] is not None else ""))
                   for f in flow]
        events += [(t, f"acknowledged {m}") for t, m in acks]
        out += [f"    {t - t0:7.1f}  {text}" for t, text in sorted(events, key=lambda e: e[0])]
    return "\n".join(out)


def burst(d, area, path, trace=False, every=False):
    """`cat` of the file until the prompt after it is painted: (seconds, frame gaps in ms, the
    trace's summary or None)."""
    # The command is typed (and echoed key by key) first: the burst starts at Enter.
    command = f"cat {path}; echo END''MARK"
    area.send_keys(command)
    wait_text(d, command)
    if trace:
        d.execute_script(TRACE)
    d.execute_script("window.__g = __bench.frames();")
    t0 = time.perf_counter()
    area.send_keys("\n")
    wait_text(d, "ENDMARK")
    dt = time.perf_counter() - t0
    gaps = d.execute_script("__g.on = false; return __g.gaps;")
    report = trace_report(d.execute_script(
        "const r = { chan: __tr.chan, ack: __tr.ack, flow: window.__zdFlow }; window.__tr = null; window.__zdFlow = undefined; return r;"), every) if trace else None
    area.send_keys("clear\n")
    wait_text(d, PROMPT)
    return dt, sorted(gaps), report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=None)
    ap.add_argument("--sizes", default="1,4,16,64", help="burst sizes in MB, comma-separated")
    ap.add_argument("--lines", default="plain,colour", help="plain, colour or both, comma-separated")
    # auto: WEBKIT_DISABLE_COMPOSITING_MODE unset, so the application decides as on a user's desktop
    ap.add_argument("--compositing", choices=("on", "off", "auto"), default="off")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--trace", action="store_true", help="after each burst, what the bridge, acknowledgements and parsing took")
    ap.add_argument("--timeline", action="store_true", help="--trace, and every script, slice and acknowledgement in time order")
    ap.add_argument("--paint", choices=("on", "off"), default="on", help="the terminal's highlighting and prompt colouring")
    a = ap.parse_args()
    sizes = [int(x) for x in a.sizes.split(",") if x]
    kinds = [x for x in a.lines.split(",") if x]
    env = {"WEBKIT_DISABLE_COMPOSITING_MODE": {"on": "0", "off": "1", "auto": None}[a.compositing]}
    data = tempfile.mkdtemp(prefix="zd-bench-")
    files = [(kind, mb, write_burst(data, mb, kind)) for kind in kinds for mb in sizes]
    app = AppSession(binary=a.app, env=env)
    d = app.driver
    try:
        ui = Ui(app)
        if a.paint == "off":
            # read by the page when it starts
            d.execute_script("localStorage.setItem('termPrefs', JSON.stringify({highlight: false, prompt: false})); location.reload();")
            time.sleep(0.5)
            wait_for(lambda: d.execute_script("return document.readyState") == "complete", 30, "the page after reloading")
        ui.create_vault()
        area = shell_ready(ui)
        print(f"compositing {a.compositing}, painting {a.paint}")

        both = key_latency(d, area)
        lat = sorted(b[0] for b in both)
        nxt = sorted(b[1] for b in both)
        print(f"key to painted echo: median {statistics.median(lat):.1f} ms, p95 {lat[int(len(lat) * 0.95) - 1]:.1f} ms ({len(lat)} keys); "
              f"to the frame after it: median {statistics.median(nxt):.1f} ms")

        print(f"{'burst':>16} | {'painted':>9} | {'raw pty':>9} | ratio | {'final screen':>12} | {'raw':>7} | frame gaps median / p95 / max")
        for kind, mb, path in files:
            size = os.path.getsize(path)
            dt, gaps, report = burst(d, area, path, a.trace or a.timeline, a.timeline)
            # the peer's rate moves a lot on a shared machine: the best of three runs
            peer = max(raw_pty_rate(path) for _ in range(3))
            rate = size / dt / 1e6
            print(f"{mb:>5} MB {kind:>7} | {rate:>5.1f} MB/s | {peer:>5.1f} MB/s | {rate / peer:5.2f} | {dt:>10.2f} s | "
                  f"{size / peer / 1e6:>5.2f} s | {statistics.median(gaps) if gaps else 0:.0f} / {pct(gaps, 0.95):.0f} / {gaps[-1] if gaps else 0:.0f} ms",
                  flush=True)
            if report:
                print(report, flush=True)

        area.send_keys("yes\n")
        time.sleep(3)
        d.execute_script("window.__g = __bench.frames();")
        d.execute_script("""
          window.__cc = null;
          const prompt = arguments[1].trim();
          arguments[0].addEventListener('keydown', () => {
            __bench.when(() => { const r = __bench.rows(); return r.includes('^C') && r.trimEnd().endsWith(prompt); },
                         performance.now(), (ms) => (window.__cc = ms));
          }, { once: true, capture: true });
        """, area, PROMPT)
        area.send_keys("\x03")
        end = time.time() + 120
        cc = None
        while time.time() < end and cc is None:
            cc = d.execute_script("return window.__cc")
            time.sleep(0.01)
        gap = d.execute_script("__g.on = false; return __g.max;")
        print(f"yes then Ctrl-C: prompt back after {cc:.0f} ms; longest frame gap while it ran {gap:.0f} ms" if cc is not None else "yes then Ctrl-C: prompt did not come back within 120 s")
    finally:
        app.close()
        shutil.rmtree(data, ignore_errors=True)
    if not a.skip_memory:
        ssh_memory(a.app, env)


if __name__ == "__main__":
    sys.exit(main())
