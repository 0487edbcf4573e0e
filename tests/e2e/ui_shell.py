"""The desktop shell through the real web view: the page is served, commands answer or fail with a
sentence, events and channel bytes reach the page, and window permissions hold."""
import http.server
import os
import threading
import time
import unittest
import urllib.request

from harness import AppTestCase, InvokeError

CHANNEL_TEST_BYTES = 10 * 1000 * 1000

# Pours bytes into a channel of our own id and checks every byte against the flood pattern.
FLOOD_JS = """
const [total, chunk, done] = arguments;
const id = 990001;
let got = 0, bad = -1;
const orig = window.__zd.chan;
window.__zd.chan = function (i, b64) {
  if (i !== id) return orig.apply(this, arguments);
  const bytes = Uint8Array.fromBase64(b64);
  for (let k = 0; k < bytes.length; k++)
    if (bytes[k] !== (got + k) % 251) { if (bad < 0) bad = got + k; break; }
  got += bytes.length;
  if (got >= total) { window.__zd.chan = orig; done({got, bad}); }
};
window.webkit.messageHandlers.zd.postMessage(
    {cmd: "automation_flood", args: {onData: {__channel__: id}, total, chunk}})
  .then(r => { if (typeof r === "string" && JSON.parse(r).err) done({error: JSON.parse(r).err}); });
"""

# Counts a channel's bytes until its end marker arrives; reports what had arrived by then.
END_JS = """
const [total, done] = arguments;
const id = 990101;
let got = 0;
const chan = window.__zd.chan, end = window.__zd.chanClose;
window.__zd.chan = function (i, b64) {
  if (i === id) got += Uint8Array.fromBase64(b64).length;
  return chan.apply(this, arguments);
};
window.__zd.chanClose = function (i) {
  if (i === id) { window.__zd.chan = chan; window.__zd.chanClose = end; done({got}); }
  return end.apply(this, arguments);
};
window.webkit.messageHandlers.zd.postMessage(
    {cmd: "automation_flood", args: {onData: {__channel__: id}, total, chunk: 4096}});
"""

# The libs/shell channel window (CHANNEL_WINDOW_BYTES).
CHANNEL_WINDOW = 2 << 20

# A paced flood into a page that first acknowledges nothing for a while, times a small write on
# another channel meanwhile, then acknowledges what it got, a little late each time.
PACED_JS = """
const [total, chunk, stallMs, window_, done] = arguments;
const id = 990101, echoId = 990102;
let got = 0, bad = -1, atStall = -1, echoMs = -1, echoWhileStalled = false, acking = false, flood = null;
const ack = (n) => window.webkit.messageHandlers.zdack.postMessage([id, n]);
const orig = window.__zd.chan;
let echoStart = 0;
function finish() {
  if (got < total || !flood) return;
  window.__zd.chan = orig;
  done({got, bad, atStall, echoMs, echoWhileStalled, flood});
}
window.__zd.chan = function (i, b64) {
  if (i === echoId) {
    echoMs = performance.now() - echoStart;
    echoWhileStalled = !acking;
    startAcking();
    return;
  }
  if (i !== id) return orig.apply(this, arguments);
  const bytes = Uint8Array.fromBase64(b64);
  for (let k = 0; k < bytes.length; k++)
    if (bytes[k] !== (got + k) % 251) { if (bad < 0) bad = got + k; break; }
  got += bytes.length;
  if (acking) setTimeout(() => ack(bytes.length), 1);
  finish();
};
window.webkit.messageHandlers.zd.postMessage(
    {cmd: "automation_flood", args: {onData: {__channel__: id}, total, chunk, paced: true}})
  .then(r => { flood = JSON.parse(r).ok || JSON.parse(r); finish(); });
// The stall ends once the source has sent nothing new for a while (a slow build takes longer to
// fill the window; on a loaded machine the source can also pause short of a window, so a quiet
// spell below the window has to last much longer before it counts).
let seen = -1, still = 0;
const watch = setInterval(() => {
  still = got === seen ? still + 1 : 0;
  seen = got;
  if (still * 50 < (got < window_ ? 20000 : stallMs)) return;
  clearInterval(watch);
  stalled();
}, 50);
function stalled() {
  atStall = got;
  echoStart = performance.now();
  window.webkit.messageHandlers.zd.postMessage(
      {cmd: "automation_echo", args: {onData: {__channel__: echoId}, text: "x"}});
  // The page acknowledges only once the echo came (or after long enough that it plainly queued
  // behind the bulk data), so a slow machine cannot turn the order into a race.
  setTimeout(startAcking, 5000);
}
function startAcking() {
  if (acking) return;
  acking = true;
  ack(got);
}
"""

