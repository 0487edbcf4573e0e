import { afterEach, describe, expect, test, vi } from "vitest";
import { HOOK_POLL_MS, HOOK_QUIET_MS, HookGate, type HookWait } from "./cwdhook";

// One step: text into the shell's line, output from it, the full-screen switch, the ask, time.
type Step = { type: string } | { output: true } | { alt: boolean } | { ask: boolean } | { wait: number };

function run(steps: Step[]) {
  vi.useFakeTimers();
  let alt = false;
  const events: string[] = [];
  let shown: HookWait = "";
  const gate = new HookGate(
    () => events.push("hook"),
    () => alt,
    (w) => {
      if (w !== shown) events.push(w ? `wait:${w}` : "wait:-");
      shown = w;
    },
    () => Date.now(),
  );
  for (const s of steps) {
    if ("type" in s) gate.input(s.type);
    else if ("output" in s) gate.output();
    else if ("alt" in s) alt = s.alt;
    else if ("ask" in s) (s.ask ? gate.request() : gate.cancel());
    else vi.advanceTimersByTime(s.wait);
  }
  gate.cancel(); // the test ends: a held hook is withdrawn ("wait:-")
  return events;
}

afterEach(() => vi.useRealTimers());

const quiet = { wait: HOOK_QUIET_MS + HOOK_POLL_MS };

describe("the working-folder hook waits for an empty command line", () => {
  const cases: { name: string; steps: Step[]; events: string[] }[] = [
    { name: "an empty line takes it at once", steps: [{ ask: true }], events: ["hook"] },
    {
      name: "a half-typed line holds it; after Enter and the new prompt it goes",
      steps: [{ type: "echo half-typed > ~/danger" }, { ask: true }, quiet, { type: "\r" }, { wait: 2_000 }, { output: true }, quiet],
      events: ["wait:typing", "wait:-", "hook"],
    },
    {
      name: "Enter alone is not enough: the shell's answer comes first",
      steps: [{ type: "ls" }, { ask: true }, { type: "\r" }, { wait: 5_000 }],
      events: ["wait:typing", "wait:-"],
    },
    {
      name: "Control+C empties the line",
      steps: [{ type: "rm -rf x" }, { ask: true }, { type: "\x03" }, { output: true }, quiet],
      events: ["wait:typing", "wait:-", "hook"],
    },
    {
      name: "Control+U empties it without an answer",
      steps: [{ type: "rm -rf x" }, { ask: true }, { type: "\x15" }, quiet],
      events: ["wait:typing", "wait:-", "hook"],
    },
    {
      name: "typing again after Enter holds it again",
      steps: [{ type: "ls\rech" }, { output: true }, { ask: true }, quiet],
      events: ["wait:typing", "wait:-"],
    },
    {
      name: "a bracketed paste's line breaks are text",
      steps: [{ type: "\x1b[200~ls\r\x1b[201~" }, { ask: true }, quiet],
      events: ["wait:typing", "wait:-"],
    },
    {
      name: "a full-screen program holds it until it ends",
      steps: [{ alt: true }, { ask: true }, quiet, { alt: false }, quiet],
      events: ["wait:fullscreen", "wait:-", "hook"],
    },
    {
      name: "running output holds it until quiet",
      steps: [{ output: true }, { ask: true }, { wait: HOOK_QUIET_MS / 2 }, { output: true }, { wait: HOOK_QUIET_MS / 2 }, quiet],
      events: ["hook"],
    },
    {
      name: "withdrawn (follow unticked) it never goes",
      steps: [{ type: "vi notes" }, { ask: true }, { ask: false }, { type: "\x15" }, quiet],
      events: ["wait:typing", "wait:-"],
    },
  ];
  test.each(cases)("$name", ({ steps, events }) => {
    expect(run(steps)).toEqual(events);
  });
});
