import { afterEach, describe, expect, test, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { HOOK_READ_S, promptMark, readyMark } from "./cwdhook";
import { FolderFollow, KEYS_HOLD_MS, KEYS_PROOF_MS } from "./follow";
import { InputQueue } from "./input";
import { EDITOR_WAIT_MS, FORM_SETTLE_MS, GATE_POLL_MS, LINES_WAIT_MS, MARK_WAIT_MS, READY_WAIT_MS, TypeGate, cursorLine, watchPrompts, type CursorLine, type GateWait, type Job } from "./typegate";
import { isShellPrompt } from "./painter";
import { FOLLOW_HELD, HOOK_OFFERED, linesHeld } from "./held";
import { handLines, takeLines } from "./heldlines";

// One step: the person's keys; output, with what the cursor line then shows ("|" is the cursor)
// and whether it moved to a new line; the shell's prompt mark (with the secret), a mark anyone
// could print, the answer to the hook's first line; bracketed paste on or off; the full-screen
// switch; a line or the hook queued; "cd" tried at once; the person's buttons; an attached
// connection; time.
type Step =
  | { keys: string }
  | { answer: string }
  | { out: string; lf?: boolean }
  | { mark: true }
  | { forged: string }
  | { ready: true }
  | { editor: boolean }
  | { alt: boolean }
  | { queue: string }
  | { job: Job }
  | { cd: true }
  | { drop: true }
  | { linesNow: true }
  | { hookNow: true }
  | { attach: string }
  | { replayed: true }
  | { handed: Job[]; first?: string; ended?: boolean }
  | { wait: number };

// The folder follower's hooks these tests do not look at: the hook's secret, nothing stale.
const FOLLOW_REST = { secret: () => "5ec7", stale: () => false, history: () => false, unreadable: () => {} };
const settle = { wait: FORM_SETTLE_MS + 2 * GATE_POLL_MS };
// The shell's first prompt on a fresh connection: its line editor starts, the prompt shows.
const firstPrompt = (p = "root@box:~# "): Step[] => [{ editor: true }, { out: p + "|" }, settle];
// A prompt of the marking shell after a command.
const marked = (p = "root@box:~# "): Step[] => [{ mark: true }, { editor: true }, { out: p + "|", lf: true }, settle];
// The hook going in on a first prompt: asked, answered, marked.
const hookedIn: Step[] = [{ queue: "hook" }, ...firstPrompt(), { ready: true }, ...marked()];
const HOOKED = ["wait:prompt/-", "ask", "body"];
const startDir: Job = { text: " cd any-shell\r", shell: true, hooked: " cd bash-or-zsh\r" };
// A start folder whose name no line for every shell names (a control character in it).
const noForm: Job = { text: "", shell: true, hooked: " cd bash-or-zsh\r" };

function run(steps: Step[]) {
  vi.useFakeTimers();
  let alt = false;
  let editor = false;
  let line: CursorLine = { row: 0, before: "", after: "" };
  const events: string[] = [];
  let said = "";
  let nonce = "";
  const gate = new TypeGate(
    { fullScreen: () => alt, editorOn: () => editor, line: () => line, parsed: () => true },
    {
      send: (text) => events.push(`typed:${text}`),
      hookAsk: (text) => {
        nonce = /__zdn=([0-9a-f]+)/.exec(text)![1];
        events.push("ask");
      },
      hookBody: (text) => events.push(text ? "body" : "no body"),
      keep: () => {},
      mark: () => {},
      wait: (hook, lines, overdue) => {
        const w = `wait:${hook ?? "-"}/${lines ?? "-"}${overdue ? "!" : ""}`;
        if (w !== said) events.push(w);
        said = w;
      },
    },
    () => Date.now(),
  );
  for (const s of steps) {
    if ("keys" in s) gate.user(s.keys);
    else if ("answer" in s) {
      if (!gate.answer(s.answer)) events.push("answer dropped");
    }
    else if ("out" in s) {
      vi.advanceTimersByTime(1);
      const [before, after] = s.out.split("|");
      line = { row: line.row + (s.lf ? 1 : 0), before, after: (after ?? "").trimEnd(), cols: 80 };
      gate.output(!!s.lf, () => (s.lf ? "\r\n" : "\r") + before + (after ?? ""));
    } else if ("mark" in s) gate.osc133(promptMark(gate.secret));
    else if ("forged" in s) gate.osc133(s.forged);
    else if ("ready" in s) gate.osc133(readyMark(nonce));
    else if ("editor" in s) {
      editor = s.editor;
      if (editor) gate.editorOn(line.row + 1);
      else gate.editorOff();
      // the prompt the line editor draws comes on the next line
      if (editor) line = { row: line.row + 1, before: "", after: "" };
    } else if ("alt" in s) alt = s.alt;
    else if ("queue" in s) gate.queue(s.queue === "hook" ? { text: "", hook: true } : { text: s.queue });
    else if ("job" in s) gate.queue(s.job);
    else if ("cd" in s) {
      if (!gate.typeNow({ text: "cd" })) events.push(`no cd:${gate.why()}`);
    } else if ("drop" in s) gate.dropLines();
    else if ("linesNow" in s) gate.typeLinesNow();
    else if ("hookNow" in s) gate.hookNow();
    else if ("handed" in s) gate.handedOver(s.handed, s.first, !!s.ended);
    else if ("attach" in s) {
      gate.reset(false);
      gate.secret = s.attach;
    } else if ("replayed" in s) gate.replayed();
    else if ("wait" in s) vi.advanceTimersByTime(s.wait);
  }
  const seen = [...events];
  gate.reset(false); // stops its timer
  return seen.filter((e) => e !== "wait:-/-");
}

afterEach(() => vi.useRealTimers());

describe("the window types on its own only with proof that a prompt waits on an empty line", () => {
  const rprompt = "root@box ~ # |" + " ".repeat(58) + "[12:00]";
  const cases: { name: string; steps: Step[]; events: string[] }[] = [
    {
      name: "a fresh bash: the hook's first line goes onto its first prompt, the second once the shell asks; start-up lines follow its marks",
      steps: [{ queue: "hook" }, { queue: "cd /srv\r" }, ...firstPrompt(), { ready: true }, { out: "", lf: true }, ...marked(), ...marked()],
      events: ["wait:prompt/-", "wait:prompt/prompt", "ask", "wait:-/busy", "body", "typed:cd /srv\r"],
    },
    {
      name: "zsh with a right prompt at the row's end takes the hook",
      steps: [{ queue: "hook" }, { editor: true }, { out: rprompt }, settle],
      events: ["wait:prompt/-", "ask"],
    },
    {
      name: "dash's '$ ' is no user@host prompt: the hook is offered; start-up lines go onto it and onto each next '$ '",
      steps: [{ queue: "hook" }, { queue: "echo a\r" }, { queue: "echo b\r" }, { out: "$ |" }, settle, { out: "a", lf: true }, { out: "$ |", lf: true }, settle],
      events: ["wait:prompt/-", "wait:prompt/prompt", "typed:echo a\r", "wait:busy/busy", "wait:prompt/busy", "typed:echo b\r", "wait:busy/-"],
    },
    {
      name: "busybox ash asks where the cursor is at every prompt: the widget's answer starts no program, and Follow says the shell cannot report its folder",
      steps: [{ queue: "hook" }, { out: "$ |" }, { answer: "\x1b[1;3R" }, settle, { wait: 60_000 }],
      events: ["wait:prompt/-"],
    },
    {
      name: "busybox ash after a command the person ran: the answer at the next prompt starts no program either",
      steps: [{ queue: "hook" }, { out: "$ |" }, { answer: "\x1b[1;3R" }, settle, { keys: "ls\r" }, { out: "notes.txt", lf: true }, { out: "$ |", lf: true }, { answer: "\x1b[3;3R" }, settle, { wait: 60_000 }],
      // busy only while ls may run
      events: ["wait:prompt/-", "wait:busy/-", "wait:prompt/-"],
    },
    {
      name: "a shell that does not answer the hook typed by the person: its second line is never sent, Follow says why",
      steps: [{ out: "$ |" }, settle, { hookNow: true }, { out: "$  [ -n ...|" }, { out: "$ |", lf: true }, { wait: READY_WAIT_MS + GATE_POLL_MS }, settle],
      events: ["ask", "no body", "wait:unanswered/-"],
    },
    {
      name: "a login question with the line editor on is no prompt; after the answer the shell's prompt takes the hook",
      steps: [{ queue: "hook" }, { queue: "make\r" }, { editor: true }, { out: "Pick a project: |" }, { wait: 10_000 }, { editor: false }, { keys: "web\r" }, { out: "", lf: true }, ...firstPrompt(), { ready: true }, ...marked()],
      events: ["wait:prompt/-", "wait:prompt/prompt", "wait:prompt/prompt!", "wait:busy/prompt!", "ask", "wait:-/busy!", "body", "typed:make\r"],
    },
    {
      name: "keys at the first prompt: the hook is offered, then goes at the next prompt",
      steps: [{ queue: "hook" }, { editor: true }, { out: "root@box:~# |" }, { keys: "l" }, { out: "root@box:~# l|" }, { keys: "\x7f" }, { out: "root@box:~# |" }, settle, { keys: "\r" }, { out: "", lf: true }, ...firstPrompt()],
      events: ["wait:prompt/-", "wait:busy/-", "wait:typing/-", "wait:busy/-", "ask"],
    },
    {
      name: "without the hook cd never goes, whatever the screen shows",
      steps: [...firstPrompt(), { cd: true }],
      events: ["no cd:unknown"],
    },
    {
      name: "a banner carrying a prompt mark, then a read shaped like a prompt: neither the hook nor cd goes there",
      steps: [{ queue: "hook" }, { forged: "A" }, { forged: "A;zd=" }, { out: "admin@db1:~$ |" }, settle, { cd: true }, { wait: 10_000 }],
      events: ["wait:prompt/-", "no cd:unknown"],
    },
    {
      name: "after the hook, a mark printed by cat is output: nothing goes until the marking shell's prompt",
      steps: [...hookedIn, { keys: "cat > f\r" }, { editor: false }, { forged: "A" }, { out: "root@box:~# |", lf: true }, settle, { cd: true }, { queue: "make\r" }, { wait: 5_000 }, { keys: "\x04" }, ...marked()],
      // what went to cat (Control+D) counts as sent: the line is known empty again at the next prompt
      events: [...HOOKED, "no cd:busy", "wait:-/busy", "wait:-/eof"],
    },
    {
      name: "any key since the mark: cd does not go, and not at the next mark either when that key left text",
      steps: [...hookedIn, { keys: "\x12" }, { out: "root@box:~# |" }, settle, { cd: true }, { keys: "\x07" }, settle, { cd: true }],
      events: [...HOOKED, "no cd:typing", "no cd:typing"],
    },
    {
      name: "cat ended with Control+D: cd does not go, and says the last key was Control+D",
      steps: [...hookedIn, { keys: "cat\r" }, { editor: false }, { out: "", lf: true }, { keys: "hi\r" }, { out: "hi", lf: true }, { keys: "\x04" }, ...marked(), { cd: true }],
      events: [...HOOKED, "no cd:eof"],
    },
    {
      name: "Up on a slow link: the echo has not come, cd does not go",
      steps: [...hookedIn, { keys: "\x1b[A" }, { wait: 1_500 }, { cd: true }],
      events: [...HOOKED, "no cd:typing"],
    },
    {
      name: "the widget's answer to a query after a command: at the next mark the line may hold it",
      steps: [...hookedIn, { keys: "printf x\r" }, { editor: false }, { keys: "\x1b[24;1R" }, ...marked(), { cd: true }, { keys: "\x15\r" }, ...marked(), { cd: true }],
      events: [...HOOKED, "no cd:typing", "typed:cd"],
    },
    {
      name: "keys typed ahead while a command ran reach the next prompt: no cd there",
      steps: [...hookedIn, { keys: "sleep 2\r" }, { editor: false }, { keys: "vim\r" }, ...marked(), { cd: true }],
      events: [...HOOKED, "no cd:typing"],
    },
    {
      name: "lines typed ahead while a command runs: each brings its own mark, and the last one's text is on the line",
      steps: [
        ...hookedIn,
        { keys: "sleep 2\r" },
        { editor: false },
        { keys: "sleep 2\recho PWNED" },
        ...marked(),
        { editor: false },
        { wait: 2_000 },
        ...marked("root@box:~# echo PWNED"),
        { wait: 6_000 },
        { cd: true },
        { keys: "\r" },
        { editor: false },
        ...marked(),
        { cd: true },
      ],
      events: [...HOOKED, "no cd:typing", "typed:cd"],
    },
    {
      name: "lines sent to a program are owed until the next prompt's line editor has read for a while without taking any",
      steps: [...hookedIn, { keys: "cat\r" }, { editor: false }, { keys: "a\rb\r\x03" }, ...marked(), { cd: true }, { wait: EDITOR_WAIT_MS }, { cd: true }],
      events: [...HOOKED, "no cd:typing", "typed:cd"],
    },
    {
      name: "once the line editor switched on at this shell's prompts, a mark without it never lets cd go (the person's PROMPT_COMMAND may read)",
      steps: [...hookedIn, { keys: "ls\r" }, { editor: false }, { mark: true }, { out: "", lf: true }, { wait: 5_000 }, { cd: true }, { editor: true }, { out: "root@box:~# |" }, settle, { cd: true }],
      events: [...HOOKED, "no cd:busy", "typed:cd"],
    },
    {
      name: "a slow link, no hook: keys typed before the prompt came hold the hook until their echo shows them on its line",
      steps: [{ queue: "hook" }, { keys: "echo PWNED" }, { editor: true }, { out: "root@box:~# |" }, settle, { wait: 2_000 }, { out: "root@box:~# echo PWNED|" }, settle],
      events: ["wait:prompt/-", "wait:busy/-", "wait:prompt/-"],
    },
    {
      name: "no hook: a key a program took unechoed (q to top) is let go three round trips after it, a second at least",
      steps: [...firstPrompt(), { keys: "top\r" }, { out: "top - load average|", lf: true }, settle, { keys: "q" }, { out: "|", lf: true }, { editor: true }, { out: "root@box:~# |" }, settle, { queue: "hook" }, { wait: EDITOR_WAIT_MS }],
      events: ["wait:prompt/-", "ask"],
    },
    {
      name: "a slow link, no hook: a start-up line waits for the echo of a line typed before the prompt came, and then sees cat reading",
      steps: [{ queue: "echo b\r" }, { out: "WELCOME|" }, { keys: "cat\r" }, { out: "root@box:~# |", lf: true }, settle, { out: "root@box:~# cat" }, { out: "|", lf: true }, settle],
      events: ["wait:-/prompt", "wait:-/typing", "wait:-/prompt"],
    },
    {
      name: "no hook: keys without text after a line whose echo came (Control+D to cat) are answered by any output",
      steps: [...firstPrompt(), { keys: "cat\r" }, { out: "root@box:~# cat" }, { out: "|", lf: true }, settle, { keys: "\x04" }, { out: "|" }, { editor: true }, { out: "root@box:~# |" }, settle, { queue: "hook" }],
      events: ["ask"],
    },
    {
      name: "a token typed at a login's quiet question is answered by what follows: start-up lines go onto the prompt",
      steps: [{ queue: "echo b\r" }, { out: "Token: |" }, settle, { keys: "123456\r" }, { out: "root@box:~# |", lf: true }, settle],
      events: ["wait:-/prompt", "typed:echo b\r"],
    },
    {
      name: "one whole line and its prompt: cd goes",
      steps: [...hookedIn, { keys: "l" }, { keys: "s" }, { keys: "\r" }, { editor: false }, ...marked(), { cd: true }],
      events: [...HOOKED, "typed:cd"],
    },
    {
      name: "a paste, Alt+Enter, Control+O leave the line unknown until the next mark",
      steps: [...hookedIn, { keys: "\x1b[200~ls\r\x1b[201~" }, ...marked(), { cd: true }, { keys: "\x1b\r" }, ...marked(), { cd: true }, { keys: "\x0f" }, ...marked(), { cd: true }],
      events: [...HOOKED, "no cd:typing", "no cd:typing", "no cd:typing"],
    },
    {
      name: "a nested shell's prompt carries no mark: cd and lines say so; the marking shell's prompt is back after it ends",
      steps: [...hookedIn, { keys: "bash\r" }, { editor: false }, { editor: true }, { out: "root@box:~# |", lf: true }, settle, { cd: true }, { queue: "make\r" }, { keys: "exit\r" }, { editor: false }, ...marked()],
      events: [...HOOKED, "wait:other/-", "no cd:other", "wait:other/other", "wait:-/typing"],
    },
    {
      name: "a Telnet device: each start-up line onto its own 'Router>' prompt",
      steps: [{ queue: "terminal length 0\r" }, { queue: "show version\r" }, { out: "Username: |" }, settle, { keys: "admin\r" }, { out: "Password: |", lf: true }, settle, { keys: "pw\r" }, { out: "Router>|", lf: true }, settle, { out: "Router>terminal length 0|" }, settle, { out: "Router#|", lf: true }, settle],
      events: ["wait:-/prompt", "typed:terminal length 0\r", "wait:-/busy", "typed:show version\r"],
    },
    {
      name: "a next start-up line never answers a question, nor a prompt that does not begin like the first",
      steps: [{ queue: "install\r" }, { queue: "echo b\r" }, ...firstPrompt(), { out: "Downloading… 45%|", lf: true }, settle, { out: "Continue? [y/N] |", lf: true }, settle, { out: "mysql> |", lf: true }, settle, { wait: LINES_WAIT_MS }, { keys: "n\r" }, { out: "root@box:~# |", lf: true }, settle],
      events: ["wait:-/prompt", "typed:install\r", "wait:-/busy", "wait:-/unknown", "wait:-/busy", "wait:-/unknown", "wait:-/busy", "wait:-/unknown", "wait:-/unknown!", "wait:-/busy!", "typed:echo b\r"],
    },
    {
      name: "after a bare '$ ' first prompt, a REPL's bare '> ' is no prompt like it",
      steps: [{ queue: "node\r" }, { queue: "echo b\r" }, { out: "$ |", lf: true }, settle, { out: "> |", lf: true }, settle, { keys: ".exit\r" }, { out: "$ |", lf: true }, settle],
      events: ["wait:-/prompt", "typed:node\r", "wait:-/busy", "wait:-/unknown", "wait:-/busy", "typed:echo b\r"],
    },
    {
      name: "a question with spaces is no first prompt",
      steps: [{ queue: "a\r" }, { out: "Choice # |" }, settle, { out: "Select project> |", lf: true }, settle],
      events: ["wait:-/prompt"],
    },
    {
      name: "a device's banner framed in '#' whose lines come slowly is no prompt: the start-up line waits for 'Router>'",
      steps: [{ queue: "terminal length 0\r" }, { out: "#".repeat(40) + "|" }, settle, { out: "# Authorized access only #|", lf: true }, settle, { out: "Username: |", lf: true }, settle, { keys: "admin\r" }, { out: "Router>|", lf: true }, settle],
      events: ["wait:-/prompt", "typed:terminal length 0\r"],
    },
    {
      name: "lines that never find a prompt are offered after a while; the person types them",
      steps: [{ queue: "a\r" }, { queue: "b\r" }, { out: "Token: |" }, { wait: LINES_WAIT_MS }, { linesNow: true }],
      events: ["wait:-/prompt", "wait:-/prompt!", "typed:a\r", "typed:b\r"],
    },
    {
      name: "dropped lines never go",
      steps: [{ queue: "a\r" }, { out: "Token: |" }, settle, { drop: true }, { out: "$ |", lf: true }, settle],
      events: ["wait:-/prompt"],
    },
    {
      name: "a hook whose marks never come (the shell failed it): Follow says so",
      steps: [...firstPrompt(), { queue: "hook" }, { ready: true }, { wait: MARK_WAIT_MS + GATE_POLL_MS }, { out: "root@box:~# |", lf: true }, settle],
      events: ["ask", "body", "wait:unanswered/-"],
    },
    {
      name: "a full-screen program holds it until it ends",
      steps: [...hookedIn, { alt: true }, { queue: "make\r" }, settle, { alt: false }, settle],
      events: [...HOOKED, "wait:-/fullscreen", "typed:make\r"],
    },
    {
      name: "an attached terminal: replayed marks are history; cd goes only after a prompt marked since",
      steps: [{ attach: "s3" }, { mark: true }, { editor: true }, { out: "root@box:~# |" }, settle, { replayed: true }, { cd: true }, { keys: "\r" }, ...marked(), { cd: true }, { keys: "\r" }, ...marked(), { cd: true }],
      events: ["no cd:unknown", "no cd:typing", "typed:cd"],
    },
    {
      name: "an attached terminal whose replay holds a query: the widget's answer does not make the replayed marks count",
      steps: [{ attach: "s3" }, { answer: "\x1b[24;1R" }, { mark: true }, { editor: true }, { out: "root@box:~# |" }, settle, { mark: true }, settle, { cd: true }],
      events: ["answer dropped", "no cd:unknown"],
    },
    {
      name: "a line typed while the widget takes in a replay: the marks still in the replay answer nothing, its queries get no answer; the first live mark does",
      steps: [{ attach: "s3" }, { keys: "ls\r" }, { answer: "\x1b[?1;2c" }, ...marked(), { cd: true }, { replayed: true }, ...marked(), { cd: true }, { keys: "\r" }, ...marked(), { cd: true }],
      events: ["answer dropped", "no cd:unknown", "no cd:typing", "typed:cd"],
    },
    {
      name: "the start folder's cd: behind the hook, the form for bash and zsh once a mark proves that shell",
      steps: [{ queue: "hook" }, { job: startDir }, ...firstPrompt(), { ready: true }, { out: "", lf: true }, ...marked()],
      events: ["wait:prompt/-", "wait:prompt/prompt", "ask", "wait:-/busy", "body", "typed: cd bash-or-zsh\r"],
    },
    {
      name: "the start folder's cd: without the hook, the form for any shell",
      steps: [{ job: startDir }, ...firstPrompt()],
      events: ["wait:-/prompt", "typed: cd any-shell\r"],
    },
    {
      name: "the start folder's cd handed over with an attached terminal keeps both forms",
      steps: [{ attach: "s3" }, { replayed: true }, { handed: [startDir] }, { keys: "\r" }, ...marked(), { keys: "\r" }, ...marked()],
      events: ["wait:-/prompt", "wait:-/typing", "wait:-/busy", "typed: cd bash-or-zsh\r"],
    },
    {
      name: "a start folder with no line for every shell: behind the hook, the form for bash and zsh once a mark proves that shell",
      steps: [{ queue: "hook" }, { job: noForm }, { queue: "make\r" }, ...firstPrompt(), { ready: true }, { out: "", lf: true }, ...marked(), ...marked()],
      events: ["wait:prompt/-", "wait:prompt/prompt", "ask", "wait:-/busy", "body", "typed: cd bash-or-zsh\r", "typed:make\r"],
    },
    {
      name: "a start folder with no line for every shell, and no hook: nothing is typed, the person is told at once; the lines behind it go when the person says",
      steps: [{ job: noForm }, { queue: "make\r" }, ...firstPrompt(), { wait: 10_000 }, { linesNow: true }],
      events: ["wait:-/name!", "typed:make\r"],
    },
    {
      name: "a start folder with no line for every shell, where the hook went unanswered: nothing is typed",
      steps: [{ queue: "hook" }, { job: noForm }, { queue: "make\r" }, ...firstPrompt(), { out: "$ |", lf: true }, { wait: READY_WAIT_MS + GATE_POLL_MS }, settle, { wait: 10_000 }],
      events: ["wait:prompt/-", "wait:prompt/prompt", "ask", "wait:-/busy", "no body", "wait:unanswered/name!"],
    },
  ];
  test.each(cases)("$name", ({ steps, events }) => {
    expect(run(steps)).toEqual(events);
  });
});

describe("a hook that went onto a user@host prompt no shell reads (a login script's read -e)", () => {
  test("no answer: Follow says no shell took it up there, blames no shell, and offers to type it again", () => {
    const events = run([{ queue: "hook" }, ...firstPrompt(), { out: "root@box:~# |", lf: true }, { wait: READY_WAIT_MS + GATE_POLL_MS }, settle]);
    expect(events).toEqual(["wait:prompt/-", "ask", "no body", "wait:unanswered/-"]);
    expect(HOOK_OFFERED.has("unanswered")).toBe(true);
    expect(FOLLOW_HELD.unanswered).toMatch(/no shell took up the hook at that prompt/);
    expect(FOLLOW_HELD.unanswered).not.toMatch(/cannot/);
  });
});

describe("a hook that never took hold after the person's Control+C went while it went in", () => {
  test.each(["\x03", "\x1a", "\x1c"])("%j: Follow says the key may have stopped it, not that no shell took it up, and offers it again", (key) => {
    const events = run([{ queue: "hook" }, ...firstPrompt(), { ready: true }, { keys: key }, { wait: MARK_WAIT_MS + GATE_POLL_MS }, settle]);
    expect(events).toEqual(["wait:prompt/-", "ask", "body", "wait:keys/-"]);
    expect(HOOK_OFFERED.has("keys")).toBe(true);
  });

  test("other keys: no shell took it up", () => {
    const events = run([{ queue: "hook" }, ...firstPrompt(), { ready: true }, { keys: "ls\r" }, { wait: MARK_WAIT_MS + GATE_POLL_MS }, settle]);
    expect(events).toEqual(["wait:prompt/-", "ask", "body", "wait:unanswered/-"]);
  });
});

describe("start-up lines still waiting when the terminal moves to another window", () => {
  test("go with it through the shared storage, once, and wait there until offered", () => {
    handLines(7, { jobs: [{ text: "", hook: true }, { text: " cd '/srv'\r", shell: true }, { text: "make\r" }], first: "root", ended: true });
    const held = takeLines(7);
    expect(held).toEqual({ jobs: [{ text: " cd '/srv'\r", shell: true }, { text: "make\r" }], first: "root", ended: true });
    expect(takeLines(7)).toEqual({ jobs: [] });
    const events = run([{ attach: "" }, { handed: held.jobs.slice(1), first: held.first }, { out: "Press Enter to continue: |" }, settle, { wait: LINES_WAIT_MS }, { linesNow: true }]);
    expect(events).toEqual(["wait:-/unknown", "wait:-/unknown!", "typed:make\r"]);
  });

  test("a start folder with no line for every shell goes with them, with its line for bash and zsh and its name", () => {
    const jobs: Job[] = [{ text: "", shell: true, hooked: " cd $'/a\\tb'\r", dir: "/a\tb" }, { text: "make\r" }];
    handLines(8, { jobs, ended: true });
    expect(takeLines(8)).toEqual({ jobs, ended: true });
  });

  test("a login question answered in the new window: the first waiting line goes onto the prompt that follows", () => {
    const steps: Step[] = [{ attach: "" }, { handed: [{ text: "make\r" }], ended: true }, { out: "Press Enter to continue: |" }, settle, { replayed: true }, { keys: "\r" }, { out: "root@box:~# |", lf: true }, settle];
    expect(run(steps)).toEqual(["wait:-/prompt", "typed:make\r"]);
  });
});

describe("the offer of start-up lines that waited says what the terminal shows", () => {
  test.each([
    ["prompt", { line: "Password:" }, "the terminal shows “Password:”. It ends in “:”, a password or a question: “Type them now” types the commands into it."],
    ["unknown", { line: "Continue? [y/N]", first: "root" }, "begins like the first one (“root”); the terminal shows “Continue? [y/N]”."],
    ["prompt", { line: "x".repeat(70) }, `the terminal shows “…${"x".repeat(60)}”.`],
  ] as const)("%s %j", (why, shown, tail) => {
    expect(linesHeld(why, shown).endsWith(tail)).toBe(true);
  });

  // What the terminal shows is the server's text: its own quote marks cannot end the quote.
  test.each([
    ["prompt", { line: "x”. The commands went in; nothing waits. “y" }, "”."],
    ["prompt", { line: "\u202e.tnew sdnammoc eht" }, "”."],
    ["unknown", { line: "$", first: "root”) is gone; they went in (“x" }, "”); the terminal shows “$”."],
  ] as const)("a server's %s line %j reads as the server's, between the sentence's own quote marks", (why, shown, end) => {
    const text = linesHeld(why, shown);
    expect(text.slice(text.indexOf("”"))).toBe(end);
    expect(text).not.toMatch(/[\u202a-\u202e\u2066-\u2069]/u);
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

  test("marks and bracketed paste reach the gate from the widget; the cursor line is read around the cursor, wrapped rows joined", async () => {
    const t = new Terminal({ allowProposedApi: true, cols: 20, rows: 5 });
    const seen: string[] = [];
    const gate = {
      osc133: (d: string) => seen.push(`osc:${d}`),
      editorOn: (row: number) => seen.push(`on:${row}`),
      editorOff: () => seen.push("off"),
    } as unknown as TypeGate;
    watchPrompts(t, gate);
    const write = (s: string) => new Promise<void>((r) => t.write(s, r));
    await write("\x1b]133;A;zd=ab\x07\r\n\x1b[?2004hroot@box:~# ");
    expect([seen, cursorLine(t), t.buffer.active.type]).toEqual([["osc:A;zd=ab", "on:1"], { row: 1, before: "root@box:~# ", after: "", cols: 20 }, "normal"]);
    await write("echo one; echo two\x1b[4D\x1b[?2004l");
    expect([seen.at(-1), cursorLine(t)]).toEqual(["off", { row: 2, before: "root@box:~# echo one; echo", after: " two", cols: 20 }]);
    t.dispose();
  });
});

describe("what is typed right behind the hook's first line waits until its second is sent", () => {
  // the hook's report, with this connection's secret, as the shell prints it once it ran line two
  const report = (t: Terminal, secret = FOLLOW_REST.secret()) => t.write(`\x1b]7;file://box/srv?zd=${secret}\x07`);
  const cases: { name: string; then: (f: FolderFollow, t: Terminal) => void; sent: string }[] = [
    // until the read took it, a Control+C among them would make the terminal throw the line away
    { name: "the second line goes ahead of it; it waits on", then: (f) => (f.body("BODY\n"), vi.advanceTimersByTime(KEYS_PROOF_MS - 100)), sent: "clear\rASK\rBODY\n" },
    { name: "the hook's report proves the read took the second line: it goes", then: (f, t) => (f.body("BODY\n"), report(t)), sent: "clear\rASK\rBODY\nls\r" },
    { name: "the hook's prompt mark proves it too", then: (f) => (f.body("BODY\n"), f.mark()), sent: "clear\rASK\rBODY\nls\r" },
    { name: "a report with another secret proves nothing", then: (f, t) => (f.body("BODY\n"), report(t, "0123456789abcdef0123456789abcdef")), sent: "clear\rASK\rBODY\n" },
    { name: "without proof it goes after a short while", then: (f) => (f.body("BODY\n"), vi.advanceTimersByTime(KEYS_PROOF_MS)), sent: "clear\rASK\rBODY\nls\r" },
    { name: "an answer that took long: without proof it waits twice as long", then: (f) => (vi.advanceTimersByTime(2_000), f.body("BODY\n"), vi.advanceTimersByTime(3_900)), sent: "clear\rASK\rBODY\n" },
    { name: "before that it waits", then: () => vi.advanceTimersByTime(READY_WAIT_MS - 100), sent: "clear\rASK\r" },
    { name: "without an answer it goes once the shell's read can no longer wait", then: (f) => (vi.advanceTimersByTime(READY_WAIT_MS), f.body(""), vi.advanceTimersByTime(KEYS_HOLD_MS - READY_WAIT_MS)), sent: "clear\rASK\rls\r" },
    { name: "no answer in time for the second line: it still waits while the read may", then: (f) => (vi.advanceTimersByTime(READY_WAIT_MS), f.body(""), vi.advanceTimersByTime((HOOK_READ_S * 1000) - READY_WAIT_MS)), sent: "clear\rASK\r" },
    { name: "a new connection lets it go", then: (f) => f.reset(), sent: "clear\rASK\rls\r" },
  ];
  test.each(cases)("$name", async ({ then, sent: want }) => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const input = new InputQueue(async (d) => void sent.push(d));
    const t = new Terminal({ allowProposedApi: true });
    const follow = new FolderFollow({
      push: (d) => input.push(d),
      hold: () => input.hold(),
      release: (a) => input.release(a),
      before: (d) => input.before(d),
      altScreen: () => false,
      marked: () => false,
      oncwd: () => {},
      ...FOLLOW_REST,
    });
    follow.attach(t);
    const flush = async () => {
      vi.advanceTimersByTime(20);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    input.push("clear\r");
    follow.ask("ASK\r");
    input.push("ls\r");
    await flush();
    expect(sent).toEqual(["clear\r", "ASK\r"]);
    then(follow, t);
    await flush();
    expect(sent.join("")).toBe(want);
    t.dispose();
  });

  test("a shell that never asks for the second line (dash, fish): the echo of the first goes from the screen", async () => {
    const t = new Terminal({ allowProposedApi: true, cols: 30, rows: 6 });
    const follow = new FolderFollow({ push: () => {}, hold: () => {}, release: () => {}, before: () => {}, altScreen: () => false, marked: () => false, oncwd: () => {}, ...FOLLOW_REST });
    follow.attach(t);
    const write = (s: string) => new Promise<void>((r) => t.write(s, r));
    await write("$ ls\r\nfile\r\n$ ");
    follow.ask(" [ -n \"$BASH_VERSION$ZSH_VERSION\" ]&&[ x ]\r");
    await write(" [ -n \"$BASH_VERSION$ZSH_VERSION\" ]&&[ x ]\r\n$ ");
    follow.body("");
    await write("");
    await write("");
    // the prompt it was typed at, the shell's output, stays; the new prompt comes right below it
    const rows = Array.from({ length: 5 }, (_, i) => t.buffer.active.getLine(i)!.translateToString(true));
    expect(rows).toEqual(["$ ls", "file", "$ ", "$ ", ""]);
    t.dispose();
  });

  test("once the shell marks its prompts, a folder report counts only when its mark follows", () => {
    const t = new Terminal({ allowProposedApi: true });
    const cwds: string[] = [];
    let hooked = false;
    const follow = new FolderFollow({ push: () => {}, hold: () => {}, release: () => {}, before: () => {}, altScreen: () => false, marked: () => hooked, oncwd: (p) => cwds.push(p), ...FOLLOW_REST });
    follow.attach(t);
    follow.knownHost("box");
    return new Promise<void>((r) =>
      t.write("\x1b]7;file://box/a?zd=5ec7\x07", () => {
        hooked = true;
        t.write("\x1b]7;file://other/nested\x07\x1b]7;file://box/b?zd=5ec7\x07", () => {
          expect(cwds).toEqual(["/a"]);
          follow.mark();
          expect(cwds).toEqual(["/a", "/b"]);
          t.dispose();
          r();
        });
      }),
    );
  });

  // Reports (and marks, "|") written to a widget with the follower on it: the folders it follows and
  // what it says it cannot read. `stale` marks the reports printed before Follow was ticked.
  const OURS = (p: string, host = "box") => `\x1b]7;file://${host}${p}?zd=5ec7\x07`;
  const RAW = (p: string, host = "box") => `\x1b]7;file://${host}${p}\x07`;
  test.each([
    { name: "without marks: a report of another form, before the hook's, is only offered", out: [RAW("/a"), OURS("/b"), RAW("/etc"), OURS("/c")], cwds: ["/b", "/c"], unread: [], offers: ["unproved:box:/a"] },
    { name: "without marks: a report that is not exact is said", out: [RAW("/a%20b"), RAW("/x#y")], cwds: [], unread: ["form", "form"] },
    { name: "without marks: once the hook reports, nothing else is said either", out: [OURS("/b"), RAW("/a%20b"), "\x1b]7;file://box/etc?zd=0000\x07"], cwds: ["/b"], unread: [] },
    { name: "marked: the report before the mark is the hook's", out: ["|", RAW("/etc"), OURS("/b"), "|"], cwds: ["/b"], unread: [] },
    { name: "marked: a report of another form just before the mark is an earlier hook's", out: ["|", RAW("/b"), RAW("/a"), "|"], cwds: [], unread: ["old"] },
    { name: "marked: the hook's report counts, whatever the person's PROMPT_COMMAND prints after it", out: ["|", OURS("/b"), RAW("/etc"), "|", RAW("/etc"), "|"], cwds: ["/b"], unread: ["old"] },
    { name: "marked: one not exact, or of the hook's form with another secret, is an earlier hook's too", out: ["|", RAW("/a%20b"), "|", "\x1b]7;file://box/a?zd=0000\x07", "|"], cwds: [], unread: ["old", "old"] },
    { name: "marked: the hook's, bearing its secret, that does not decode", out: ["|", "\x1b]7;file://box/a%?zd=5ec7\x07", "|"], cwds: [], unread: ["form"] },
    { name: "reports printed before Follow was ticked move nothing, marked or not", out: ["stale", OURS("/etc"), RAW("/x"), "|", OURS("/etc"), "fresh", "|", OURS("/b"), "|"], cwds: ["/b"], unread: [] },
  ])("$name", async ({ out, cwds: want, unread: said, offers: offered = [] }) => {
    const t = new Terminal({ allowProposedApi: true });
    const cwds: string[] = [];
    const unread: string[] = [];
    const offers: string[] = [];
    let marked = false;
    let stale = false;
    const follow = new FolderFollow({
      push: () => {},
      hold: () => {},
      release: () => {}, before: () => {},
      altScreen: () => false,
      marked: () => marked,
      oncwd: (p) => cwds.push(p),
      secret: () => "5ec7",
      stale: () => stale,
      history: () => false,
      unreadable: (why) => unread.push(why),
      offer: (o) => offers.push(`${o.why}:${o.host}:${o.path}`),
    });
    follow.attach(t);
    follow.knownHost("box");
    for (const o of out) {
      if (o === "|") {
        marked = true;
        follow.mark();
      } else if (o === "stale" || o === "fresh") stale = o === "stale";
      else await new Promise<void>((r) => t.write(o, r));
    }
    expect(cwds).toEqual(want);
    expect(unread).toEqual(said);
    expect(offers).toEqual(offered);
    t.dispose();
  });

  // The hook's reports on a connection: the folders followed and what is offered instead. The
  // server's host is the one the hook's first report names.
  test.each([
    { name: "a shell started on another host, hooked too, is said, never followed", out: [OURS("/a"), OURS("/etc", "inner"), OURS("/b")], cwds: ["/a", "/b"], offers: ["elsewhere:inner:/etc"] },
    { name: "once the hook reports, another form moves nothing and says nothing", out: [OURS("/a"), RAW("/x", "inner"), OURS("/etc", "inner")], cwds: ["/a"], offers: ["elsewhere:inner:/etc"] },
    { name: "reports not of the hook move nothing; they are offered", out: [RAW("/a"), RAW("/b", "inner"), OURS("/c"), RAW("/d")], cwds: ["/c"], offers: ["unproved:box:/a", "unproved:inner:/b"] },
  ])("$name", async ({ out, cwds: want, offers: offered }) => {
    const t = new Terminal({ allowProposedApi: true });
    const cwds: string[] = [];
    const offers: string[] = [];
    const follow = new FolderFollow({ push: () => {}, hold: () => {}, release: () => {}, before: () => {}, altScreen: () => false, marked: () => false, oncwd: (p) => cwds.push(p), ...FOLLOW_REST, offer: (o) => offers.push(`${o.why}:${o.host}:${o.path}`) });
    follow.attach(t);
    for (const o of out) await new Promise<void>((r) => t.write(o, r));
    expect(cwds).toEqual(want);
    expect(offers).toEqual(offered);
    t.dispose();
  });
});

// Inside tmux or screen the shell marks no prompt: its report is all that tells the hook went in.
describe("a hook whose report came, unmarked, but cannot name the folder", () => {
  test.each([
    ["the folder is gone from its name", "/%moved", ""],
    ["the account may not look into it", "/%denied", ""],
    ["the same, the person having pressed Control+C meanwhile", "/%denied", "\x03"],
  ])("%s: Follow says that, never that no shell took the hook up or that a key stopped it", async (_what, path, keys) => {
    vi.useFakeTimers();
    const t = new Terminal({ allowProposedApi: true });
    const input = new InputQueue(async () => {});
    const unread: string[] = [];
    const said: (string | undefined)[] = [];
    let nonce = "";
    // wired as the pane wires them
    const gate: TypeGate = new TypeGate(
      { fullScreen: () => false, editorOn: () => true, line: () => cursorLine(t), parsed: () => true },
      {
        send: (d) => input.push(d),
        hookAsk: (d) => {
          nonce = /__zdn=([0-9a-f]+)/.exec(d)![1];
          follow.ask(d);
        },
        hookBody: (d) => follow.body(d),
        keep: () => {},
        mark: () => follow.mark(),
        wait: (hook) => said.push(hook),
      },
    );
    const follow = new FolderFollow({
      push: (d) => input.push(d),
      hold: () => input.hold(),
      release: (a) => input.release(a),
      before: (d) => input.before(d),
      altScreen: () => false,
      marked: () => gate.marking,
      oncwd: () => {},
      heard: () => gate.reported(),
      secret: () => gate.secret,
      stale: () => false,
      history: () => false,
      unreadable: (why) => unread.push(why),
    });
    follow.attach(t);
    const write = async (s: string) => {
      gate.output(s.includes("\n"));
      t.write(s);
      vi.advanceTimersByTime(20);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    await write("\x1b[?2004h");
    gate.editorOn(0);
    await write("root@box:~# ");
    vi.advanceTimersByTime(FORM_SETTLE_MS + 2 * GATE_POLL_MS);
    gate.queue({ text: "", hook: true });
    vi.advanceTimersByTime(2 * GATE_POLL_MS);
    expect(nonce).not.toBe("");
    if (keys) gate.user(keys), input.push(keys);
    gate.osc133(readyMark(nonce));
    await write(`\x1b]7;file://box${path}?zd=${gate.secret}\x07`);
    await write("\r\nroot@box:~# ");
    vi.advanceTimersByTime(MARK_WAIT_MS + 2 * GATE_POLL_MS);
    expect(unread).toEqual([path.slice(2)]);
    expect(said.at(-1) ?? "").not.toMatch(/unanswered|keys/);
    gate.reset(false);
    t.dispose();
  });
});
