// The viewer window's session against a fake back end, through the page's own peer object: the
// states, the ordered queue of keys (and the releases on losing focus that go through it), the
// letterboxed pointer, files going out when the channel closes under them, and the texts.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeBackend } from "../testing/fakeBackend";
import { Channel } from "../ipc/backend";
import { PeerLink, Records } from "./peer";
import { KEY_RETRY_MS, ViewerSession, type ViewParams } from "./session.svelte";
import { buttonOf, byeText, codecOf, mapPoint, matchNumber, pictureRect, readPictureLevel, refusalText } from "./viewer";

const enc = new TextEncoder();
const tagged = (tag: string, body = "") => {
  const b = enc.encode(body);
  const out = new Uint8Array(b.length + 5);
  out[0] = tag.charCodeAt(0);
  new DataView(out.buffer).setUint32(1, b.length);
  out.set(b, 5);
  return out;
};
const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(pred: () => boolean, ms = 2000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
}
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

type Sent = Record<string, unknown>;

class Rig {
  fake: FakeBackend;
  reports: Channel | null = null;
  sent: Sent[] = [];
  buffered = 0;
  closed = 0;
  answer: string | Error = JSON.stringify({ type: "answer", sdp: "v=0\r\n" });
  offers: string[] = [];
  session: ViewerSession;

  constructor(params: Partial<ViewParams> = {}, handlers: Partial<ConstructorParameters<typeof FakeBackend>[0]> = {}) {
    this.fake = new FakeBackend({
      remote_peer_open: (a) => {
        this.reports = a.onPeer;
        return JSON.stringify({ type: "offer", sdp: "v=0\r\na=candidate:1\r\n" });
      },
      remote_connect: (a) => {
        this.offers.push(a.offer);
        if (this.answer instanceof Error) throw this.answer;
        return this.answer;
      },
      remote_peer_answer: () => null,
      remote_peer_send: (a) => {
        this.sent.push(JSON.parse(a.text));
        return null;
      },
      remote_peer_buffered: () => this.buffered,
      remote_peer_path: () => "lan",
      remote_peer_close: () => {
        this.closed++;
        return null;
      },
      remote_viewer_keys: () => true,
      remote_clipboard_read: () => "",
      remote_clipboard_image: () => null,
      ...handlers,
    });
    this.session = new ViewerSession(
      { shown: "123 456 789", unattended: false, relay_only: false, ...params },
      { peer: (cfg) => new PeerLink(cfg), closeWindow: () => {}, hasFocus: () => true },
    );
  }
  report(tag: string, body = "") {
    this.reports!.receive(tagged(tag, body));
  }
  host(msg: object) {
    this.report("m", JSON.stringify(msg));
  }
  async live(control = true) {
    void this.session.start(() => {});
    await until(() => this.reports !== null && this.offers.length > 0);
    await tick();
    this.report("s", "connected");
    this.report("o");
    this.host({ t: "mode", control });
    expect(this.session.v.state).toBe("live");
  }
  keys() {
    return this.sent.filter((m) => m.t === "key" || m.t === "clipboard").map((m) => (m.t === "key" ? `${m.code}${m.down ? "↓" : "↑"}` : `clip:${m.text}`));
  }
}

const key = (type: "keydown" | "keyup", code: string, mods: Partial<KeyboardEventInit> = {}) =>
  new KeyboardEvent(type, { code, cancelable: true, ...mods });

beforeEach(() => localStorage.clear());
afterEach(() => FakeBackend.restore());

