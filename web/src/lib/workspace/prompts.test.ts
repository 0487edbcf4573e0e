import { afterEach, describe, expect, test } from "vitest";
import { PromptQueue } from "./prompts.svelte";
import { FakeBackend } from "../testing/fakeBackend";
import type { HostKeyPrompt, OtpPrompt } from "../ipc/types";

afterEach(() => FakeBackend.restore());

const hk = (id: string): HostKeyPrompt => ({ request_id: id, host: "h", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:x", changed_from: null });
const otp = (id: string): OtpPrompt => ({ request_id: id, host: "h", port: 22, user: "u", name: "", instructions: "", prompts: [{ text: "Code:", echo: true }] });

type Step = ["hk" | "otp", string] | ["answer-hk", string, boolean] | ["answer-otp", string, string[] | null];

describe("prompt queue", () => {
  test.each<[string, Step[], string | null, unknown[]]>([
    ["empty shows nothing", [], null, []],
    ["a code request shows while no host key waits", [["otp", "o1"]], "otp:o1", []],
    ["host keys come before codes", [["otp", "o1"], ["hk", "h1"]], "hostkey:h1", []],
    ["a repeated request id is queued once", [["hk", "h1"], ["hk", "h1"], ["answer-hk", "h1", true]], null, [["hostkey_decide", { requestId: "h1", accept: true }]]],
    ["answering the host key reveals the waiting code", [["otp", "o1"], ["hk", "h1"], ["answer-hk", "h1", false]], "otp:o1", [["hostkey_decide", { requestId: "h1", accept: false }]]],
    ["answers go by id, out of order", [["hk", "h1"], ["hk", "h2"], ["answer-hk", "h2", true]], "hostkey:h1", [["hostkey_decide", { requestId: "h2", accept: true }]]],
    ["a cancelled code answers null", [["otp", "o1"], ["answer-otp", "o1", null]], null, [["otp_answer", { requestId: "o1", answers: null }]]],
    ["two answers in prompt order", [["otp", "o1"], ["otp", "o2"], ["answer-otp", "o1", ["123", "pw"]]], "otp:o2", [["otp_answer", { requestId: "o1", answers: ["123", "pw"] }]]],
  ])("%s", async (_n, steps, shown, calls) => {
    const fake = new FakeBackend({ hostkey_decide: () => null, otp_answer: () => null });
    const q = new PromptQueue();
    const off = q.listen();
    for (const s of steps) {
      if (s[0] === "hk") fake.emit("hostkey-prompt", hk(s[1]));
      else if (s[0] === "otp") fake.emit("otp-prompt", otp(s[1]));
      else if (s[0] === "answer-hk") await q.answerHostkey(s[1], s[2]);
      else await q.answerOtp(s[1], s[2] ?? null);
    }
    off();
    const c = q.current;
    expect(c ? `${c.kind}:${c.prompt.request_id}` : null).toBe(shown);
    expect(fake.calls.map((x) => [x.cmd, x.args])).toEqual(calls);
  });

  test("an answer that cannot be delivered keeps the prompt", async () => {
    new FakeBackend({});
    const q = new PromptQueue();
    q.pushHostkey(hk("h1"));
    await expect(q.answerHostkey("h1", true)).rejects.toThrow("command hostkey_decide not found");
    expect(q.current?.prompt.request_id).toBe("h1");
  });
});
