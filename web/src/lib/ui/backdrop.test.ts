import { afterEach, describe, expect, test } from "vitest";
import { WINDOWS_BELOW, closeOnEscape, stackDialog } from "./backdrop";

const esc = () => {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};

describe("Escape closes the topmost dialog only", () => {
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((f) => f());
    document.body.innerHTML = "";
  });

  function dialog(parent: HTMLElement = document.body) {
    const node = document.createElement("div");
    parent.appendChild(node);
    const closed: number[] = [];
    const action = closeOnEscape(node, () => closed.push(1));
    undo.push(() => action.destroy());
    return { node, closed, action };
  }

  test("one over another; the lower one's turn comes when the upper one goes", () => {
    const lower = dialog();
    const upper = dialog();
    expect(esc().defaultPrevented).toBe(true);
    expect([lower.closed.length, upper.closed.length]).toEqual([0, 1]);
    upper.action.destroy();
    upper.node.remove();
    esc();
    expect([lower.closed.length, upper.closed.length]).toEqual([1, 1]);
  });

  test("a confirmation over it, a key already used, a dialog hidden while locked: nothing closes", () => {
    const locked = document.createElement("div");
    locked.setAttribute("inert", "");
    document.body.appendChild(locked);
    const shown = dialog();
    const hidden = dialog(locked);
    esc();
    expect([shown.closed.length, hidden.closed.length]).toEqual([1, 0]);

    const alert = document.createElement("div");
    alert.setAttribute("role", "alertdialog");
    document.body.appendChild(alert);
    expect(esc().defaultPrevented).toBe(false);
    alert.remove();

    const used = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    used.preventDefault();
    document.body.dispatchEvent(used);
    expect(shown.closed.length).toBe(1);
  });
});

describe("where a dialog is drawn", () => {
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((f) => f());
    document.body.innerHTML = "";
  });
  const opened = (layer: number) => {
    const node = document.createElement("div");
    document.body.appendChild(node);
    const s = stackDialog(node, layer);
    undo.push(() => s.destroy());
    return { z: () => Number(node.style.zIndex), close: () => (s.destroy(), node.remove(), undo.pop()) };
  };

  test.each<[string, number[], number[]]>([
    ["alone, at its layer", [60], [60]],
    ["a window asked for over a higher one goes above it", [80, 60], [80, 81]],
    ["each window over all the windows before it", [60, 80, 60, 90], [60, 80, 81, 90]],
    ["the palette and questions keep their layers, and windows do not rise past them", [200, 120, 60, 80], [200, 120, 60, 80]],
    ["windows never reach the layers above them", Array.from({ length: 50 }, () => 80), Array.from({ length: 50 }, (_, i) => Math.min(80 + i, WINDOWS_BELOW - 1))],
  ])("%s", (_name, layers, want) => {
    const ds = layers.map(opened);
    expect(ds.map((d) => d.z())).toEqual(want);
  });

  test("once the ones above close, a new window is drawn just above those left", () => {
    const a = opened(80);
    const b = opened(60);
    expect(b.z()).toBe(81);
    b.close();
    expect(opened(60).z()).toBe(81);
    void a;
  });
});