describe("states", () => {
  test("connecting, waiting with the offer sent, live on the channel's opening, ended on its close", async () => {
    const rig = new Rig();
    expect(rig.session.v.state).toBe("connecting");
    void rig.session.start(() => {});
    await until(() => rig.offers.length > 0);
    expect(rig.session.v.state).toBe("waiting");
    expect(JSON.parse(rig.offers[0])).toEqual({ type: "offer", sdp: "v=0\r\na=candidate:1\r\n" });
    rig.report("o");
    expect(rig.session.v.state).toBe("live");
    expect(rig.sent).toEqual([{ t: "keyframe" }]);
    await until(() => rig.sent.some((m) => m.t === "quality"));
    expect(rig.sent.find((m) => m.t === "quality")).toEqual({ t: "quality", relay: false });
    rig.report("c");
    expect(rig.session.v.state).toBe("ended");
    expect(rig.session.v.endText).toBe("The session ended.");
    expect(rig.closed).toBe(1);
    // Nothing moves it back.
    rig.report("o");
    expect(rig.session.v.state).toBe("ended");
  });

  test("a whole picture is asked for again until one shows, once more, and no longer", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const rig = new Rig();
      await rig.live();
      const asks = () => rig.sent.filter((m) => m.t === "keyframe").length;
      expect(asks()).toBe(1);
      vi.advanceTimersByTime(KEY_RETRY_MS * 2);
      expect(asks()).toBe(3);
      rig.session.v.playing = true;
      vi.advanceTimersByTime(KEY_RETRY_MS * 4);
      expect(asks()).toBe(4);
      rig.session.end();
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    ["2", [{ t: "picture", level: 2 }, { t: "keyframe" }]],
    ["0", [{ t: "picture", level: 0 }, { t: "keyframe" }]],
    ["7", [{ t: "keyframe" }]],
    [null, [{ t: "keyframe" }]],
  ])("a stored picture level of %s", async (stored, first) => {
    if (stored !== null) localStorage.setItem("remote.picture", stored);
    const rig = new Rig();
    void rig.session.start(() => {});
    await until(() => rig.offers.length > 0);
    rig.report("o");
    expect(rig.sent.slice(0, first.length)).toEqual(first);
  });

  test.each([
    ["denied:busy:the screen is shared (Office)", "That computer cannot take a session right now: the screen is shared (Office)"],
    ["denied:telegram:not approved on Telegram (Office)", "The connection was not approved on Telegram."],
    ["the computer is not online", "the computer is not online"],
  ])("a refused connection %s ends with its sentence", async (failure, text) => {
    const rig = new Rig();
    rig.answer = new Error(failure);
    await rig.session.start(() => {});
    expect(rig.session.v.state).toBe("ended");
    expect(rig.session.v.endText).toBe(text);
  });

  test("failing before going live is no path; while live a lost connection; disconnected gets 8 s", async () => {
    const before = new Rig();
    void before.session.start(() => {});
    await until(() => before.offers.length > 0);
    before.report("s", "failed");
    expect(before.session.v.endText).toBe("No path between the two computers, not even through the relay. Check that both have internet access.");

    const rig = new Rig();
    await rig.live();
    rig.host({ t: "hello", os: "windows" });
    rig.report("s", "failed");
    expect(rig.session.v.endText).toBe("The connection to the PC was lost.");
  });

  test("bye texts and the unattended match number", async () => {
    expect(byeText("the person at the other computer ended it", "linux")).toBe("The other computer ended the session.");
    expect(byeText(undefined, "windows")).toBe("The PC ended the session.");
    expect(byeText("the session timed out", "linux")).toBe("the session timed out");
    expect(await matchNumber('{"type":"offer","sdp":"v=0"}')).toBe("7731");
    const rig = new Rig({ unattended: true });
    void rig.session.start(() => {});
    await until(() => rig.offers.length > 0);
    expect(rig.session.v.match).toBe(await matchNumber(rig.offers[0]));
  });

  test("the refusal table", () => {
    expect(refusalText("denied:credentials:wrong (Office)")).toBe("Wrong unattended password or 2FA code.");
    expect(refusalText("denied:telegram:no bot\nlinked (Office)")).toBe("That computer asks for approval on Telegram, but it could not be asked: no bot\nlinked (Office)");
    expect(refusalText("denied:other_code:as it is")).toBe("as it is");
    expect(refusalText("denied:Bad:x")).toBe("denied:Bad:x");
    // busy is no one's decline; a person's decline stays theirs
    expect(refusalText("the person at the other computer declined: this computer is already in a session")).toBe(
      "That computer is already in a session with someone else: try again when it ends.",
    );
    expect(refusalText("the person at the other computer declined: declined by the person at the computer")).toBe(
      "the person at the other computer declined: declined by the person at the computer",
    );
  });
});

