import { afterEach, describe, expect, test, vi } from "vitest";
import { PasteOrder } from "./pasteorder";

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A widget whose paste comes back through `key`, as xterm's onData hands it on.
function widget(waitMs?: number, confirm: (t: string) => boolean = () => true) {
  const sent: string[] = [];
  const order = new PasteOrder((d) => sent.push(d), waitMs);
  const paste = (text: string | Promise<string>) =>
    order.paste(text, (t) => {
      if (confirm(t)) order.delivery(() => order.key(`[${t}]`));
    });
  return { sent, order, paste };
}

afterEach(() => vi.useRealTimers());

describe("the person's input keeps its order around a paste", () => {
  test("keys typed while the clipboard is read come after the pasted text", async () => {
    const { sent, order, paste } = widget();
    order.key("echo ");
    const read = deferred<string>();
    const done = paste(read.promise);
    order.key("\r");
    order.key("x");
    expect(sent).toEqual(["echo "]);
    read.resolve("clip");
    await done;
    expect(sent).toEqual(["echo ", "[clip]", "\r", "x"]);
    order.key("y");
    expect(sent.at(-1)).toBe("y");
  });

  test("two pastes go in the order given, whichever read answers first", async () => {
    const { sent, order, paste } = widget();
    const first = deferred<string>();
    const second = deferred<string>();
    void paste(first.promise);
    const done = paste(second.promise);
    order.key("\r");
    second.resolve("two");
    await Promise.resolve();
    first.resolve("one");
    await done;
    expect(sent).toEqual(["[one]", "[two]", "\r"]);
  });

  test.each([
    ["an empty clipboard", () => Promise.resolve(""), () => true],
    ["a failed read", () => Promise.reject(new Error("no clipboard")), () => true],
    ["a paste the person declined", () => Promise.resolve("rm -rf /\n"), () => false],
  ])("%s lets the held keys go at once", async (_name, read, confirm) => {
    const { sent, order, paste } = widget(undefined, confirm);
    const done = paste(read());
    order.key("a");
    await done;
    expect(sent).toEqual(["a"]);
  });

  test("a read that never answers holds no key past the wait, and its text still goes in later", async () => {
    vi.useFakeTimers();
    const { sent, order, paste } = widget(1_000);
    const read = deferred<string>();
    const done = paste(read.promise);
    order.key("a");
    await vi.advanceTimersByTimeAsync(999);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(["a"]);
    order.key("b");
    expect(sent).toEqual(["a", "b"]);
    read.resolve("late");
    await done;
    expect(sent).toEqual(["a", "b", "[late]"]);
  });
});
