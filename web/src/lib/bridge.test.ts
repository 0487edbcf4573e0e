import { afterEach, describe, expect, test, vi } from "vitest";
import { Channel, IpcError, __testing, invoke, listen } from "./bridge";

afterEach(() => {
  delete window.webkit;
});

function fakeHandler(answer: (msg: { cmd: string; args: Record<string, unknown> }) => unknown) {
  const seen: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      zd: {
        postMessage: (msg: unknown) => {
          seen.push(msg);
          return Promise.resolve(answer(msg as { cmd: string; args: Record<string, unknown> }));
        },
      },
    },
  };
  return seen;
}

describe("commands", () => {
  test("ok resolves with the value; channels travel as their id", async () => {
    const ch = new Channel();
    const seen = fakeHandler(() => ({ ok: 7 }));
    await expect(invoke("term_open_local", { cols: 80, rows: 24, onData: ch })).resolves.toBe(7);
    expect(seen).toEqual([{ cmd: "term_open_local", args: { cols: 80, rows: 24, onData: { __channel__: ch.id } } }]);
  });

  test.each([
    [{ err: "no such terminal" }, "no such terminal"],
    [{ err: "command nope not found" }, "command nope not found"],
  ])("err %o rejects with IpcError carrying the sentence", async (reply, text) => {
    fakeHandler(() => reply);
    const p = invoke("x");
    await expect(p).rejects.toBeInstanceOf(IpcError);
    await expect(p).rejects.toMatchObject({ command: "x", message: text });
  });

  test("ok null resolves null", async () => {
    fakeHandler(() => ({ ok: null }));
    await expect(invoke("vault_lock", { closeSessions: false })).resolves.toBeNull();
  });

  test("no handler rejects instead of hanging", async () => {
    await expect(invoke("app_info")).rejects.toBeInstanceOf(IpcError);
  });
});

describe("channels and events", () => {
  test("chunks arrive decoded and in order; closed channels drop data", () => {
    const got: number[][] = [];
    const ch = new Channel((b) => got.push([...b]));
    window.__zd!.chan!(ch.id, btoa("\x00\x01\xff"));
    window.__zd!.chan!(ch.id, btoa("AB"));
    ch.close();
    window.__zd!.chan!(ch.id, btoa("lost"));
    expect(got).toEqual([[0, 1, 255], [65, 66]]);
  });

  test("a throwing channel handler does not stop later chunks", () => {
    vi.useFakeTimers();
    const got: number[] = [];
    const ch = new Channel((b) => {
      got.push(b.length);
      if (b.length === 1) throw new Error("boom");
    });
    window.__zd!.chan!(ch.id, btoa("a"));
    window.__zd!.chan!(ch.id, btoa("bb"));
    expect(got).toEqual([1, 2]);
    expect(() => vi.runAllTimers()).toThrow("boom");
    vi.useRealTimers();
  });

  test("listen gets payloads until unlistened", () => {
    const got: unknown[] = [];
    const off = listen("term-exit", (p) => got.push(p));
    window.__zd!.event!("term-exit", { id: 1, code: 0 });
    off();
    window.__zd!.event!("term-exit", { id: 2, code: 0 });
    expect(got).toEqual([{ id: 1, code: 0 }]);
  });

  test("calls queued by the bootstrap before the bundle ran are replayed", () => {
    const got: unknown[] = [];
    const ch = new Channel((b) => got.push(new TextDecoder().decode(b)));
    const off = listen("system-lock", (p) => got.push(p));
    window.__zd = { q: [["chan", ch.id, btoa("early")], ["event", "system-lock", "screen"]] };
    __testing.install();
    off();
    expect(got).toEqual(["early", "screen"]);
  });
});