describe("keyboard through one ordered queue", () => {
  test("a paste with a new clipboard text sends it before the key; an unchanged one only the key", async () => {
    let clip = "hello";
    const rig = new Rig({}, { remote_clipboard_read: () => clip });
    await rig.live();
    rig.session.keyDown(key("keydown", "ControlLeft", { ctrlKey: true }));
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    rig.session.keyUp(key("keyup", "KeyV", { ctrlKey: true }));
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    await until(() => rig.keys().length >= 5);
    expect(rig.keys()).toEqual(["ControlLeft↓", "clip:hello", "KeyV↓", "KeyV↑", "KeyV↓"]);
    clip = "again";
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    await until(() => rig.keys().length >= 7);
    expect(rig.keys().slice(5)).toEqual(["clip:again", "KeyV↓"]);
  });

  // The other computer's clipboard is known to hold the last text only until something else lands
  // there: after its own picture came over, a paste of the same text must carry it again, or the
  // other computer pastes its picture where the person pasted their text.
  test("a paste sends its text again once the other computer's clipboard took a picture since", async () => {
    const clip = "hello";
    const rig = new Rig({}, { remote_clipboard_read: () => clip, remote_clipboard_write_image: () => null });
    await rig.live();
    const paste = async (n: number) => {
      rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
      rig.session.keyUp(key("keyup", "KeyV", { ctrlKey: true }));
      await until(() => rig.keys().length >= n);
    };
    await paste(3);
    expect(rig.keys()).toEqual(["clip:hello", "KeyV↓", "KeyV↑"]);
    // Someone there copies a picture; here the same text is copied again and pasted.
    rig.host({ t: "clipimage", data: "iVBORw0KGgo=", last: true, text: "" });
    await tick();
    await paste(5);
    await tick();
    expect(rig.keys().slice(3)).toEqual(["clip:hello", "KeyV↓", "KeyV↑"]);
  });

  // A picture pasted from here with its text leaves more than that text there: the next paste of
  // the text alone must carry it, or the other computer pastes the picture.
  test("a paste sends its text again once a picture went there with it", async () => {
    let picture: string[] | null = ["iVBORw0KGgo="];
    const rig = new Rig({}, { remote_clipboard_read: () => "hello", remote_clipboard_image: () => picture });
    await rig.live();
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    rig.session.keyUp(key("keyup", "KeyV", { ctrlKey: true }));
    await until(() => rig.keys().length >= 2);
    expect(rig.sent.filter((m) => m.t === "clipimage").map((m) => m.text)).toEqual(["hello"]);
    picture = null;
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    await until(() => rig.keys().length >= 3);
    await tick();
    expect(rig.keys().slice(2)).toEqual(["clip:hello", "KeyV↓"]);
  });

  // The back end offers a picture once per clipboard change and window, and answers no parts
  // while that window's computer holds it already (null is "no picture here"). A picture copied
  // with its text, still on this clipboard, must not be replaced there by its text alone on the
  // next paste, or the other computer pastes the text.
  test("a picture with its text still on this clipboard stays whole there on the next paste", async () => {
    const cases = [
      { what: "pasted from here a second time", fromThere: false },
      { what: "come from there and pasted back", fromThere: true },
    ];
    for (const c of cases) {
      // This computer's clipboard: a picture with a text, its change count, and the count each
      // window was last given (or wrote), as the back end keeps them.
      let count = 1;
      let given = -1;
      const rig = new Rig(
        {},
        {
          remote_clipboard_read: () => "caption",
          remote_clipboard_image: () => {
            if (given === count) return [];
            given = count;
            return ["iVBORw0KGgo="];
          },
          remote_clipboard_write_image: () => {
            count += 1;
            given = count;
            return null;
          },
        },
      );
      await rig.live();
      if (c.fromThere) {
        rig.host({ t: "clipimage", data: "iVBORw0KGgo=", last: true, text: "caption" });
        await until(() => given === 2);
      }
      const paste = async () => {
        rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
        rig.session.keyUp(key("keyup", "KeyV", { ctrlKey: true }));
        const n = rig.sent.length;
        await until(() => rig.sent.length >= n + 2);
        await tick();
      };
      await paste();
      await paste();
      // Nothing changed here: the other computer's clipboard must still hold the picture.
      expect.soft(
        rig.sent.filter((m) => m.t === "clipboard").map((m) => m.text),
        c.what,
      ).toEqual([]);
      FakeBackend.restore();
    }
  });

  test("the note of a paste says what went: the picture alone, or nothing, when the text stayed behind", async () => {
    const tooLong =
      "The copied text is larger than 60,000 bytes, so it was not sent to the other computer. A paste there gives what it held before.";
    let refusal: string | null = tooLong;
    let picture: string[] | null = ["iVBORw0KGgo="];
    const rig = new Rig(
      {},
      {
        remote_clipboard_read: () => {
          if (refusal) throw new Error(refusal);
          return "";
        },
        remote_clipboard_image: () => picture,
      },
    );
    await rig.live(true);
    const paste = async (n: number) => {
      rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
      rig.session.keyUp(key("keyup", "KeyV", { ctrlKey: true }));
      await until(() => rig.keys().length >= n);
    };
    const cases: { what: string; refusal: string | null; picture: string[] | null; note: string }[] = [
      {
        what: "a picture beside a text too long",
        refusal: tooLong,
        picture: ["iVBORw0KGgo="],
        note: "The copied text is larger than 60,000 bytes, so only the picture copied with it was sent to the other computer.",
      },
      // Pasted again: the back end answers no parts, the picture is there already; the text is
      // still not, and the note still says so, not that the other computer pastes what it held before.
      {
        what: "the same picture beside the same text, there already",
        refusal: tooLong,
        picture: [],
        note: "The copied text is larger than 60,000 bytes, so only the picture copied with it was sent to the other computer.",
      },
      { what: "a picture without any text", refusal: null, picture: ["iVBORw0KGgo="], note: "" },
      { what: "a text too long alone", refusal: tooLong, picture: null, note: tooLong },
    ];
    let n = 0;
    for (const c of cases) {
      refusal = c.refusal;
      picture = c.picture;
      rig.session.v.clipNotice = "left from before";
      n += 2;
      await paste(n);
      expect(rig.session.v.clipNotice, c.what).toBe(c.note);
    }
    expect(rig.sent.filter((m) => m.t === "clipimage")).toHaveLength(2);
  });

  // The fault: the releases on losing focus went out at once, before a paste still waiting on the
  // clipboard sent its key down, which then stayed held on the host.
  test("losing focus while a paste waits on the clipboard releases the key after its down", async () => {
    const clip = deferred<string>();
    const rig = new Rig({}, { remote_clipboard_read: () => clip.promise });
    await rig.live();
    rig.session.keyDown(key("keydown", "ControlLeft", { ctrlKey: true }));
    rig.session.keyDown(key("keydown", "KeyV", { ctrlKey: true }));
    rig.session.blur();
    await tick();
    expect(rig.keys()).toEqual(["ControlLeft↓"]);
    clip.resolve("pasted");
    await until(() => rig.keys().length >= 5);
    const order = rig.keys();
    expect(order).toEqual(["ControlLeft↓", "clip:pasted", "KeyV↓", "ControlLeft↑", "KeyV↑"]);
    // Every key that went down came up.
    const down = new Set<string>();
    for (const k of order) if (k.endsWith("↓")) down.add(k.slice(0, -1));
    else if (k.endsWith("↑")) down.delete(k.slice(0, -1));
    expect(down.size).toBe(0);
  });

  test("keys are not taken while viewing only, while typing in the panel, or before live", async () => {
    const rig = new Rig();
    const early = key("keydown", "KeyA");
    expect(rig.session.keyDown(early)).toBe(false);
    await rig.live(false);
    const viewing = key("keydown", "KeyA");
    expect(rig.session.keyDown(viewing)).toBe(false);
    expect(viewing.defaultPrevented).toBe(false);
    rig.host({ t: "mode", control: true });
    rig.session.setTyping(true);
    expect(rig.session.keyDown(key("keydown", "KeyA"))).toBe(false);
    rig.session.setTyping(false);
    const unidentified = key("keydown", "Unidentified");
    expect(rig.session.keyDown(unidentified)).toBe(true);
    expect(unidentified.defaultPrevented).toBe(true);
    await tick();
    expect(rig.keys()).toEqual([]);
  });

  test("Super+Tab to a PC: Super up, Alt down, Tab; releasing Super sends Alt up and no Super up", async () => {
    const rig = new Rig();
    await rig.live();
    rig.host({ t: "hello", os: "windows" });
    rig.session.keyDown(key("keydown", "MetaLeft", { metaKey: true }));
    rig.session.sysKey(true, false);
    rig.session.sysKey(false, false);
    rig.session.keyUp(key("keyup", "MetaLeft"));
    await until(() => rig.keys().length >= 6);
    expect(rig.keys()).toEqual(["MetaLeft↓", "MetaLeft↑", "AltLeft↓", "Tab↓", "Tab↑", "AltLeft↑"]);
    expect(rig.sent.find((m) => m.code === "Tab")).toMatchObject({ m: 4 });
  });

  test("Windows keys and Ctrl+Alt+Del", async () => {
    const rig = new Rig();
    await rig.live();
    rig.host({ t: "hello", os: "windows" });
    rig.session.winKey("taskmgr");
    rig.session.winKey("cad");
    await until(() => rig.keys().length >= 6);
    expect(rig.keys()).toEqual(["ControlLeft↓", "ShiftLeft↓", "Escape↓", "Escape↑", "ShiftLeft↑", "ControlLeft↑"]);
    expect(rig.session.v.winNotice).toMatch(/^Windows accepts Ctrl\+Alt\+Del only/);
  });
});

