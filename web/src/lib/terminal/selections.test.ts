import { afterEach, describe, expect, test, vi } from "vitest";
import { FakeBackend } from "../testing/fakeBackend";
import { installSelections, primaryFollows, PRIMARY_SETTLE_MS } from "./selections";

const settle = () => new Promise((r) => setTimeout(r, 0));

// A paste event as the web view raises it, with the text it read itself (often none).
function pasteEvent(text: string): Event {
  const e = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(e, "clipboardData", { value: { getData: () => text } });
  return e;
}

type Step = ["down" | "up", number, { shift?: boolean }?] | ["paste", string];

function run(steps: Step[], mouseReports = false) {
  const b = new FakeBackend({ paste_text: ({ primary }) => (primary ? "from-primary" : "from-clipboard") });
  const el = document.createElement("div");
  const inner = document.createElement("textarea");
  el.appendChild(inner);
  document.body.appendChild(el);
  const pasted: string[] = [];
  const reachedWidget: string[] = [];
  inner.addEventListener("paste", () => reachedWidget.push("paste"));
  const stop = installSelections(el, { mouseReports: () => mouseReports, paste: (t) => void Promise.resolve(t).then((s) => s && pasted.push(s)) });
  const prevented: boolean[] = [];
  for (const s of steps) {
    const e =
      s[0] === "paste"
        ? pasteEvent(s[1])
        : new MouseEvent(s[0] === "down" ? "mousedown" : "mouseup", { bubbles: true, cancelable: true, button: s[1], shiftKey: !!s[2]?.shift });
    inner.dispatchEvent(e);
    prevented.push(e.defaultPrevented);
  }
  stop();
  el.remove();
  return { b, pasted, prevented, reachedWidget };
}

afterEach(() => {
  FakeBackend.restore();
  vi.useRealTimers();
});

describe("terminal selections", () => {
  const cases: { name: string; steps: Step[]; mouseReports?: boolean; pasted: string[]; prevented: boolean[] }[] = [
    {
      name: "a middle click pastes the primary selection and drops the web view's clipboard paste",
      steps: [["down", 1], ["up", 1], ["paste", "web-view-clipboard"]],
      pasted: ["from-primary"],
      prevented: [true, true, true],
    },
    {
      name: "a paste with the page's own text (copied here) pastes it",
      steps: [["paste", "copied-here"]],
      pasted: ["copied-here"],
      prevented: [true],
    },
    {
      name: "a paste the web view could not read (another program's) reads the clipboard through the back end",
      steps: [["paste", ""]],
      pasted: ["from-clipboard"],
      prevented: [true],
    },
    {
      name: "left and right clicks are the widget's",
      steps: [["down", 0], ["up", 0], ["down", 2], ["up", 2]],
      pasted: [],
      prevented: [false, false, false, false],
    },
    {
      name: "a program that takes the mouse gets the middle click; nothing is pasted",
      steps: [["down", 1], ["up", 1], ["paste", "web-view-clipboard"]],
      mouseReports: true,
      pasted: [],
      prevented: [true, true, true],
    },
    {
      name: "Shift with a middle click pastes even then",
      steps: [["down", 1, { shift: true }], ["up", 1, { shift: true }]],
      mouseReports: true,
      pasted: ["from-primary"],
      prevented: [true, true],
    },
  ];
  test.each(cases)("$name", async ({ steps, mouseReports, pasted, prevented }) => {
    const r = run(steps, mouseReports);
    await settle();
    expect(r.pasted).toEqual(pasted);
    expect(r.prevented).toEqual(prevented);
    expect(r.reachedWidget).toEqual([]); // the widget never pastes on its own
  });

  test("the settled selection becomes the primary selection, once per settling", async () => {
    vi.useFakeTimers();
    const b = new FakeBackend({ copy_text: () => null });
    let sel = "";
    const p = primaryFollows(() => sel);
    for (const s of ["l", "ls -l", "ls -la"]) {
      sel = s;
      p.changed();
      await vi.advanceTimersByTimeAsync(PRIMARY_SETTLE_MS / 3);
    }
    await vi.advanceTimersByTimeAsync(PRIMARY_SETTLE_MS);
    sel = "";
    p.changed(); // cleared: the primary selection keeps the last text, as X11 terminals do
    await vi.advanceTimersByTimeAsync(PRIMARY_SETTLE_MS);
    p.stop();
    expect(b.called("copy_text")).toEqual([{ text: "ls -la", primary: true }]);
  });
});
