// Connecting by ID and session code from the main window.
import { afterEach, expect, test } from "vitest";
import { mount, unmount, flushSync } from "svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { checkConnect } from "../lib/remote/connect";
import ConnectToComputer from "./remote/ConnectToComputer.svelte";

afterEach(() => FakeBackend.restore());

test.each([
  ["123-456-789", "1234 5678", { id: "123456789", code: "12345678" }],
  ["123 456 78", "1234 5678", "The ID has 9 digits."],
  ["12345678", "1", "The ID has 9 digits."],
  ["123456789", "1234567", "The session code has 8 digits."],
  ["123456789x", "a12345678", { id: "123456789", code: "12345678" }],
])("%s and %s", (id, code, want) => {
  expect(checkConnect(id, code)).toEqual(want);
});

test("Shift on the click asks for the relay only, and Enter in the code field reuses that choice", async () => {
  const fake = new FakeBackend({ remote_view_open: () => null });
  let connected = 0;
  const target = document.createElement("div");
  document.body.appendChild(target);
  const view = mount(ConnectToComputer, { target, props: { onconnected: () => connected++ } });
  const input = (tid: string, v: string) => {
    const el = target.querySelector(`[data-testid="${tid}"]`) as HTMLInputElement;
    el.value = v;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  input("remote-connect-id", "123 456 789");
  input("remote-connect-code", "1234-5678");
  flushSync();
  const button = target.querySelector('[data-testid="remote-connect"]') as HTMLButtonElement;
  button.dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
  await new Promise((r) => setTimeout(r, 0));
  (target.querySelector('[data-testid="remote-connect-code"]') as HTMLInputElement).dispatchEvent(
    new KeyboardEvent("keydown", { key: "Enter", bubbles: true }),
  );
  await new Promise((r) => setTimeout(r, 0));
  expect(fake.called("remote_view_open")).toEqual([
    { id: "123456789", code: "12345678", relayOnly: true },
    { id: "123456789", code: "12345678", relayOnly: true },
  ]);
  expect(connected).toBe(2);
  input("remote-connect-code", "123");
  flushSync();
  button.click();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
  expect(target.textContent).toContain("The session code has 8 digits.");
  expect(fake.called("remote_view_open").length).toBe(2);
  unmount(view);
  target.remove();
});