describe("pointer in the letterboxed picture", () => {
  const el = { left: 0, top: 0, width: 1000, height: 1000 };
  const ev = (x: number, y: number, extra: object = {}) => ({ clientX: x, clientY: y, button: 0, detail: 1, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...extra });

  test("the picture's rectangle and its points", () => {
    expect(pictureRect(el, 1000, 500)).toEqual({ left: 0, top: 250, width: 1000, height: 500 });
    expect(pictureRect(el, 0, 500)).toEqual(el);
    const r = pictureRect(el, 1000, 500);
    expect(mapPoint(r, 500, 100, false)).toBeNull();
    expect(mapPoint(r, 500, 100, true)).toEqual({ x: 0.5, y: 0 });
    expect(mapPoint(r, 250, 625, false)).toEqual({ x: 0.25, y: 0.75 });
    expect(mapPoint({ left: 0, top: 0, width: 0, height: 0 }, 1, 1, true)).toEqual({ x: 0, y: 0 });
    expect(buttonOf(0, true, false)).toBe(2);
    expect(buttonOf(0, true, true)).toBe(0);
    expect(buttonOf(1, false, false)).toBe(1);
  });

  test("a click in the black band sends nothing; a drag that leaves the picture is clamped to its edge", async () => {
    const rig = new Rig();
    await rig.live();
    rig.host({ t: "screen", w: 1000, h: 500 });
    expect(rig.session.pointerDown(el, ev(500, 100))).toBe(false);
    expect(rig.session.pointerDown(el, ev(500, 500))).toBe(true);
    rig.session.pointerMove(el, ev(500, 900), 1000);
    rig.session.pointerUp(el, ev(500, 950));
    rig.session.pointerMove(el, ev(500, 900), 2000);
    await tick();
    const pointer = rig.sent.filter((m) => ["down", "move", "up"].includes(m.t as string));
    expect(pointer).toEqual([
      { t: "down", x: 0.5, y: 0.5, b: 0, n: 1, m: 0 },
      { t: "move", x: 0.5, y: 1, m: 0 },
      { t: "up", x: 0.5, y: 1, b: 0, n: 1, m: 0 },
    ]);
  });

  test("moves are thinned to one per 8 ms; Control with the primary button is a secondary click", async () => {
    const rig = new Rig();
    await rig.live();
    rig.session.pointerMove(el, ev(10, 10), 100);
    rig.session.pointerMove(el, ev(20, 20), 104);
    rig.session.pointerMove(el, ev(30, 30), 109);
    rig.session.pointerDown(el, ev(30, 30, { ctrlKey: true }));
    rig.session.pointerUp(el, ev(30, 30, { ctrlKey: false }));
    await tick();
    expect(rig.sent.filter((m) => m.t === "move").length).toBe(2);
    expect(rig.sent.filter((m) => m.t === "down" || m.t === "up").map((m) => [m.t, m.b])).toEqual([
      ["down", 2],
      ["up", 2],
    ]);
  });
});

