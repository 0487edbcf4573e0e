#!/usr/bin/python3
"""Terminal pane speed in the real application, driven through WebKitWebDriver.

Measures, on a local-shell tab:
  - key to painted echo: from the keydown reaching the page until the echoed
    character is on screen (median and p95 of repeated single keys);
  - output rate of `cat` on a large file until the next prompt is painted,
    against the same bytes read raw from a pseudo-terminal (the peer);
  - under `yes`: how long Ctrl-C takes to show the prompt again, and the
    longest gap between animation frames meanwhile (interface responsiveness);
  - resident memory of the application and its web processes with four idle
    SSH tabs to a loopback sshd, after 5,000 lines of output in each.

Run: scripts/bench/web_terminal.py [--app build/release/app/zavikterm] [--mb 64]
        [--compositing on|off|auto] [--skip-memory] [--colour]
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
from ui_helpers import Sshd, Ui, wait_for  # noqa: E402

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
  frames() { const g = { max: 0, last: performance.now(), on: true };
    const f = () => { const n = performance.now(); g.max = Math.max(g.max, n - g.last); g.last = n; if (g.on) requestAnimationFrame(f); };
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


def tree(root):
    """The process and all its descendants: {pid: command name}."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append((int(entry), comm))
    out, todo = {}, [root]
    while todo:
        p = todo.pop()
        for c, comm in kids.get(p, []):
            out[c] = comm
            todo.append(c)
    return out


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
        apps = [p for p, c in tree(app.driver_proc.pid).items() if c.startswith(os.path.basename(app.binary)[:15])]
        root = min(apps)
        parts = {root: os.path.basename(app.binary)}
        parts.update({p: c for p, c in tree(root).items() if c.startswith("WebKit")})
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=None)
    ap.add_argument("--mb", type=int, default=64)
    # auto: WEBKIT_DISABLE_COMPOSITING_MODE unset, so the application decides as on a user's desktop
    ap.add_argument("--compositing", choices=("on", "off", "auto"), default="off")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--colour", action="store_true", help="colour the log lines of the cat file")
    a = ap.parse_args()
    env = {"WEBKIT_DISABLE_COMPOSITING_MODE": {"on": "0", "off": "1", "auto": None}[a.compositing]}
    data = tempfile.mkdtemp(prefix="zd-bench-")
    big = os.path.join(data, "big.txt")
    with open(big, "w") as f:
        line = ("\x1b[2mDec 13 10:00:00\x1b[0m host \x1b[36msshd[4242]\x1b[0m: Accepted publickey for \x1b[1mdeploy\x1b[0m"
                " from \x1b[33m10.0.0.7\x1b[0m port 50022 ssh2\n" if a.colour else
                "Dec 13 10:00:00 host sshd[4242]: Accepted publickey for deploy from 10.0.0.7 port 50022 ssh2\n")
        f.write(line * (a.mb * 1024 * 1024 // len(line)))
    size = os.path.getsize(big)
    app = AppSession(binary=a.app, env=env)
    d = app.driver
    try:
        ui = Ui(app)
        ui.create_vault()
        area = shell_ready(ui)
        print(f"compositing {a.compositing}")

        both = key_latency(d, area)
        lat = sorted(b[0] for b in both)
        nxt = sorted(b[1] for b in both)
        print(f"key to painted echo: median {statistics.median(lat):.1f} ms, p95 {lat[int(len(lat) * 0.95) - 1]:.1f} ms ({len(lat)} keys); "
              f"to the frame after it: median {statistics.median(nxt):.1f} ms")

        d.execute_script("window.__g = __bench.frames();")
        t0 = time.perf_counter()
        area.send_keys(f"cat {big}; echo END''MARK\n")
        wait_text(d, "ENDMARK")
        dt = time.perf_counter() - t0
        gap = d.execute_script("__g.on = false; return __g.max;")
        rate = size / dt / 1e6
        # the peer's rate moves a lot on a shared machine: the best of three runs
        peer = max(raw_pty_rate(big) for _ in range(3))
        print(f"cat {size / 1e6:.0f} MB{' of coloured lines' if a.colour else ''}: {rate:.1f} MB/s painted (longest frame gap {gap:.0f} ms); raw pty peer {peer:.1f} MB/s (best of 3); ratio {rate / peer:.2f}")

        area.send_keys("clear\n")
        wait_text(d, PROMPT)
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
