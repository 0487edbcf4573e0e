import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { focusOverDialogs, giveFocusBack, takeFocus, trapFocus } from "./focus";

const wait = () => new Promise((r) => setTimeout(r, 0));

// jsdom lays nothing out; everything attached counts as shown.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getClientRects").mockImplementation(function (this: HTMLElement) {
    return (this.isConnected ? [{}] : []) as unknown as DOMRectList;
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

function dialog(html: string): { node: HTMLElement; close: () => void } {
  const node = document.createElement("div");
  node.setAttribute("role", "dialog");
  node.innerHTML = html;
  document.body.appendChild(node);
  const trap = trapFocus(node);
  return {
    node,
    close: () => {
      trap.destroy();
      node.remove();
    },
  };
}

function terminal(): HTMLTextAreaElement {
  const t = document.createElement("textarea");
  t.className = "xterm-helper-textarea";
  document.body.appendChild(t);
  t.focus();
  return t;
}

const focused = () => (document.activeElement as HTMLElement | null)?.dataset.id ?? document.activeElement?.tagName;

describe("a dialog's first stop", () => {
  test.each([
    ["the first field, not the close button or a tab", '<button data-id="x">✕</button><button data-id="tab">Ping</button><input type="checkbox" data-id="box"><input data-id="host">', "host"],
    ["the field it marks", '<button data-id="x">✕</button><input data-id="a"><input data-id="b" autofocus>', "b"],
    ["a list counts as a field", '<button data-id="x">✕</button><select data-id="s"><option>a</option></select>', "s"],
    ["no field: the first control", '<button data-id="x">✕</button><button data-id="ok">OK</button>', "x"],
    ["hidden fields are skipped", '<div hidden><input data-id="h"></div><input data-id="v">', "v"],
  ])("%s", async (_name, html, want) => {
    terminal();
    dialog(html);
    await wait();
    expect(focused()).toBe(want);
  });

  test("a control that had the focus and turned into a form leaves it with the form's first field", async () => {
    const { node } = dialog('<button data-id="x">✕</button><div class="body"><button data-id="new">New tunnel</button></div>');
    await wait();
    (node.querySelector('[data-id="new"]') as HTMLElement).focus();
    node.querySelector(".body")!.innerHTML = '<form><label>Name <input data-id="name"></label></form>';
    await wait();
    expect(focused()).toBe("name");
  });
});