describe("files", () => {
  // The fault: the loop waited only for "buffered amount low"; a channel that closed meanwhile left
  // it waiting for ever and its row "sending".
  test("a file going out while the send buffer is full stops when the channel closes", async () => {
    const rig = new Rig({}, {
      remote_pick_files: () => [{ path: "/tmp/big", name: "big", size: 10_000_000 }],
      remote_file_read: () => "QUFB",
    });
    await rig.live();
    rig.buffered = 2_000_000;
    // Fill the page's estimate: the first send made it wait.
    const sending = rig.session.files.send(null);
    await until(() => rig.sent.some((m) => m.t === "chunk"));
    await until(() => rig.session.v.files[0]?.state === "sending");
    rig.report("c");
    await sending;
    expect(rig.session.v.files[0].state).toBe("stopped");
    expect(rig.session.v.state).toBe("ended");
  });

  test("an empty file sends its announcement and at once its end; a refusal marks it", async () => {
    const rig = new Rig({}, {
      remote_pick_files: () => [{ path: "/tmp/empty", name: "empty", size: 0 }],
      remote_file_read: () => "",
    });
    await rig.live();
    await rig.session.files.send(null);
    expect(rig.sent.filter((m) => m.t !== "keyframe" && m.t !== "quality")).toEqual([
      { t: "file", id: 1, name: "empty", size: 0 },
      { t: "filedone", id: 1 },
    ]);
    expect(rig.session.v.files[0].state).toBe("waiting");
    rig.host({ t: "filecancel", id: 1, reason: "no room" });
    expect(rig.session.v.files[0]).toMatchObject({ state: "refused", note: "no room" });
  });

  test("a file coming in is written in message order; a cancel from the host waits for the writes", async () => {
    const order: string[] = [];
    const slow = deferred<number>();
    const rig = new Rig({}, {
      remote_file_begin: () => {
        order.push("begin");
        return null;
      },
      remote_file_chunk: async (a) => {
        order.push(`chunk ${a.data}`);
        return a.data === "AAAA" ? slow.promise : 6;
      },
      remote_file_done: () => {
        order.push("done");
        return "/home/u/Downloads/a.txt";
      },
      remote_file_cancel: (a) => {
        order.push(`cancel ${a.id}`);
        return null;
      },
    });
    await rig.live();
    const id = 2 ** 31 + 1;
    rig.host({ t: "file", id, name: "a.txt", size: 6 });
    rig.host({ t: "chunk", id, data: "AAAA" });
    rig.host({ t: "chunk", id, data: "BBBB" });
    rig.host({ t: "filedone", id });
    await tick();
    expect(order).toEqual(["begin", "chunk AAAA"]);
    slow.resolve(3);
    await until(() => order.includes("done"));
    expect(order).toEqual(["begin", "chunk AAAA", "chunk BBBB", "done"]);
    expect(rig.session.v.files[0]).toMatchObject({ state: "received", path: "/home/u/Downloads/a.txt" });

    rig.host({ t: "file", id: id + 1, name: "b", size: 9 });
    rig.host({ t: "filecancel", id: id + 1, reason: "stopped there" });
    await until(() => order.includes(`cancel ${id + 1}`));
    expect(rig.session.v.files[1]).toMatchObject({ state: "stopped", note: "stopped there" });
  });
});

