import { afterEach, describe, expect, test, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { CWD_HOOK, HOOK_POLL_MS, HOOK_QUIET_MS, HOOK_READ_S, HookGate, type HookWait } from "./cwdhook";
import { FolderFollow } from "./follow";
import { InputQueue } from "./input";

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

describe("what is typed right behind the hook waits until the shell has read it", () => {
  const cases: { name: string; then: (f: FolderFollow, t: Terminal) => void; waits: boolean }[] = [
    { name: "the shell's first report lets it go", then: (_f, t) => t.write("\x1b]7;file://box/srv\x07"), waits: false },
    { name: "before the report it waits", then: () => vi.advanceTimersByTime(HOOK_READ_S * 1000 - 100), waits: true },
    { name: "without a report it goes once the shell's read has given up", then: () => vi.advanceTimersByTime(HOOK_READ_S * 1000), waits: false },
    { name: "a new connection lets it go", then: (f) => f.reset(), waits: false },
  ];
  test.each(cases)("$name", async ({ then, waits }) => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const input = new InputQueue(async (d) => void sent.push(d));
    const t = new Terminal({ allowProposedApi: true });
    const follow = new FolderFollow({
      term: () => t,
      connected: () => true,
      push: (d) => input.push(d),
      hold: () => input.hold(),
      release: () => input.release(),
      wait: () => {},
      altScreen: () => false,
      oncwd: () => {},
    });
    follow.attach(t);
    const flush = async () => {
      vi.advanceTimersByTime(20);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    input.push("clear\r");
    follow.gate.request();
    input.push("ls\r");
    await flush();
    expect(sent).toEqual(["clear\r", CWD_HOOK]);
    then(follow, t);
    await flush();
    expect(sent).toEqual(waits ? ["clear\r", CWD_HOOK] : ["clear\r", CWD_HOOK, "ls\r"]);
    t.dispose();
  });
});
