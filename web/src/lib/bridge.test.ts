import { afterEach, describe, expect, test, vi } from "vitest";
import { ACK_NOW_BYTES, ACK_STEP_BYTES, Channel, IpcError, __testing, invoke, listen } from "./bridge";

afterEach(() => {
  __testing.flushAcks();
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
    ch.onmark = () => got.push("mark");
    const off = listen("system-lock", (p) => got.push(p));
    window.__zd = { q: [["chan", ch.id, btoa("early")], ["chanMark", ch.id], ["chan", ch.id, btoa("live")], ["event", "system-lock", "screen"]] };
    __testing.install();
    off();
    expect(got).toEqual(["early", "mark", "live", "screen"]);
  });
});

describe("flow control", () => {
  function ackRecorder() {
    const acks: [number, number][] = [];
    window.webkit = { messageHandlers: { zdack: { postMessage: (m: unknown) => void acks.push(m as [number, number]) } } };
    return acks;
  }
  const b64 = (n: number) => btoa("x".repeat(n));
  const sum = (acks: [number, number][], id: number) => acks.filter((a) => a[0] === id).reduce((t, a) => t + a[1], 0);

  test("a plain channel acknowledges each message after its callback, gathered until the flush", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {});
    window.__zd!.chan!(ch.id, b64(3));
    window.__zd!.chan!(ch.id, b64(4));
    expect(acks).toEqual([]);
    __testing.flushAcks();
    expect(acks).toEqual([[ch.id, 7]]);
  });

  test("a manual channel acknowledges only what its owner consumed; close gives back the rest", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {}, { manualAck: true });
    window.__zd!.chan!(ch.id, b64(10));
    __testing.flushAcks();
    expect(acks).toEqual([]);
    ch.ack(4);
    ch.ack(100); // more than delivered counts as the 6 that are left
    __testing.flushAcks();
    expect(sum(acks, ch.id)).toBe(10);
    window.__zd!.chan!(ch.id, b64(5));
    ch.close();
    __testing.flushAcks();
    expect(sum(acks, ch.id)).toBe(15);
  });

  test("a window request rides with the next acknowledgement; small changes are not sent", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {}, { manualAck: true });
    window.__zd!.chan!(ch.id, b64(8));
    ch.setWindow(100_000);
    ch.ack(8);
    __testing.flushAcks();
    expect(acks).toEqual([[ch.id, 8, 100_000]]);
    ch.setWindow(110_000); // within a quarter: kept as it is
    __testing.flushAcks();
    ch.setWindow(300_000); // alone, without bytes to acknowledge
    __testing.flushAcks();
    expect(acks).toEqual([
      [ch.id, 8, 100_000],
      [ch.id, 0, 300_000],
    ]);
  });

  test("the scroll-out line count is sent when it changes, with the window or 0 for it", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {}, { manualAck: true });
    window.__zd!.chan!(ch.id, b64(8));
    ch.setScrollOut(1_100);
    ch.ack(8);
    __testing.flushAcks();
    ch.setScrollOut(1_100); // unchanged: nothing to say
    __testing.flushAcks();
    ch.setWindow(100_000);
    ch.setScrollOut(0);
    __testing.flushAcks();
    expect(acks).toEqual([
      [ch.id, 8, 0, 1_100],
      [ch.id, 0, 100_000, 0],
    ]);
  });

  test("a channel that has consumed all it was given acknowledges at once from ACK_NOW_BYTES; with more pending it gathers", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {}, { manualAck: true });
    window.__zd!.chan!(ch.id, b64(ACK_NOW_BYTES));
    window.__zd!.chan!(ch.id, b64(ACK_NOW_BYTES));
    ch.ack(ACK_NOW_BYTES); // half of it: the producer still has the rest in flight
    expect(acks).toEqual([]);
    ch.ack(ACK_NOW_BYTES); // all of it: the producer may be waiting on its window
    expect(acks).toEqual([[ch.id, 2 * ACK_NOW_BYTES]]);
    window.__zd!.chan!(ch.id, b64(10));
    ch.ack(10); // caught up, but too little to be worth a message of its own
    expect(acks.length).toBe(1);
    __testing.flushAcks();
    expect(sum(acks, ch.id)).toBe(2 * ACK_NOW_BYTES + 10);
  });

  test("a full step is sent at once; data for a forgotten channel is acknowledged unread", () => {
    const acks = ackRecorder();
    const ch = new Channel(() => {});
    window.__zd!.chan!(ch.id, b64(ACK_STEP_BYTES));
    expect(acks).toEqual([[ch.id, ACK_STEP_BYTES]]);
    window.__zd!.chan!(987654, btoa("12345"));
    window.__zd!.chan!(987654, btoa("1234"));
    __testing.flushAcks();
    expect(sum(acks, 987654)).toBe(9);
  });
});