// The line of a session hosted here stays reachable while any dialog asks something.
describe("a part free of every trap", () => {
  function page() {
    document.body.innerHTML =
      '<div data-focus-free><button data-id="chat">Chat</button><button data-id="end">End</button></div><button data-id="behind">Behind</button>';
    return dialog('<button data-id="no">No</button><button data-id="yes">Yes</button>');
  }
  const el = (id: string) => document.querySelector<HTMLElement>(`[data-id="${id}"]`)!;
  // as WebKitGTK under X gives them: with Shift the key has no name, only its position
  const tab = (shift = false) => {
    const e = new KeyboardEvent("keydown", { key: shift ? "Unidentified" : "Tab", code: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(e);
    return e.defaultPrevented;
  };

  test("focus may rest there; anywhere else outside comes back to the dialog", async () => {
    page();
    await wait();
    el("end").focus();
    await wait();
    expect(focused()).toBe("end");
    el("behind").focus();
    await wait();
    expect(focused()).toBe("no");
  });

  test.each([
    ["Tab from the dialog's last control goes to the free part", "yes", false, "chat"],
    ["Tab from the free part's last control comes back to the dialog's first", "end", false, "no"],
    ["Shift-Tab from the dialog's first control goes to the free part's last", "no", true, "end"],
    ["Shift-Tab from the free part's first control goes to the dialog's last", "chat", true, "yes"],
  ])("%s", async (_name, from, shift, want) => {
    page();
    await wait();
    el(from).focus();
    expect(tab(shift)).toBe(true);
    expect(focused()).toBe(want);
  });

  test("within a run Tab is left to the page; from outside it enters the dialog", async () => {
    page();
    await wait();
    el("chat").focus();
    expect(tab()).toBe(false);
    el("no").focus();
    expect(tab()).toBe(false);
    (document.activeElement as HTMLElement).blur();
    expect(tab()).toBe(true);
    expect(focused()).toBe("no");
  });

  test("without a free part the dialog cycles on its own, and a free part under the lock is shut out", async () => {
    const { node } = dialog('<button data-id="a">A</button><button data-id="b">B</button>');
    await wait();
    el("b").focus();
    tab();
    expect(focused()).toBe("a");
    const free = document.createElement("div");
    free.dataset.focusFree = "";
    free.setAttribute("inert", "");
    free.innerHTML = '<button data-id="f">F</button>';
    document.body.insertBefore(free, node);
    el("a").focus();
    tab(true);
    expect(focused()).toBe("b");
  });
});

describe("the keys go back where they were", () => {
  test("closing a dialog opened from a terminal gives the terminal the focus again", async () => {
    terminal();
    const d = dialog('<input data-id="host">');
    await wait();
    d.close();
    await wait();
    expect(focused()).toBe("TEXTAREA");
  });

  test("a dialog opened from a button: back to the last terminal, not the button", async () => {
    terminal();
    const b = document.createElement("button");
    document.body.appendChild(b);
    b.focus();
    const d = dialog('<input data-id="host">');
    await wait();
    d.close();
    await wait();
    expect(focused()).toBe("TEXTAREA");
  });

  test.each([
    ["a menu's button keeps nothing", () => {
      const b = document.createElement("button");
      document.body.appendChild(b);
      b.focus();
    }, "TEXTAREA"],
    ["a field that has the focus keeps it", () => {
      const f = document.createElement("input");
      f.dataset.id = "field";
      document.body.appendChild(f);
      f.focus();
    }, "field"],
    ["an open dialog keeps it", () => {
      const d = document.createElement("div");
      d.setAttribute("role", "dialog");
      const b = document.createElement("button");
      b.dataset.id = "in-dialog";
      d.appendChild(b);
      document.body.appendChild(d);
      b.focus();
    }, "in-dialog"],
  ])("after a menu or an unlock: %s", async (_name, arrange, want) => {
    terminal();
    arrange();
    giveFocusBack();
    await wait();
    expect(focused()).toBe(want);
  });

  // An unlock after the terminal last typed in went while the window was inert (it moved out): the
  // pane shown in its place could not take the focus then, and takes it now.
  test.each([
    ["the last terminal went: where the window puts them", true, "active"],
    ["the last terminal is there: back to it", false, "last"],
  ])("after an unlock: %s", async (_name, gone, want) => {
    const last = terminal();
    last.dataset.id = "last";
    const active = document.createElement("textarea");
    active.className = "xterm-helper-textarea";
    active.dataset.id = "active";
    document.body.appendChild(active);
    const pass = document.createElement("input");
    document.body.appendChild(pass);
    pass.focus();
    pass.remove();
    if (gone) last.remove();
    giveFocusBack(null, () => active.focus());
    await wait();
    expect(focused()).toBe(want);
  });

  test("a field that appears takes the focus even from a terminal (the lock cover's passphrase)", async () => {
    terminal();
    const f = document.createElement("input");
    f.dataset.id = "pass";
    document.body.appendChild(f);
    takeFocus(f);
    await wait();
    expect(focused()).toBe("pass");
  });
});

// Reattach while a dialog was left open: the terminal brought back has the keys, not the dialog.
describe("a terminal brought here over a dialog left open", () => {
  const tab = () => {
    const e = new KeyboardEvent("keydown", { key: "Tab", code: "Tab", bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(e);
    return e.defaultPrevented;
  };

  test("keeps the keys and its Tab until the person goes into the dialog, which traps again", async () => {
    const { node, close } = dialog('<input data-id="field"><button data-id="section">Terminal</button>');
    await wait();
    expect(focused()).toBe("field");
    const brought = document.createElement("textarea");
    brought.className = "xterm-helper-textarea";
    document.body.appendChild(brought);
    focusOverDialogs(brought);
    await wait();
    expect(document.activeElement).toBe(brought);
    expect(tab()).toBe(false);
    // the control that had the keys in the dialog going away does not pull them back in
    node.querySelector<HTMLElement>('[data-id="field"]')!.remove();
    await wait();
    expect(document.activeElement).toBe(brought);
    // the person clicks into the dialog: it has the keys, and keeps them
    node.querySelector<HTMLElement>('[data-id="section"]')!.focus();
    await wait();
    expect(focused()).toBe("section");
    brought.focus();
    await wait();
    expect(focused()).toBe("section");
    focusOverDialogs(brought);
    close();
    await wait();
    expect(document.activeElement).toBe(brought);
  });
});