EVENT_JS = """
const [name, payload, target, done] = arguments;
const orig = window.__zd.event;
window.__zd.event = function (n, p) {
  if (n === name) { window.__zd.event = orig; done({name: n, payload: p}); return; }
  return orig.apply(this, arguments);
};
const args = {event: name, payload};
if (target) args.window = target;
window.webkit.messageHandlers.zd.postMessage({cmd: "automation_emit", args});
"""

FETCH_JS = """
const [path, done] = arguments;
fetch(path).then(async r => done({status: r.status, type: r.headers.get("content-type"),
                                  csp: r.headers.get("content-security-policy"), text: await r.text()}),
                 e => done({error: String(e)}));
"""


class Shell(AppTestCase):
    def test_main_window_shows_the_interface(self):
        d = self.app.driver
        self.assertEqual(d.title, "Zavik Deck")
        self.assertEqual(d.execute_script("return window.__zd_label"), "main")
        self.assertGreater(d.execute_script("return document.getElementById('app').children.length"), 0)
        path = self.app.screenshot("main-window")
        self.assertGreater(os.path.getsize(path), 1000)

    def test_app_info_answers_its_keys_in_order(self):
        reply = self.app.invoke_ordered("app_info")
        self.assertEqual(reply[0][0], "ok")
        keys = [k for k, _ in reply[0][1]]
        self.assertEqual(keys, ["name", "version", "platform", "user", "sync_server"])
        info = dict(reply[0][1])
        self.assertEqual(info["name"], "Zavik Deck")
        self.assertEqual(info["version"], "1.0.31")

    def test_failures_are_one_sentence(self):
        cases = [
            ("no_such_command", {}, "command no_such_command not found"),
            ("open_url", {"url": 5}, "invalid args `url` for command `open_url`: "),
            ("open_url", {}, "invalid args `url` for command `open_url`: "),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                with self.assertRaises(InvokeError) as e:
                    self.app.invoke(command, args)
                self.assertTrue(e.exception.message.startswith(text), e.exception.message)
        # A message that is no command at all is refused too, not dropped.
        reply = self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.zd.postMessage('app_info').then(r => done(JSON.parse(r)));")
        self.assertEqual(reply, {"err": "the message to the back end is not a command"})

    def test_events_reach_the_page(self):
        for target in (None, "main"):
            with self.subTest(target=target):
                payload = {"text": "ünïcode \u2028 line", "n": [1, 2.5, None, True]}
                got = self.app.driver.execute_async_script(EVENT_JS, "test-event", payload, target)
                self.assertEqual(got, {"name": "test-event", "payload": payload})

    def test_a_channel_delivers_ten_megabytes_in_order(self):
        for chunk in (65536, 4093):
            with self.subTest(chunk=chunk):
                r = self.app.driver.execute_async_script(FLOOD_JS, CHANNEL_TEST_BYTES, chunk)
                self.assertEqual(r, {"got": CHANNEL_TEST_BYTES, "bad": -1})

    def test_a_page_reaches_every_window_with_interface_events_only(self):
        got = self.app.driver.execute_async_script("""
const done = arguments[0];
const orig = window.__zd.event;
window.__zd.event = function (n, p) {
  if (n === "user-activity") { window.__zd.event = orig; done({n, p}); }
  return orig.apply(this, arguments);
};
window.webkit.messageHandlers.zd.postMessage({cmd: "event_emit", args: {event: "user-activity", payload: null}});
""")
        self.assertEqual(got, {"n": "user-activity", "p": None})
        with self.assertRaises(InvokeError):
            self.app.invoke("event_emit", {"event": "hostkey-prompt", "payload": {}})

    def test_the_main_window_carries_the_application_icon(self):
        import re
        import subprocess
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.app.env, capture_output=True, text=True).stdout
        ids = re.findall(r"(0x[0-9a-f]+) \"Zavik Deck\"", tree)
        self.assertTrue(ids, tree)
        sizes = set()
        for wid in ids:
            out = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], env=self.app.env, capture_output=True, text=True).stdout
            sizes.update(re.findall(r"Icon \((\d+) x \d+\)", out))
        self.assertTrue({"32", "128"} <= sizes, sizes)

    def test_the_licences_module_lists_the_packages_built_in(self):
        got = self.app.driver.execute_async_script("""
const done = arguments[0];
import("./assets/third-party-licenses.js").then(m => {
  const d = m.default, by = n => d.packages.find(p => p.n === n);
  done({lock: d.lock.length, xterm: by("@xterm/xterm") && by("@xterm/xterm").l, sodium: !!by("libsodium"),
        texts: by("@xterm/xterm") ? d.texts[by("@xterm/xterm").t[0]].includes("Permission is hereby granted") : false});
}, e => done({error: String(e)}));
""")
        self.assertEqual(got, {"lock": 2, "xterm": "MIT", "sodium": True, "texts": True})

    def test_a_channel_the_back_end_lets_go_of_ends_after_its_last_byte(self):
        self.assertEqual(self.app.driver.execute_async_script(END_JS, 300_000), {"got": 300_000})

    def test_a_paced_source_waits_for_the_page_and_small_writes_pass(self):
        total, chunk = 32 << 20, 65536
        r = self.app.driver.execute_async_script(PACED_JS, total, chunk, 500, CHANNEL_WINDOW)
        # While the page acknowledged nothing, the source sent one window and waited.
        self.assertGreaterEqual(r["atStall"], CHANNEL_WINDOW)
        self.assertLessEqual(r["atStall"], CHANNEL_WINDOW + chunk)
        # A small write on another channel was not queued behind bulk data: it arrived while the
        # bulk source still waited for the page.
        self.assertGreaterEqual(r["echoMs"], 0)
        self.assertTrue(r["echoWhileStalled"], r["echoMs"])
        # Then everything arrived intact, never more than a window ahead of the page.
        self.assertEqual((r["got"], r["bad"], r["flood"]["sent"]), (total, -1, total))
        self.assertLessEqual(r["flood"]["most_unacked"], CHANNEL_WINDOW + chunk)

    def test_a_native_popup_menu_answers_the_chosen_item(self):
        items = [{"id": "copy", "text": "Copy"}, {"separator": True},
                 {"id": "paste", "text": "Paste", "enabled": False}]
        d = self.app.driver
        for pick, answer in (("copy", "copy"), ("paste", None), (None, None)):
            with self.subTest(pick=pick):
                d.execute_script(
                    "window.__menu = 'open';"
                    "window.webkit.messageHandlers.zd.postMessage({cmd: 'menu_popup', args: {items: arguments[0]}})"
                    ".then(r => { window.__menu = JSON.parse(r); });", items)
                # Chosen as a click would: a disabled item is not chosen, and the menu closes.
                self.app.invoke("automation_menu_pick", {"id": pick})
                for _ in range(200):
                    got = d.execute_script("return window.__menu")
                    if got != "open":
                        break
                    time.sleep(0.02)
                self.assertEqual(got, {"ok": answer})
        with self.assertRaises(InvokeError) as e:
            self.app.invoke("menu_popup", {"items": [{"text": "no id"}]})
        self.assertTrue(e.exception.message.startswith("invalid args `items` for command `menu_popup`: "))

    def test_a_window_without_permission_is_refused(self):
        answer = self.app.invoke("automation_probe", {"label": "probe-1", "command": "app_info"})
        self.assertEqual(answer, {"err": "command app_info not allowed in window probe-1"})
        # A window the permissions name gets the same page and may call the command.
        answer = self.app.invoke("automation_probe", {"label": "detached-77", "command": "app_info"})
        self.assertEqual(answer["ok"]["name"], "Zavik Deck")

    def test_embedded_files_are_served_with_the_policy(self):
        d = self.app.driver
        page = d.execute_async_script(FETCH_JS, "/")
        self.assertEqual(page["status"], 200)
        self.assertEqual(page["type"], "text/html")
        self.assertTrue(page["csp"].startswith("default-src 'self'; "), page["csp"])
        self.assertTrue(page["csp"].endswith("connect-src 'self' ipc: zd://localhost"), page["csp"])
        # Every window loads the same page; only the query differs.
        for query in ("/index.html?viewer=1", "/index.html?detach=7b7d", "/index.html"):
            self.assertEqual(d.execute_async_script(FETCH_JS, query)["text"], page["text"], query)
        self.assertEqual(d.execute_async_script(FETCH_JS, "/assets/no-such-file.js")["status"], 404)
        # The policy keeps the page off the network: a server on loopback that would answer any page
        # (CORS open) never sees the request.
        seen = []

        class Open(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Open)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/probe"
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with direct.open(url, timeout=5) as r:  # the server itself answers
                self.assertEqual(r.read(), b"reached")
            seen.clear()
            blocked = d.execute_async_script(FETCH_JS, url)
            self.assertIn("error", blocked)
            self.assertEqual(seen, [])
        finally:
            server.shutdown()
            server.server_close()

    def test_web_storage_lives_in_the_data_folder(self):
        self.app.driver.execute_script("localStorage.setItem('zd-test', 'kept')")
        self.assertTrue(os.path.isdir(os.path.join(self.app.data_dir, "webview")))


if __name__ == "__main__":
    unittest.main()
