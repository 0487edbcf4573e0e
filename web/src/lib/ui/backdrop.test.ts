import { afterEach, describe, expect, test } from "vitest";
import { closeOnEscape } from "./backdrop";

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
