// Component tests: elements by test id, and letting a mounted view settle.
import { flushSync, tick } from "svelte";
import type { TestId } from "../testid";
import { FakeBackend } from "./fakeBackend";

export const $ = (id: TestId) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
export const $$ = (id: TestId) => [...document.querySelectorAll(`[data-testid="${id}"]`)] as HTMLElement[];

export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
}

// After a test that mounted a view: the bridge back and the page empty.
export function cleanUp(): void {
  FakeBackend.restore();
  document.body.innerHTML = "";
}
