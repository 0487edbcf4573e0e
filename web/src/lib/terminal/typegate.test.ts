import { afterEach, describe, expect, test, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { CWD_HOOK, HOOK_READ_S } from "./cwdhook";
import { FolderFollow } from "./follow";
import { InputQueue } from "./input";
import { GATE_POLL_MS, SETTLE_MS, TypeGate, promptAtCursor, watchPrompts, type GateWait } from "./typegate";
import { isShellPrompt } from "./painter";

// One step: the person's keys, output (with what the cursor line then shows), the hook's prompt
// mark, the line editor switching bracketed paste on, the full-screen switch, a line or the hook
// queued, "cd" tried at once, a new or attached connection, time.
type Step =
  | { keys: string }
  | { out: "prompt" | "text" }
  | { mark: true }
  | { editor: true }
  | { alt: boolean }
  | { queue: string }
  | { cd: true }
  | { drop: true }
  | { attach: true }
  | { wait: number };

const settle = { wait: SETTLE_MS + 2 * GATE_POLL_MS };
const prompt: Step[] = [{ out: "prompt" }, settle];
const marked: Step[] = [{ mark: true }, { out: "prompt" }, settle];

function run(steps: Step[]) {
  vi.useFakeTimers();
  let alt = false;
  let shown = false;
  const events: string[] = [];
  let said: GateWait = "";
  const gate = new TypeGate(
    { fullScreen: () => alt, promptShown: () => shown, parsed: () => true },
    (job) => events.push(job.hook ? "hook" : `typed:${job.text}`),
    (w) => {
      if (w !== said) events.push(`wait:${w || "-"}`);
      said = w;
    },
    () => Date.now(),
  );
  for (const s of steps) {
    if ("keys" in s) gate.user(s.keys);
    else if ("out" in s) {
      vi.advanceTimersByTime(1);
      shown = s.out === "prompt";
      gate.output();
    } else if ("mark" in s) gate.mark();
    else if ("editor" in s) gate.editorOn();
    else if ("alt" in s) alt = s.alt;
    else if ("queue" in s) gate.queue(s.queue === "hook" ? { text: "", hook: true } : { text: s.queue });
    else if ("cd" in s && !gate.typeNow({ text: "cd" })) events.push(`no cd:${gate.why()}`);
    else if ("drop" in s) gate.dropLines();
    else if ("attach" in s) gate.reset(false);
    else if ("wait" in s) vi.advanceTimersByTime(s.wait);
  }
  const seen = [...events];
  gate.reset(false); // stops its timer
  return seen;
}

afterEach(() => vi.useRealTimers());

describe("the window types only onto a prompt known to wait on an empty line", () => {
  const cases: { name: string; steps: Step[]; events: string[] }[] = [
    {
      name: "a fresh connection: its first line editor is the shell's, the hook goes onto it",
      steps: [{ queue: "hook" }, { out: "text" }, { editor: true }, { out: "text" }, settle],
      events: ["wait:prompt", "wait:busy", "hook", "wait:-"],
    },
    {
      name: "a slow login script reads before the prompt: nothing goes into its read; after the answer the shell's prompt takes it",
      steps: [{ queue: "hook" }, { queue: "cd /srv\r" }, { out: "text" }, { wait: 30_000 }, { keys: "s3cret\r" }, { out: "text" }, settle, ...prompt],
      events: ["wait:prompt", "wait:busy", "wait:unknown", "wait:busy", "hook"],
    },
    {
      name: "after the hook each line waits for a prompt of its own",
      steps: [...prompt, { queue: "hook" }, { queue: "cd /srv\r" }, { queue: "make\r" }, { out: "text" }, settle, ...marked, { out: "text" }, settle, ...marked],
      events: ["hook", "wait:busy", "typed:cd /srv\r", "typed:make\r", "wait:-"],
    },
    {
      name: "a half-typed line: cd is refused; emptied with Control+U it goes",
      steps: [...marked, { keys: "rm -rf " }, { cd: true }, { keys: "\x15" }, { cd: true }],
      events: ["no cd:typing", "typed:cd"],
    },
    {
      name: "cat reading after the hook is in: held past Enter until the shell's next prompt",
      steps: [...marked, { keys: "cat > notes.txt\r" }, { out: "text" }, { keys: "a line" }, { queue: "make\r" }, { keys: "\r" }, { out: "text" }, settle, { wait: 5_000 }, { keys: "\x04" }, ...marked],
      events: ["wait:typing", "wait:busy", "typed:make\r", "wait:-"],
    },
    {
      name: "a here-document's continuation prompt is not the shell's",
      steps: [...marked, { keys: "cat <<EOF\r" }, { out: "text" }, { queue: "make\r" }, settle, { wait: 5_000 }, { keys: "EOF\r" }, { out: "text" }, ...marked],
      events: ["wait:busy", "typed:make\r", "wait:-"],
    },
    {
      name: "keys typed while a command ran are on the next prompt's line",
      steps: [...marked, { keys: "sleep 1\r" }, { keys: "rm -rf" }, { queue: "make\r" }, ...marked, { keys: "\x15" }, settle],
      events: ["wait:typing", "typed:make\r", "wait:-"],
    },
    {
      name: "before the hook, a REPL's line editor is not the shell's, and its prompt is no shell prompt",
      steps: [...prompt, { keys: "python3\r" }, { out: "text" }, { editor: true }, { out: "text" }, { queue: "hook" }, settle, { wait: 5_000 }],
      events: ["wait:busy", "wait:unknown"],
    },
    {
      name: "before the hook, a running program's output is no prompt; the shell's prompt after it is",
      steps: [{ out: "text" }, settle, { keys: "top\r" }, { queue: "hook" }, { out: "text" }, settle, { out: "text" }, settle, { keys: "q" }, { out: "prompt" }, settle],
      events: ["wait:busy", "wait:unknown", "wait:busy", "wait:unknown", "wait:typing", "hook", "wait:-"],
    },
    {
      name: "where the line editor says it reads, a marked prompt is typed onto once it has",
      steps: [{ editor: true }, ...marked, { keys: "ls\r" }, ...marked, { cd: true }, { editor: true }, { out: "prompt" }, settle, { cd: true }],
      events: ["no cd:busy", "typed:cd"],
    },
    {
      name: "a full-screen program holds it until it ends",
      steps: [...marked, { alt: true }, { queue: "make\r" }, settle, { alt: false }, settle],
      events: ["wait:fullscreen", "typed:make\r", "wait:-"],
    },
    {
      name: "an attached terminal's replayed marks are history: the next prompt after a key counts",
      steps: [{ attach: true }, { mark: true }, { out: "text" }, { cd: true }, settle, { cd: true }, { keys: "\r" }, ...marked, { cd: true }],
      events: ["no cd:busy", "no cd:busy", "typed:cd"],
    },
    {
      name: "an attached terminal showing a shell prompt on an empty line takes cd",
      steps: [{ attach: true }, { mark: true }, ...prompt, { cd: true }],
      events: ["typed:cd"],
    },
    {
      name: "dropped lines never go",
      steps: [{ keys: "vi notes\r" }, { queue: "make\r" }, { out: "text" }, settle, { drop: true }, ...marked],
      events: ["wait:busy", "wait:unknown", "wait:-"],
    },
  ];
  test.each(cases)("$name", ({ steps, events }) => {
    expect(run(steps)).toEqual(events);
  });
});

describe("what the terminal shows of its prompt", () => {
  test.each([
    ["root@box:~# ", true],
    ["me@box:/srv/www$ ", true],
    ["(venv) me@box:~/app$ ", true],
    ["[me@box ~]$ ", true],
    ["me@box ~ % ", true],
    [">>> ", false],
    ["> ", false],
    ["Password: ", false],
    ["root@box:~# rm -rf ", false],
    ["", false],
  ])("%j is a shell prompt: %s", (text, is) => expect(isShellPrompt(text)).toBe(is));

  test("marks and bracketed paste reach the gate from the widget; the cursor line is read up to the cursor", async () => {
    const t = new Terminal({ allowProposedApi: true, cols: 40, rows: 5 });
    const seen: string[] = [];
    const gate = { mark: () => seen.push("mark"), editorOn: () => seen.push("editor") } as unknown as TypeGate;
    watchPrompts(t, gate);
    const write = (s: string) => new Promise<void>((r) => t.write(s, r));
    await write("\x1b]133;A\x07\x1b[?2004hroot@box:~# ");
    expect([seen, promptAtCursor(t), t.buffer.active.type]).toEqual([["mark", "editor"], true, "normal"]);
    await write("rm -rf\x1b[6D");
    expect(promptAtCursor(t)).toBe(false);
    t.dispose();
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
      push: (d) => input.push(d),
      hold: () => input.hold(),
      release: () => input.release(),
      altScreen: () => false,
      oncwd: () => {},
    });
    follow.attach(t);
    const flush = async () => {
      vi.advanceTimersByTime(20);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    input.push("clear\r");
    follow.send();
    input.push("ls\r");
    await flush();
    expect(sent).toEqual(["clear\r", CWD_HOOK]);
    then(follow, t);
    await flush();
    expect(sent).toEqual(waits ? ["clear\r", CWD_HOOK] : ["clear\r", CWD_HOOK, "ls\r"]);
    t.dispose();
  });
});