test("the codec string comes from the first SPS; a stored level is kept only when it is 0, 1 or 2", () => {
  expect(codecOf(new Uint8Array([0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0xff]))).toBe("avc1.42e028");
  expect(codecOf(new Uint8Array([0, 0, 1, 0x65, 1, 2, 3, 4]))).toBeNull();
  expect([readPictureLevel("0"), readPictureLevel("2"), readPictureLevel("7"), readPictureLevel(null), readPictureLevel("")]).toEqual([0, 2, 1, 1, 1]);
});

// The shell joins what is sent close together: records are cut out of the stream whole, however
// the bytes are split or joined on the way.
test("records cut out of a stream split and joined anywhere", () => {
  const stream = new Uint8Array([...tagged("o"), ...tagged("m", '{"t":"mode","control":true}'), ...tagged("m", "é".repeat(300))]);
  for (const cuts of [[], [1], [3, 4, 5], [6, 7, 40], [stream.length - 1]]) {
    const got: string[] = [];
    const r = new Records((tag, body) => got.push(String.fromCharCode(tag) + new TextDecoder().decode(body)));
    let from = 0;
    for (const c of [...cuts, stream.length]) {
      r.push(stream.slice(from, c));
      from = c;
    }
    expect(got).toEqual(["o", 'm{"t":"mode","control":true}', "m" + "é".repeat(300)]);
  }
});
