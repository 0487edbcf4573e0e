// Component tests that mount whole views, on the real clock or a fake one: the views they
// mounted, settling on whichever clock runs, and the clean-up after each test.
import { flushSync, mount, tick, unmount, type Component } from "svelte";
import { vi } from "vitest";
import { cleanUp, settle as settleReal } from "./dom";

let fakeClock = false;
let views: ReturnType<typeof mount>[] = [];

export async function settle(): Promise<void> {
  if (!fakeClock) return settleReal();
  for (let i = 0; i < 5; i++) {
    await tick();
    await vi.advanceTimersByTimeAsync(0);
  }
  flushSync();
}

export function useFakeClock(): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fakeClock = true;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function show<P extends Record<string, any>>(c: Component<P>, props: P): ReturnType<typeof mount> {
  const v = mount(c, { target: document.body, props });
  views.push(v);
  return v;
}

export function unshow(v: ReturnType<typeof mount>): void {
  unmount(v);
  views = views.filter((x) => x !== v);
}

// For afterEach: every view gone, the bridge back, the real clock.
export function unmountViews(): void {
  views.forEach((v) => unmount(v));
  views = [];
  cleanUp();
  vi.useRealTimers();
  fakeClock = false;
}
