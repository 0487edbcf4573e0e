import { afterEach, describe, expect, test } from "vitest";
import { Menu, closeMenu, popupMenu } from "./menu.svelte";

afterEach(() => {
  delete window.webkit;
  closeMenu();
});

function shell(answer: (items: unknown) => unknown) {
  const asked: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      zd: {
        postMessage: (msg: unknown) => {
          const { cmd, args } = msg as { cmd: string; args: { items: unknown } };
          asked.push(args.items);
          return Promise.resolve(cmd === "menu_popup" ? answer(args.items) : { err: `command ${cmd} not found` });
        },
      },
    },
  };
  return asked;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("popup menus", () => {
  test("the shell's native menu runs the chosen item; a dismissed or disabled choice runs nothing", async () => {
    const ran: string[] = [];
    const items = [
      { text: "Copy", action: () => ran.push("copy") },
      "-" as const,
      { text: "Paste", enabled: false, action: () => ran.push("paste") },
    ];
    for (const [reply, want] of [
      [{ ok: "0" }, ["copy"]],
      [{ ok: null }, []],
      [{ ok: "2" }, []],
    ] as const) {
      ran.length = 0;
      const asked = shell(() => reply);
      popupMenu(items);
      await settle();
      expect(ran).toEqual(want);
      expect(asked).toEqual([[{ id: "0", text: "Copy", enabled: true }, { separator: true }, { id: "2", text: "Paste", enabled: false }]]);
      expect(Menu.open).toBe(false);
    }
  });

  test("without a native menu the page draws its own", async () => {
    shell(() => ({ err: "the menu could not be shown" }));
    popupMenu([{ text: "Copy", action: () => {} }], { x: 5, y: 6 });
    await settle();
    expect(Menu).toMatchObject({ open: true, x: 5, y: 6 });
    closeMenu();
    delete window.webkit; // no back end at all (component tests): drawn at once
    popupMenu([{ text: "Copy", action: () => {} }], { x: 1, y: 2 });
    expect(Menu).toMatchObject({ open: true, x: 1, y: 2 });
  });
});
